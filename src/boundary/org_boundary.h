#pragma once
// The organisation boundary: for one organisation, whether its supervisor exists (the runtime
// columns of its `orgs` row), how to reach it, and the bearer token that proves a call comes
// from this service. `ensure` provisions a supervisor through the external driver script the
// first time an organisation needs one; everything else only asks `endpoint`.
//
// The state lives on the row; an OrgBoundary serves every task at once, and keeps only the
// addresses it read for serving visits (`AddressBook`), for a few seconds at most.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "boundary/address_book.h"
#include "boundary/boundary.h"
#include "boundary/config.h"
#include "db/pool.h"
#include "db/store_gate.h"
#include "error/result.h"
#include "limits/runtime_limits.h"
#include "model/uuid.h"

namespace brevant_vops::boundary {

// 503 with `code` taken verbatim, "The organisation runtime boundary is unavailable." and the
// details {"action": …repair the named boundary…}.
ApiError boundary_error(std::string_view code);

// The service's secrets, which the driver must never see: it gets the service's environment
// without them (the organisation's own token reaches it in the request).
inline constexpr std::string_view driver_withheld[] = {
    "VOPS_SUPERVISOR_KEY",  "VOPS_SECRET_KEY",       "DATABASE_URL",
    "AUTH_CALLBACK_TOKEN",  "VOPS_ENDPOINT_KEY",     "VOPS_INBOX_TOKEN_HEX",
    "COOKIE_SECRET",        "COOKIE_SECRET_PREVIOUS", "COMMS_VOPS_SIGNING_KEY_HEX",
    "VOPS_FILE_TOKEN",
};

// The service's environment as "NAME=value" entries, without the withheld names.
std::vector<std::string> driver_environment();

struct ProvisionOptions {
  // How long one provisioning may take, from the "queued" write to the "ready" one.
  std::chrono::milliseconds bound{600'000};
  // Looked up on the service's search path.
  std::string interpreter = "python3";
  int health_attempts = 50;
  std::chrono::milliseconds health_pause{100};
  std::chrono::milliseconds health_timeout{2'000};
  // How long the driver may take to start a supervisor again.
  std::chrono::milliseconds revive_bound{120'000};
  // How long an address read for serving visits is used without reading it again.
  std::chrono::milliseconds serving_address_fresh{5'000};
  // Provisionings that may hold their lock transaction at once. Each holds one pooled
  // connection for its whole run and needs others for its progress writes; with the store's
  // own transactions bounded to half the pool, this leaves connections for those writes.
  std::size_t concurrent = 5;
};

class OrgBoundary final : public Boundary {
 public:
  OrgBoundary(BoundaryConfig config, db::Pool pool, limits::RuntimeLimits limits,
              ProvisionOptions options = {});

  boost::asio::awaitable<Result<SupervisorEndpoint>> ensure(model::Uuid org_id) const override;
  boost::asio::awaitable<Result<SupervisorEndpoint>> endpoint(model::Uuid org_id) const override;
  // The address as read within the last `serving_address_fresh`, or `endpoint`.
  boost::asio::awaitable<Result<SupervisorEndpoint>> serving_endpoint(
      model::Uuid org_id) const override;
  void unreachable(model::Uuid org_id) const override;
  // Runs the driver as "python3 <assets>/ops/provision-org.py --revive <storage> <org id>",
  // without input and within `revive_bound`; its exit status 0 is success. 503
  // BOUNDARY_DRIVER_UNAVAILABLE when it cannot be started, BOUNDARY_REVIVE_TIMEOUT when it
  // overruns (it is killed), BOUNDARY_REVIVE_FAILED for any other end.
  boost::asio::awaitable<Result<void>> revive(model::Uuid org_id) const override;

  // HMAC-SHA256 under the supervisor key of a fixed label, a zero byte and the id's 16 bytes,
  // as 64 lowercase hex digits. Never stored: derived again for every answer.
  std::string token(model::Uuid org_id) const;

  // One progress write on the pool; an organisation without a row changes nothing and still
  // succeeds.
  boost::asio::awaitable<Result<void>> progress(model::Uuid org_id, std::string state,
                                                std::string step,
                                                std::optional<std::string> reason) const;

  // Runs the driver, follows its report, waits for the supervisor's health and marks the
  // organisation ready. Only `ensure` calls it, under the organisation's lock and bound.
  boost::asio::awaitable<Result<SupervisorEndpoint>> provision(model::Uuid org_id) const;

 private:
  boost::asio::awaitable<Result<SupervisorEndpoint>> ensure_locked(model::Uuid org_id,
                                                                   db::Transaction& lock) const;
  boost::asio::awaitable<Result<void>> wait_healthy(model::Uuid org_id,
                                                    const SupervisorEndpoint& endpoint) const;

  BoundaryConfig config_;
  // A cheap handle whose statements are not const; copies share one pool.
  mutable db::Pool pool_;
  limits::RuntimeLimits limits_;
  ProvisionOptions options_;
  std::shared_ptr<db::StoreGate> gate_;
  std::shared_ptr<AddressBook> addresses_;
};

}  // namespace brevant_vops::boundary
