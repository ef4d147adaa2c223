#pragma once
// The supervisor-backed runtime: every organisation runs its vops in one supervisor of its own,
// which the organisation boundary prepares and which this runtime reaches over HTTP with the
// organisation's bearer token. It records nothing about what a supervisor holds: every run
// stages its version first, a visit whose version is missing stages it and retries once
// (serve_proxy.cpp), and every reconcile message carries the whole organisation.
//
//   BV_TRY(auto runtime, runtime::ProcessPerVopRuntime::create(pool, boundary, vop_store, limits));
//   runtime::ProcessPerVopRuntime::start_maintenance(runtime, io.get_executor());
//
// Every supervisor call goes through `control` (or, for visits, the same client and mapping),
// so the maintenance loop shares its transport, bound and error mapping.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "boundary/boundary.h"
#include "db/pool.h"
#include "error/result.h"
#include "http/client.h"
#include "limits/runtime_limits.h"
#include "model/uuid.h"
#include "runtime/environment.h"
#include "runtime/revival.h"
#include "runtime/runtime.h"

namespace brevant_vops::runtime {

// The most a supervisor reply body may hold, exactly this many bytes included.
inline constexpr std::size_t reply_limit = 8 * 1024 * 1024;

// 503 SUPERVISOR_UNAVAILABLE "The org supervisor could not complete the request."
ApiError supervisor_unavailable();
// 502 SUPERVISOR_PROTOCOL_ERROR "The org supervisor returned an invalid response."
ApiError supervisor_protocol_error();
// 502 RESPONSE_BODY_LIMIT "The response exceeds the 8 MiB transport limit."
ApiError response_body_limit();

// The outcome of one supervisor exchange as the runtime sees it: the reply with its whole body
// (the client reads it within `reply_limit`), 502 RESPONSE_BODY_LIMIT when the body was larger,
// and 503 SUPERVISOR_UNAVAILABLE for every transport failure (no reply head, a body that broke
// off, the time-out). The transport's own message is not reported further.
Result<http::Reply> bounded(std::expected<http::Reply, http::Failure> outcome);

// A refusal of the supervisor: its own status, `reply.error.code` when that is a string (else
// SUPERVISOR_PROTOCOL_ERROR), the message "The isolated runtime refused the operation.", and a
// copy of `reply.error.details` as details (null when absent or `error` is no object).
ApiError supervisor_error(int status, const nlohmann::json& reply);

// One row of the reconcile query: a vop of the organisation, deleted ones included.
struct ReconcileRow {
  model::Uuid vop_id;
  std::optional<model::Uuid> current_version_id;
  bool deleted = false;
  // Highest history sequence of the vop, 0 when it has none.
  std::int64_t revision = 0;
  // Branch name to the id text of that branch's current version.
  nlohmann::json branch_heads = nlohmann::json::object();
};

// The /reconcile body for one whole organisation: `branch_heads`, `committed`, `deleted`,
// `org_id`, `revisions`, keys ascending; `deleted` in the order of `rows`.
nlohmann::json reconcile_message(model::Uuid org_id, const std::vector<ReconcileRow>& rows);

class ProcessPerVopRuntime final : public Runtime,
                                   public std::enable_shared_from_this<ProcessPerVopRuntime> {
 public:
  // What the runtime's client is built with: 3 s to connect, max(wall_clock_ms + 5000, 50000)
  // ms for a whole call, no user-agent of its own (visits carry the visitor's), the reply bound.
  // The client never uses a proxy and never follows redirects; it keeps connections per
  // supervisor.
  static http::ClientOptions client_options(const limits::RuntimeLimits& limits);

  // 500 INTERNAL_ERROR when the client cannot be built.
  static Result<std::shared_ptr<ProcessPerVopRuntime>> create(
      db::Pool pool, std::shared_ptr<const boundary::Boundary> boundary,
      std::shared_ptr<const VopEnvironment> environment, limits::RuntimeLimits limits);

  // Spawns the once-a-second maintenance loop on `executor`. It holds only a weak reference to
  // `runtime` and ends at the first tick after the last strong reference is gone. Defined with
  // the loop (maintenance.cpp).
  static void start_maintenance(const std::shared_ptr<ProcessPerVopRuntime>& runtime,
                                boost::asio::any_io_executor executor);

  // One signed request to a supervisor: `method` GET or POST, `path` starting with "/", a JSON
  // body or none. The reply's JSON value for a 2xx status; otherwise `supervisor_error`. Every
  // reply must be JSON, an empty body included (else 502 SUPERVISOR_PROTOCOL_ERROR, checked
  // before the status).
  boost::asio::awaitable<Result<nlohmann::json>> control(
      const boundary::SupervisorEndpoint& endpoint, std::string_view method,
      std::string_view path, const std::optional<nlohmann::json>& body) const;

  // The deploy exchange: puts `version` of `vop` with the vop's current environment on the
  // supervisor. 403 when the version is not the vop's; 502 RUNTIME_VERSION_MISMATCH when the
  // supervisor names another version.
  boost::asio::awaitable<Result<Ready>> stage(const boundary::SupervisorEndpoint& endpoint,
                                              const model::Vop& vop,
                                              const model::Version& version) const;

  // The organisation's reconcile message, read from the database now.
  boost::asio::awaitable<Result<nlohmann::json>> reconcile_body(model::Uuid org_id) const;
  // Builds and sends the reconcile message of the organisation; the reply's content is ignored.
  boost::asio::awaitable<Result<void>> reconcile(model::Uuid org_id) const;

  // What the maintenance loop needs besides `control` and `reconcile`.
  db::Pool pool() const { return pool_; }
  const boundary::Boundary& boundary() const { return *boundary_; }
  const std::shared_ptr<http::Client>& client() const { return client_; }
  const limits::RuntimeLimits& service_limits() const { return limits_; }
  // Starts unreachable supervisors again; the maintenance loop reports every reconcile to it.
  Revival& revival() const { return *revival_; }

  // Runtime
  boost::asio::awaitable<Result<void>> prepare_org(model::Uuid org_id) const override;
  const limits::RuntimeLimits* limits() const override { return &limits_; }
  boost::asio::awaitable<Result<Ready>> deploy(const model::Vop& vop,
                                               const model::Version& version) const override;
  boost::asio::awaitable<Result<void>> invoke(
      const model::Vop& vop, const model::Version& version,
      const triggers::Invocation& invocation) const override;
  // serve_proxy.cpp
  boost::asio::awaitable<Result<net::Response>> serve(const model::Vop& vop,
                                                      const model::Version& version,
                                                      net::Request& request) const override;
  boost::asio::awaitable<Result<void>> stop(model::Uuid org_id, model::Uuid vop_id) const override;
  boost::asio::awaitable<void> committed(model::Uuid org_id) const override;
  boost::asio::awaitable<Result<nlohmann::json>> healthy() const override;

  ProcessPerVopRuntime(db::Pool pool, std::shared_ptr<const boundary::Boundary> boundary,
                       std::shared_ptr<const VopEnvironment> environment,
                       limits::RuntimeLimits limits, std::shared_ptr<http::Client> client);

 private:
  db::Pool pool_;
  std::shared_ptr<const boundary::Boundary> boundary_;
  std::shared_ptr<const VopEnvironment> environment_;
  limits::RuntimeLimits limits_;
  std::shared_ptr<http::Client> client_;
  std::shared_ptr<Revival> revival_;
};

}  // namespace brevant_vops::runtime
