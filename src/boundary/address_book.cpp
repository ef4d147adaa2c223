/*
 * Keeps a map from organisation id text to address and read time, guarded by one mutex. `find`
 * answers only entries younger than `fresh_for_`, `keep` overwrites and restamps, and `forget`
 * erases.
 */
#include "boundary/address_book.h"

#include <utility>

namespace brevant_vops::boundary {

std::optional<std::string> AddressBook::find(const model::Uuid& org_id) const {
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  auto found = entries_.find(org_id.str());
  // An entry exactly `fresh_for_` old is already stale: with 5 s freshness, an entry kept at t=0
  // misses at t=5 s. Stale entries are skipped but stay in the map until overwritten or forgotten.
  if (found == entries_.end() || now - found->second.read_at >= fresh_for_) return std::nullopt;
  return found->second.address;
}

void AddressBook::keep(const model::Uuid& org_id, std::string address) {
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  entries_[org_id.str()] = Entry{std::move(address), now};
}

void AddressBook::forget(const model::Uuid& org_id) {
  std::lock_guard lock(mu_);
  entries_.erase(org_id.str());
}

}  // namespace brevant_vops::boundary
