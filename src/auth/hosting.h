#pragma once
// The platform's address namespace and single sign-on, as the rest of the service sees them.
// `PlatformHosting` (auth/platform_hosting.h) implements both over the platform's
// authentication service; tests and other subsystems write fakes against these interfaces.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "model/uuid.h"

namespace brevant_vops::auth {

// Host labels of vop addresses (the vop's own label and branch preview labels) are held by the
// platform. A success of `reserve` means the platform now holds the label for this vop and
// organisation; any error means it was not reserved. The errors are meant to reach the caller's
// caller unchanged.
class Hosting {
 public:
  virtual ~Hosting() = default;

  // 409 ADDRESS_HELD_BY_APP / ADDRESS_HELD_BY_VOP / ADDRESS_HELD_BY_DELETED_VOP (`Held`), or
  // 503 ADDRESS_SERVICE_UNAVAILABLE.
  virtual boost::asio::awaitable<Result<void>> reserve(model::Uuid org_id, std::string label,
                                                       model::Uuid owner_id) const = 0;
  // 503 ADDRESS_SERVICE_UNAVAILABLE for anything but success, a 409 of the platform included.
  virtual boost::asio::awaitable<Result<void>> tombstone(model::Uuid org_id, std::string label,
                                                         model::Uuid owner_id) const = 0;
  virtual boost::asio::awaitable<Result<void>> restore(model::Uuid org_id, std::string label,
                                                       model::Uuid owner_id) const = 0;
};

// Who signed in on a vop address, as the platform's sign-on exchange answers it. Nothing in it
// is checked by the exchange: the sign-in callback compares `host_aud` and `org_slug` itself.
struct VopSignIn {
  model::Uuid member_id;
  model::Uuid org_id;
  std::string org_slug;
  model::Uuid vop_id;
  std::string session_token;
  std::string host_aud;
  std::uint64_t session_ttl_seconds = 0;
};

class SsoBridge {
 public:
  virtual ~SsoBridge() = default;

  // 403 SIGN_IN_NOT_COMPLETED when the platform rejects the token; 503 AUTH_UNAVAILABLE when it
  // cannot be asked or answers anything else.
  virtual boost::asio::awaitable<Result<VopSignIn>> redeem(std::string sso_token,
                                                           std::string host) const = 0;
};

// Why the platform refuses a label. The colleague's new-vop proposals build the same refusal
// when the name already belongs to a vop of the organisation.
struct Held {
  enum class Kind { app, vop, deleted_vop };
  Kind kind;

  // 409 with details `label`, `owner_kind`, `tombstoned` (in that order); the label is the one
  // that was asked for, never a value from the platform.
  static ApiError refusal(Kind kind, std::string_view label);
};

}  // namespace brevant_vops::auth
