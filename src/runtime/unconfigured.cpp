/*
 * Stands in for the runtime when none is configured. Each operation that would deploy, run, serve
 * or stop a vop's code fails with the same 503 RUNTIME_NOT_CONFIGURED. Preparing an organisation
 * and the commit hook succeed without doing anything, and the health check reports status
 * "unconfigured" instead of failing.
 */
#include "runtime/runtime.h"

namespace brevant_vops::runtime {

ApiError not_configured() {
  return ApiError(503, "RUNTIME_NOT_CONFIGURED",
                  "Set VOPS_RUNTIME=process and configure its isolated org boundaries.");
}

// Succeeds without any work, unlike deploy, invoke, serve and stop, which return the 503.
boost::asio::awaitable<Result<void>> UnconfiguredRuntime::prepare_org(model::Uuid) const {
  co_return ok();
}

boost::asio::awaitable<Result<Ready>> UnconfiguredRuntime::deploy(const model::Vop&,
                                                                  const model::Version&) const {
  co_return std::unexpected(not_configured());
}

boost::asio::awaitable<Result<void>> UnconfiguredRuntime::invoke(
    const model::Vop&, const model::Version&, const triggers::Invocation&) const {
  co_return std::unexpected(not_configured());
}

// The visitor's body is left unread: the connection's owner discards it.
boost::asio::awaitable<Result<net::Response>> UnconfiguredRuntime::serve(const model::Vop&,
                                                                         const model::Version&,
                                                                         net::Request&) const {
  co_return std::unexpected(not_configured());
}

boost::asio::awaitable<Result<void>> UnconfiguredRuntime::stop(model::Uuid, model::Uuid) const {
  co_return std::unexpected(not_configured());
}

boost::asio::awaitable<void> UnconfiguredRuntime::committed(model::Uuid) const { co_return; }

// A JSON body rather than an error, so the health check itself succeeds and names the state.
boost::asio::awaitable<Result<nlohmann::json>> UnconfiguredRuntime::healthy() const {
  co_return nlohmann::json{{"status", "unconfigured"}};
}

}  // namespace brevant_vops::runtime
