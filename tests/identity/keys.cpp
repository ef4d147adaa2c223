#include "keys.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brevant_vops::testing {

std::string shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run: " + command);
  std::string out;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  int status = ::pclose(pipe);
  if (status != 0) throw std::runtime_error("command failed: " + command);
  return out;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

namespace {
// Removes the key folder when the test program ends.
struct Holder {
  KeyFiles files;
  ~Holder() {
    std::error_code ignored;
    std::filesystem::remove_all(files.dir, ignored);
  }
};
}  // namespace

const KeyFiles& key_files() {
  static const Holder holder{[] {
    char pattern[] = "/tmp/brevant-identity-XXXXXX";
    KeyFiles f;
    f.dir = ::mkdtemp(pattern);
    f.pkcs8 = f.dir + "/current.pem";
    f.pkcs1 = f.dir + "/current-pkcs1.pem";
    f.other = f.dir + "/other.pem";
    f.small = f.dir + "/small.pem";
    f.ec = f.dir + "/ec.pem";
    shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + f.pkcs8 + " 2>/dev/null");
    shell("openssl rsa -in " + f.pkcs8 + " -traditional -out " + f.pkcs1 + " 2>/dev/null");
    shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + f.other + " 2>/dev/null");
    shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + f.small + " 2>/dev/null");
    shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + f.ec + " 2>/dev/null");
    return f;
  }()};
  return holder.files;
}

}  // namespace brevant_vops::testing
