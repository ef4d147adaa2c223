/*
 * Copies the first cookie secret's first 64 bytes into the key; a shorter first secret or none
 * yields no key.
 */
#include "web/app_state.h"

#include <algorithm>

namespace brevant_vops::web {

std::optional<std::array<std::uint8_t, 64>> AppState::cookie_key_from(
    const std::vector<std::string>& secrets) {
  if (secrets.empty() || secrets.front().size() < 64) return std::nullopt;
  std::array<std::uint8_t, 64> key{};
  std::copy_n(secrets.front().begin(), 64, key.begin());
  return key;
}

}  // namespace brevant_vops::web
