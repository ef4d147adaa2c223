/*
 * Derives a secret by keying HMAC-SHA256 with the endpoint key over the label followed by the 16
 * raw bytes of the org, vop and secret ids, then prefixing the base64url text. digest hashes a
 * secret text for the stored token_hash.
 */
#include "endpoints/key.h"

#include <vector>

#include "auth/base64.h"
#include "endpoints/encoding.h"

namespace brevant_vops::endpoints {

// These sizes fix the HMAC message at 71 bytes (23 + 3 × 16) and the secret at 47 characters (4 +
// 43).
static_assert(derivation_label.size() == 23);
static_assert(secret_prefix.size() == 4);

std::string EndpointKey::derive(const model::Uuid& org_id, const model::Uuid& vop_id,
                                const model::Uuid& secret_id) const {
  std::vector<std::uint8_t> message(derivation_label.begin(), derivation_label.end());
  for (const auto* id : {&org_id, &vop_id, &secret_id})
    message.insert(message.end(), id->bytes.begin(), id->bytes.end());
  const auto mac = hmac_sha256(bytes, message);
  return std::string(secret_prefix) + auth::base64url_encode(std::string_view(
                                          reinterpret_cast<const char*>(mac.data()), mac.size()));
}

std::array<std::uint8_t, 32> digest(std::string_view secret) { return sha256(secret); }

}  // namespace brevant_vops::endpoints
