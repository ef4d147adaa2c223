#pragma once
// The messaging service's token minter (platform/mint_token.py) kept running for a whole test
// program: one Python start, then one token per line asked. Every colleague credential of these
// tests comes from it, so what the minter writes is what the service is tested against.
#include <string>
#include <vector>

namespace brevant_vops::testing {

class Minter {
 public:
  // Signs with `key_hex` as COMMS_VOPS_SIGNING_KEY_HEX. Throws when Python cannot start.
  explicit Minter(const std::string& key_hex);
  ~Minter();
  Minter(const Minter&) = delete;
  Minter& operator=(const Minter&) = delete;

  // The minter's output for these command-line arguments ("colleague", "--org", …): the
  // prefixed token. Throws with the minter's complaint when it refuses them.
  std::string mint(const std::vector<std::string>& args);

 private:
  int pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
};

}  // namespace brevant_vops::testing
