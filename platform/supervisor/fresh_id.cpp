#include "fresh_id.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace brevant_vops::supervisor {

namespace {

struct RandomReserve {
  std::array<std::uint8_t, 4096> bytes;
  std::size_t used = bytes.size();
};

// The reserve lives in its thread only; a child forked from the supervisor never uses it (it
// executes Deno at once), so no two processes hand out the same bytes.
thread_local RandomReserve random_reserve;

}  // namespace

model::Uuid fresh_id() {
  auto& reserve = random_reserve;
  if (reserve.used + 16 > reserve.bytes.size()) {
    // The generator failing is as fatal here as it is for model::Uuid::v4.
    if (RAND_bytes(reserve.bytes.data(), static_cast<int>(reserve.bytes.size())) != 1)
      return model::Uuid::v4();
    reserve.used = 0;
  }
  auto id = model::Uuid::from_bytes(reserve.bytes.data() + reserve.used);
  // Spent bytes are not kept around in memory.
  std::fill_n(reserve.bytes.data() + reserve.used, 16, std::uint8_t{0});
  reserve.used += 16;
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

}  // namespace brevant_vops::supervisor
