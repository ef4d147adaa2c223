#pragma once
// The supervisor addresses of ready organisations as last read, so that a visit does not read
// its organisation's row again on every call. An address is read again once it is older than
// the book's freshness (another service process may have changed the organisation's runtime
// state meanwhile), when this process changes that state, and when a call to it failed.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "model/uuid.h"

namespace brevant_vops::boundary {

class AddressBook {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AddressBook(Clock::duration fresh_for) : fresh_for_(fresh_for) {}

  std::optional<std::string> find(const model::Uuid& org_id) const;
  void keep(const model::Uuid& org_id, std::string address);
  void forget(const model::Uuid& org_id);

 private:
  struct Entry {
    std::string address;
    Clock::time_point read_at;
  };

  const Clock::duration fresh_for_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace brevant_vops::boundary
