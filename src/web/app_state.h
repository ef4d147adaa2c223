#pragma once
// The per-process state every request receives: built once at start-up, never changed, shared
// by every request through one handle (never copied per request).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brevant_vops::auth {
class Auth;
class SsoBridge;
}  // namespace brevant_vops::auth

namespace brevant_vops::db {
class Store;
}

namespace brevant_vops::identity {
class IdentitySigner;
}

namespace brevant_vops::store {
class VopStore;
}

namespace brevant_vops::triggers::request {
class Batcher;
}

namespace brevant_vops::web {

struct AppState {
  // The control-plane Store: its pool, runtime, hosting client and recovery period.
  std::shared_ptr<const db::Store> store;
  // PlatformAuth, or CommsAuth around it.
  std::shared_ptr<const auth::Auth> auth;
  std::shared_ptr<const identity::IdentitySigner> identity;
  std::string control_host;
  // Domains without a leading dot; compared byte for byte with the normalised host.
  std::string app_domain;
  std::string auth_domain;
  // The hosting client in its sign-on role.
  std::shared_ptr<const auth::SsoBridge> sso;
  // The master key of the service's encrypted cookies; absent without a long enough secret.
  std::optional<std::array<std::uint8_t, 64>> cookie_key;
  // The per-vop database, file and secret services, with the service's one SecretStore.
  std::shared_ptr<const store::VopStore> vops;
  // Writes the receipts of visits in batches; without it each visit's receipt is written by a
  // task of its own.
  std::shared_ptr<triggers::request::Batcher> receipts;

  // The cookie key from the cookie secrets (COOKIE_SECRET, then COOKIE_SECRET_PREVIOUS, those
  // set): the first secret's first 64 bytes as they are, nothing when it is shorter or there
  // is none.
  static std::optional<std::array<std::uint8_t, 64>> cookie_key_from(
      const std::vector<std::string>& secrets);
};

}  // namespace brevant_vops::web
