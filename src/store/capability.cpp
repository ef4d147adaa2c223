// The vops' store credentials: minted from the service key, the organisation and the vop, and
// checked on the way back in without any stored state.
#include <openssl/crypto.h>

#include "auth/base64.h"
#include "endpoints/encoding.h"
#include "store/vop_store.h"

namespace brevant_vops::store {

namespace {

// Mixed into every tag ahead of the ids, so a credential's tag can never be mistaken for any
// other HMAC the service computes. Changing it invalidates every credential ever minted.
constexpr std::string_view credential_label = "vop-cap/1";
static_assert(credential_label.size() == 9);
static_assert(credential_prefix.size() == 5);

std::string plain_hex(const model::Uuid& id) {
  std::string text = id.str();
  std::erase(text, '-');
  return text;
}

// Over the canonical hyphenated ids, so a credential whose ids are written in another UUID
// form still verifies.
std::array<std::uint8_t, 32> tag(const secrets::SecretKey& key, const model::Uuid& org_id,
                                 const model::Uuid& vop_id) {
  std::string message(credential_label);
  message += org_id.str();
  message += '/';
  message += vop_id.str();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
  return endpoints::hmac_sha256(key.bytes(), std::span(bytes, message.size()));
}

ApiError invalid_credential() {
  return ApiError(401, "INVALID_STORE_CREDENTIAL", "The store credential is invalid for this vop.");
}

}  // namespace

Result<std::string> VopStore::capability(const model::Uuid& org_id,
                                         const model::Uuid& vop_id) const {
  BV_TRY(const secrets::SecretKey& key, secrets_.cipher());
  const auto mac = tag(key, org_id, vop_id);
  return std::string(credential_prefix) + plain_hex(org_id) + "." + plain_hex(vop_id) + "." +
         auth::base64url_encode(
             std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

Result<model::Uuid> VopStore::verify_capability(std::string_view presented,
                                                const model::Uuid& vop_id) const {
  if (!presented.starts_with(credential_prefix)) return std::unexpected(invalid_credential());
  std::string_view rest = presented.substr(credential_prefix.size());
  const auto first = rest.find('.');
  const auto second = first == std::string_view::npos ? first : rest.find('.', first + 1);
  if (second == std::string_view::npos || rest.find('.', second + 1) != std::string_view::npos)
    return std::unexpected(invalid_credential());
  const auto org_id = model::Uuid::parse(rest.substr(0, first));
  const auto named_vop = model::Uuid::parse(rest.substr(first + 1, second - first - 1));
  if (!org_id || !named_vop || *named_vop != vop_id) return std::unexpected(invalid_credential());
  const auto signature = auth::base64url_decode(rest.substr(second + 1));
  if (!signature) return std::unexpected(invalid_credential());

  BV_TRY(const secrets::SecretKey& key, secrets_.cipher());
  const auto expected = tag(key, *org_id, vop_id);
  if (signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return std::unexpected(invalid_credential());
  return *org_id;
}

}  // namespace brevant_vops::store
