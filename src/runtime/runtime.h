#pragma once
// The one door to running vop code. The service never runs a vop itself: it prepares an
// organisation, deploys versions, invokes runs, serves visits and stops vops through one shared
// `Runtime` object that start-up builds and `db::Store` hands to every caller. Implementations
// are called from any number of tasks at once and keep no lock of their own across an await.
//
// Every operation returning an awaitable takes its arguments by reference; callers await it at
// once, so the arguments outlive the operation.
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error/result.h"
#include "model/uuid.h"
#include "net/request.h"
#include "net/response.h"

namespace brevant_vops::model {
struct Vop;
struct Version;
}  // namespace brevant_vops::model

namespace brevant_vops::limits {
struct RuntimeLimits;
}

// Defined by the trigger engine (the JSON a run hands to the runtime) and the request entry (a
// request whose body is read on demand); the runtime only passes them through.
namespace brevant_vops::triggers {
struct Invocation;
}

namespace brevant_vops::runtime {

// The answer of a deploy: the version the runtime says it prepared. Publishing accepts a
// version only when this is exactly the id it asked for.
struct Ready {
  model::Uuid version_id;

  bool operator==(const Ready&) const = default;
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  // Before an organisation's first vop is written: make sure its boundary is ready.
  virtual boost::asio::awaitable<Result<void>> prepare_org(model::Uuid org_id) const = 0;
  // The service-wide limits, valid as long as the runtime; null when the runtime has none (then
  // admission admits every vop and the log read keeps 3 days).
  virtual const limits::RuntimeLimits* limits() const = 0;
  // Prepare `version` of `vop` (whose main_file is already the version's) to serve and run.
  virtual boost::asio::awaitable<Result<Ready>> deploy(const model::Vop& vop,
                                                       const model::Version& version) const = 0;
  virtual boost::asio::awaitable<Result<void>> invoke(
      const model::Vop& vop, const model::Version& version,
      const triggers::Invocation& invocation) const = 0;
  // The visitor's response. The body of `request` is read by the runtime, or not at all.
  virtual boost::asio::awaitable<Result<net::Response>> serve(const model::Vop& vop,
                                                              const model::Version& version,
                                                              net::Request& request) const = 0;
  virtual boost::asio::awaitable<Result<void>> stop(model::Uuid org_id,
                                                    model::Uuid vop_id) const = 0;
  // After a change of which version runs (or whether a vop exists) has committed. Never fails
  // towards the caller; an implementation logs its own trouble.
  virtual boost::asio::awaitable<void> committed(model::Uuid org_id) const = 0;
  // The health check's `runtime` member.
  virtual boost::asio::awaitable<Result<nlohmann::json>> healthy() const = 0;
};

// 503 RUNTIME_NOT_CONFIGURED: what every operation that needs running code answers while no
// runtime is configured.
ApiError not_configured();

// Used when VOPS_RUNTIME is unset or "unconfigured": holds nothing, refuses deploy, invoke,
// serve and stop, and accepts the rest at once.
class UnconfiguredRuntime final : public Runtime {
 public:
  boost::asio::awaitable<Result<void>> prepare_org(model::Uuid org_id) const override;
  const limits::RuntimeLimits* limits() const override { return nullptr; }
  boost::asio::awaitable<Result<Ready>> deploy(const model::Vop& vop,
                                               const model::Version& version) const override;
  boost::asio::awaitable<Result<void>> invoke(
      const model::Vop& vop, const model::Version& version,
      const triggers::Invocation& invocation) const override;
  boost::asio::awaitable<Result<net::Response>> serve(const model::Vop& vop,
                                                      const model::Version& version,
                                                      net::Request& request) const override;
  boost::asio::awaitable<Result<void>> stop(model::Uuid org_id, model::Uuid vop_id) const override;
  boost::asio::awaitable<void> committed(model::Uuid org_id) const override;
  boost::asio::awaitable<Result<nlohmann::json>> healthy() const override;
};

}  // namespace brevant_vops::runtime
