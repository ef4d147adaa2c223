#pragma once
// The per-process state every request receives: built once at start-up, never changed, copied
// into each request (the texts are copied, the shared objects gain one reference).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brevant_vops::identity {
class IdentitySigner;
}

namespace brevant_vops::web {

struct AppState {
  // store (db::Store): joins here with the control-plane Store; until then the health check
  // has no database to ask.
  // auth (shared Auth): joins with platform authentication.
  std::shared_ptr<const identity::IdentitySigner> identity;
  std::string control_host;
  // Domains without a leading dot; compared byte for byte with the normalised host.
  std::string app_domain;
  std::string auth_domain;
  // sso (shared SsoBridge): joins with platform hosting.
  // The master key of the service's encrypted cookies; absent without a long enough secret.
  std::optional<std::array<std::uint8_t, 64>> cookie_key;
  // vops (shared VopStore): joins with the vop database and files.
};

}  // namespace brevant_vops::web
