#pragma once
// An organisation's isolated runtime boundary: whether its supervisor exists, how to reach it
// and how to prove to it that a call comes from the service. Shared by reference counting; the
// supervisor-backed runtime and its maintenance loop only ever ask for `endpoint`, so a vop runs
// only in an organisation that `ensure` prepared before.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "model/uuid.h"

namespace brevant_vops::boundary {

struct SupervisorEndpoint {
  // Scheme, host and port, no trailing slash; callers append paths such as "/health".
  std::string address;
  // 64 lowercase hex digits, sent as "Authorization: Bearer <token>".
  std::string token;

  bool operator==(const SupervisorEndpoint&) const = default;
};

class Boundary {
 public:
  virtual ~Boundary() = default;

  // Provisions the organisation's supervisor when it has never been provisioned.
  virtual boost::asio::awaitable<Result<SupervisorEndpoint>> ensure(model::Uuid org_id) const = 0;
  // Never provisions: an organisation that is not ready is refused.
  virtual boost::asio::awaitable<Result<SupervisorEndpoint>> endpoint(
      model::Uuid org_id) const = 0;
  // The endpoint a visit is served through: `endpoint`, except that an implementation may
  // answer an address it read a moment ago.
  virtual boost::asio::awaitable<Result<SupervisorEndpoint>> serving_endpoint(
      model::Uuid org_id) const {
    return endpoint(org_id);
  }
  // A call to the organisation's supervisor failed before it answered: the next
  // `serving_endpoint` reads the organisation again.
  virtual void unreachable(model::Uuid /*org_id*/) const {}
  // Starts a ready organisation's supervisor again, at the address it was provisioned with,
  // when it no longer runs; does nothing when it runs. Never provisions and never changes the
  // organisation's runtime state.
  virtual boost::asio::awaitable<Result<void>> revive(model::Uuid org_id) const = 0;
};

}  // namespace brevant_vops::boundary
