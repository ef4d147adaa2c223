#pragma once
// The service's own RS256 identity key: it signs the statements that tell vop code who is
// calling and publishes the key set that verifies them. Built once at start-up, then shared
// read-only; signing touches no file and no network.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/auth.h"
#include "error/result.h"
#include "json/strict.h"
#include "model/uuid.h"

namespace brevant_vops::identity {

// Whom a statement describes.
struct Caller {
  enum class Kind { anonymous, member, machine, colleague };

  Kind kind = Kind::anonymous;
  std::optional<model::Uuid> id;  // member and colleague
  std::string name;               // machine: the bypass token or endpoint secret that admitted it
  std::optional<std::string> email;
  std::optional<std::string> role;

  static Caller anonymous();
  static Caller member(model::Uuid member_id, std::optional<std::string> email,
                       std::optional<std::string> role);
  static Caller member(const auth::Member& member);
  static Caller machine(std::string name);
  static Caller colleague(model::Uuid colleague_id);
};

// The key id of a public RS256 signing JWK (lowercase hex SHA-256 of the key's PKCS#1 DER),
// or nothing when the JWK is not one: wrong kty/alg/use, n or e not strict unpadded base64url
// of a minimal big-endian integer, a key the RSA check refuses, or a modulus outside 2048 to
// 4096 bits.
std::optional<std::string> public_key_kid(const json::Value& jwk);

class IdentitySigner {
 public:
  // VOPS_IDENTITY_PRIV_KEY_PATH (required) and VOPS_IDENTITY_PREVIOUS_PUBLIC_JWK_PATH.
  static Result<IdentitySigner> from_env();
  // A PKCS#8 or PKCS#1 PEM RSA private key of at least 2048 bits; no previous key.
  static Result<IdentitySigner> from_pem(std::string_view pem);

  // The public JWK of the key this one replaced, published beside the current one while
  // verifiers still hold statements or caches of it.
  Result<IdentitySigner> with_previous_public_jwk(json::Value jwk) &&;

  // A compact JWS valid for 60 seconds.
  Result<std::string> sign(std::string_view audience, const model::Uuid& org_id,
                           const model::Uuid& vop_id, const Caller& caller) const;

  // {"keys": [current, previous?]}
  json::Value jwks() const;
  // `jwks()` as served: written once when the keys are set, since they change only with a
  // restart.
  const std::string& jwks_text() const { return *jwks_text_; }

  const std::string& kid() const { return kid_; }
  // {"alg","e","kid","kty","n","use"}: what `identity public-jwk` prints.
  const json::Value& public_jwk() const { return public_jwk_; }
  const std::optional<json::Value>& previous_public_jwk() const { return previous_; }

  // Refuses a platform key set that shares a key with this service or is itself unsound.
  Result<void> validate_platform_separation(const json::Value& platform_jwks) const;

  // Fetches the platform key set from `<base without trailing slashes>/.well-known/jwks.json`
  // (5-second deadline, no redirects) and validates it.
  boost::asio::awaitable<Result<void>> check_platform_separation(std::string base_url) const;

 private:
  struct Key;
  std::shared_ptr<const Key> key_;
  std::string kid_;
  json::Value public_jwk_;
  std::optional<json::Value> previous_;
  std::shared_ptr<const std::string> jwks_text_;
};

}  // namespace brevant_vops::identity
