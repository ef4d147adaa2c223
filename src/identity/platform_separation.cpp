#include "identity/signer.h"

namespace brevant_vops::identity {

namespace {

ApiError invalid_platform_jwks() {
  return ApiError(503, "IDENTITY_JWKS_INVALID",
                  "The platform JWKS must contain auth_kid and unique, valid RS256 signing keys; "
                  "update auth and its signer config.");
}

// A member of a value that may be anything; null when it is not an object or lacks the member.
const json::Value& member(const json::Value& value, const char* name) {
  static const json::Value null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(name);
  return it == value.end() ? null_value : *it;
}

}  // namespace

Result<void> IdentitySigner::validate_platform_separation(const json::Value& platform) const {
  const auto& auth_kid = member(platform, "auth_kid");
  if (!auth_kid.is_string() || auth_kid.get_ref<const std::string&>().empty())
    return std::unexpected(invalid_platform_jwks());
  const auto& keys = member(platform, "keys");
  if (!keys.is_array()) return std::unexpected(invalid_platform_jwks());

  // The service's own keys are checked first, so a shared key is named as such even when the
  // platform key set is unsound in other ways too.
  const json::Value own_keys = jwks();
  for (const auto& own : own_keys.at("keys")) {
    const auto& own_kid = member(own, "kid");
    if (own_kid == auth_kid)
      return std::unexpected(ApiError(
          503, "IDENTITY_KEY_REUSES_AUTH",
          "Vops cannot publish the platform auth key; use separate current and previous identity "
          "keys."));
    for (const auto& key : keys) {
      bool same_kid = member(key, "kid") == own_kid;
      bool same_material = member(key, "n") == member(own, "n") && member(key, "e") == member(own, "e");
      if (same_kid || same_material)
        return std::unexpected(ApiError(
            503, "IDENTITY_KEY_IN_PLATFORM_JWKS",
            "A vops identity key is published in the platform JWKS. Remove it from auth; "
            "ADDITIONAL_JWKS_SIGNERS must remain unset for vops (D31)."));
    }
  }

  std::vector<std::string> seen;
  for (const auto& key : keys) {
    const auto& kid = member(key, "kid");
    if (!kid.is_string()) return std::unexpected(invalid_platform_jwks());
    const auto& text = kid.get_ref<const std::string&>();
    if (std::find(seen.begin(), seen.end(), text) != seen.end())
      return std::unexpected(invalid_platform_jwks());
    auto computed = public_key_kid(key);
    if (!computed || *computed != text) return std::unexpected(invalid_platform_jwks());
    seen.push_back(text);
  }
  if (std::find(seen.begin(), seen.end(), auth_kid.get_ref<const std::string&>()) == seen.end())
    return std::unexpected(invalid_platform_jwks());
  return {};
}

}  // namespace brevant_vops::identity
