#pragma once
// Scriptable stand-ins for the runtime and the platform's hosting, for tests that drive the
// store or the routes against the real PostgreSQL. Every script call and every observation is
// safe from any thread, also while requests run; each fake records what it was asked.
//
//   auto runtime = std::make_shared<testing::FakeRuntime>();
//   runtime->refuse_deploys(runtime::not_configured());        // every deploy refuses
//   runtime->refuse_next_deploy(ApiError(502, "X", "…"));       // only the next one
//   runtime->answer_deploys_with(other_version_id);             // a version mismatch
//   runtime->delay_deploys(std::chrono::milliseconds(50));      // a slow supervisor
//   runtime->on_deploy([](const model::Vop&, const model::Version& v)
//       -> boost::asio::awaitable<Result<runtime::Ready>> { … }); // anything else
//   runtime->deploys();                                         // what was deployed
//
//   auto hosting = std::make_shared<testing::FakeHosting>();
//   hosting->hold_label("taken", auth::Held::Kind::vop);        // 409 ADDRESS_HELD_BY_VOP
//   hosting->refuse_reserve(unavailable);                       // every reservation refuses
//   hosting->reserved();                                        // what was reserved
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/hosting.h"
#include "error/result.h"
#include "limits/runtime_limits.h"
#include "model/uuid.h"
#include "runtime/runtime.h"
#include "net/request.h"
#include "net/response.h"

namespace brevant_vops::testing {

// Limits that pass every range check, for tests that need a runtime with limits.
limits::RuntimeLimits valid_limits(std::int64_t vops_per_org = 50);

class FakeRuntime final : public runtime::Runtime {
 public:
  using DeployHook = std::function<boost::asio::awaitable<Result<runtime::Ready>>(
      const model::Vop&, const model::Version&)>;
  using ServeHook = std::function<boost::asio::awaitable<Result<net::Response>>(
      const model::Vop&, const model::Version&, net::Request&)>;
  using InvokeHook = std::function<boost::asio::awaitable<Result<void>>(
      const model::Vop&, const model::Version&, const triggers::Invocation&)>;

  struct DeployCall {
    model::Uuid org_id;
    model::Uuid vop_id;
    model::Uuid version_id;
    std::int64_t sequence = 0;
    // The vop's main file as handed to deploy (already the new version's).
    std::string main_file;
  };

  // Without limits (the unconfigured runtime's answer) unless given; every deploy answers the
  // id of the version it was given.
  explicit FakeRuntime(std::optional<limits::RuntimeLimits> limits = std::nullopt)
      : limits_(std::move(limits)) {}

  // ---- scripting
  // The limits `limits()` reports. Set them before the store runs: the pointer handed out
  // stays valid only until the next call.
  void set_limits(std::optional<limits::RuntimeLimits> limits);
  void refuse_prepare_org(std::optional<ApiError> error);
  // Every deploy refuses with `error` until called with nothing.
  void refuse_deploys(std::optional<ApiError> error);
  // The next deploy (then the one after, for each call) refuses with `error`.
  void refuse_next_deploy(ApiError error);
  // Deploys answer this version id instead of the one they were given.
  void answer_deploys_with(std::optional<model::Uuid> version_id);
  // Deploys wait this long (on a timer) before answering.
  void delay_deploys(std::chrono::milliseconds delay);
  // Runs after the delay, in place of the scripted answers; the call is still recorded.
  void on_deploy(DeployHook hook);
  void refuse_invokes(std::optional<ApiError> error);
  // Runs in place of the scripted answer of invoke; the call is still recorded.
  void on_invoke(InvokeHook hook);
  void refuse_stops(std::optional<ApiError> error);
  // Without a hook, serve refuses with 503 RUNTIME_NOT_CONFIGURED.
  void on_serve(ServeHook hook);
  void set_healthy(Result<nlohmann::json> answer);

  // ---- observations
  std::vector<DeployCall> deploys() const;
  std::vector<model::Uuid> prepared_orgs() const;
  std::vector<model::Uuid> committed_orgs() const;
  std::vector<std::pair<model::Uuid, model::Uuid>> stops() const;
  std::size_t invokes() const;
  // The JSON form of every invocation, in call order.
  std::vector<nlohmann::json> invocations() const;

  // ---- runtime::Runtime
  boost::asio::awaitable<Result<void>> prepare_org(model::Uuid org_id) const override;
  const limits::RuntimeLimits* limits() const override;
  boost::asio::awaitable<Result<runtime::Ready>> deploy(
      const model::Vop& vop, const model::Version& version) const override;
  boost::asio::awaitable<Result<void>> invoke(
      const model::Vop& vop, const model::Version& version,
      const triggers::Invocation& invocation) const override;
  boost::asio::awaitable<Result<net::Response>> serve(const model::Vop& vop,
                                                      const model::Version& version,
                                                      net::Request& request) const override;
  boost::asio::awaitable<Result<void>> stop(model::Uuid org_id, model::Uuid vop_id) const override;
  boost::asio::awaitable<void> committed(model::Uuid org_id) const override;
  boost::asio::awaitable<Result<nlohmann::json>> healthy() const override;

 private:
  mutable std::mutex mu_;
  std::optional<limits::RuntimeLimits> limits_;
  std::optional<ApiError> prepare_refusal_;
  std::optional<ApiError> deploy_refusal_;
  mutable std::deque<ApiError> next_deploy_refusals_;
  std::optional<model::Uuid> deploy_answer_;
  std::chrono::milliseconds deploy_delay_{0};
  DeployHook deploy_hook_;
  std::optional<ApiError> invoke_refusal_;
  InvokeHook invoke_hook_;
  mutable std::vector<nlohmann::json> invocations_;
  std::optional<ApiError> stop_refusal_;
  ServeHook serve_hook_;
  Result<nlohmann::json> healthy_ = nlohmann::json{{"status", "fake"}};

  mutable std::vector<DeployCall> deploys_;
  mutable std::vector<model::Uuid> prepared_;
  mutable std::vector<model::Uuid> committed_;
  mutable std::vector<std::pair<model::Uuid, model::Uuid>> stops_;
  mutable std::size_t invokes_ = 0;
};

class FakeHosting final : public auth::Hosting {
 public:
  using Hook = std::function<boost::asio::awaitable<Result<void>>(
      model::Uuid org_id, const std::string& label, model::Uuid owner_id)>;

  struct Call {
    model::Uuid org_id;
    std::string label;
    model::Uuid owner_id;

    bool operator==(const Call&) const = default;
  };

  // ---- scripting
  // Reserving this label answers `Held::refusal(kind, label)`.
  void hold_label(std::string label, auth::Held::Kind kind);
  // Every reservation refuses with `error` until called with nothing.
  void refuse_reserve(std::optional<ApiError> error);
  // Runs in place of the scripted answers of reserve; the call is still recorded.
  void on_reserve(Hook hook);
  void refuse_tombstone(std::optional<ApiError> error);
  void refuse_restore(std::optional<ApiError> error);

  // ---- observations: every call, refused ones included, in call order
  std::vector<Call> reserved() const;
  std::vector<Call> tombstoned() const;
  std::vector<Call> restored() const;

  // ---- auth::Hosting
  boost::asio::awaitable<Result<void>> reserve(model::Uuid org_id, std::string label,
                                               model::Uuid owner_id) const override;
  boost::asio::awaitable<Result<void>> tombstone(model::Uuid org_id, std::string label,
                                                 model::Uuid owner_id) const override;
  boost::asio::awaitable<Result<void>> restore(model::Uuid org_id, std::string label,
                                               model::Uuid owner_id) const override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, auth::Held::Kind> held_;
  std::optional<ApiError> reserve_refusal_;
  Hook reserve_hook_;
  std::optional<ApiError> tombstone_refusal_;
  std::optional<ApiError> restore_refusal_;
  mutable std::vector<Call> reserved_;
  mutable std::vector<Call> tombstoned_;
  mutable std::vector<Call> restored_;
};

}  // namespace brevant_vops::testing
