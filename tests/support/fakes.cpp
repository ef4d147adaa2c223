/*
 * Scriptable doubles of the runtime and hosting services for tests. Setters store a canned
 * refusal, answer, delay or hook under one mutex. Each service call first records its arguments,
 * then answers from that configuration, and a set hook takes precedence over refusals. Calls copy
 * what they need under the lock and release it before awaiting a timer or a hook, so no hook runs
 * while mu_ is held. Readers return copies of what was recorded.
 */
#include "support/fakes.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "model/version.h"
#include "model/vop.h"
#include "triggers/invocation.h"

namespace brevant_vops::testing {

// Limits with room for `vops_per_org` vops and 1000 log lines, both per run and in the ring; every
// other field keeps its default.
limits::RuntimeLimits valid_limits(std::int64_t vops_per_org) {
  limits::RuntimeLimits out;
  out.vops_per_org = vops_per_org;
  out.log_lines_per_run = 1000;
  out.log_ring_lines = 1000;
  return out;
}

// ---- FakeRuntime

void FakeRuntime::set_limits(std::optional<limits::RuntimeLimits> limits) {
  std::lock_guard lock(mu_);
  limits_ = std::move(limits);
}

void FakeRuntime::refuse_prepare_org(std::optional<ApiError> error) {
  std::lock_guard lock(mu_);
  prepare_refusal_ = std::move(error);
}

void FakeRuntime::refuse_deploys(std::optional<ApiError> error) {
  std::lock_guard lock(mu_);
  deploy_refusal_ = std::move(error);
}

// Each queued refusal is used by one deploy only, while refuse_deploys answers every deploy until
// it is cleared with nullopt.
void FakeRuntime::refuse_next_deploy(ApiError error) {
  std::lock_guard lock(mu_);
  next_deploy_refusals_.push_back(std::move(error));
}

// nullopt restores the default, where a successful deploy reports the deployed version's own id.
void FakeRuntime::answer_deploys_with(std::optional<model::Uuid> version_id) {
  std::lock_guard lock(mu_);
  deploy_answer_ = version_id;
}

void FakeRuntime::delay_deploys(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  deploy_delay_ = delay;
}

void FakeRuntime::on_deploy(DeployHook hook) {
  std::lock_guard lock(mu_);
  deploy_hook_ = std::move(hook);
}

void FakeRuntime::refuse_invokes(std::optional<ApiError> error) {
  std::lock_guard lock(mu_);
  invoke_refusal_ = std::move(error);
}

void FakeRuntime::refuse_stops(std::optional<ApiError> error) {
  std::lock_guard lock(mu_);
  stop_refusal_ = std::move(error);
}

void FakeRuntime::on_serve(ServeHook hook) {
  std::lock_guard lock(mu_);
  serve_hook_ = std::move(hook);
}

void FakeRuntime::set_healthy(Result<nlohmann::json> answer) {
  std::lock_guard lock(mu_);
  healthy_ = std::move(answer);
}

std::vector<FakeRuntime::DeployCall> FakeRuntime::deploys() const {
  std::lock_guard lock(mu_);
  return deploys_;
}

std::vector<model::Uuid> FakeRuntime::prepared_orgs() const {
  std::lock_guard lock(mu_);
  return prepared_;
}

std::vector<model::Uuid> FakeRuntime::committed_orgs() const {
  std::lock_guard lock(mu_);
  return committed_;
}

std::vector<std::pair<model::Uuid, model::Uuid>> FakeRuntime::stops() const {
  std::lock_guard lock(mu_);
  return stops_;
}

std::size_t FakeRuntime::invokes() const {
  std::lock_guard lock(mu_);
  return invokes_;
}

// The org is recorded even when the call is refused, so tests can see attempted preparations.
boost::asio::awaitable<Result<void>> FakeRuntime::prepare_org(model::Uuid org_id) const {
  std::optional<ApiError> refusal;
  {
    std::lock_guard lock(mu_);
    prepared_.push_back(org_id);
    refusal = prepare_refusal_;
  }
  if (refusal) co_return std::unexpected(std::move(*refusal));
  co_return ok();
}

const limits::RuntimeLimits* FakeRuntime::limits() const {
  std::lock_guard lock(mu_);
  // The pointer refers to the stored limits, not a copy; nullptr means no limits were set.
  return limits_ ? &*limits_ : nullptr;
}

boost::asio::awaitable<Result<runtime::Ready>> FakeRuntime::deploy(
    const model::Vop& vop, const model::Version& version) const {
  std::chrono::milliseconds delay{0};
  DeployHook hook;
  {
    std::lock_guard lock(mu_);
    // Recorded before the delay and before any refusal, so a test can count deploys that failed or
    // are still waiting.
    deploys_.push_back({vop.org_id, vop.id, version.id, version.sequence, vop.main_file});
    delay = deploy_delay_;
    hook = deploy_hook_;
  }
  // The delay also applies before a hook; it runs on a timer of the calling coroutine's executor,
  // so it suspends the coroutine rather than blocking a thread.
  if (delay.count() > 0) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  // A hook alone answers every deploy; the queued and standing refusals are then never consulted.
  if (hook) co_return co_await hook(vop, version);
  std::lock_guard lock(mu_);
  // One-shot refusals go first, in the order queued, before the standing one: after
  // refuse_next_deploy(A), refuse_next_deploy(B) and refuse_deploys(C), deploys get A, then B,
  // then C every time.
  if (!next_deploy_refusals_.empty()) {
    auto refusal = std::move(next_deploy_refusals_.front());
    next_deploy_refusals_.pop_front();
    co_return std::unexpected(std::move(refusal));
  }
  if (deploy_refusal_) co_return std::unexpected(*deploy_refusal_);
  co_return runtime::Ready{deploy_answer_.value_or(version.id)};
}

boost::asio::awaitable<Result<void>> FakeRuntime::invoke(
    const model::Vop& vop, const model::Version& version,
    const triggers::Invocation& invocation) const {
  InvokeHook hook;
  std::optional<ApiError> refusal;
  {
    std::lock_guard lock(mu_);
    // The call is counted and recorded as JSON before the hook or the refusal decides the answer.
    ++invokes_;
    invocations_.push_back(triggers::to_json_value(invocation));
    hook = invoke_hook_;
    refusal = invoke_refusal_;
  }
  // A hook wins over a standing refusal.
  if (hook) co_return co_await hook(vop, version, invocation);
  if (refusal) co_return std::unexpected(std::move(*refusal));
  co_return ok();
}

void FakeRuntime::on_invoke(InvokeHook hook) {
  std::lock_guard lock(mu_);
  invoke_hook_ = std::move(hook);
}

std::vector<nlohmann::json> FakeRuntime::invocations() const {
  std::lock_guard lock(mu_);
  return invocations_;
}

boost::asio::awaitable<Result<net::Response>> FakeRuntime::serve(const model::Vop& vop,
                                                                 const model::Version& version,
                                                                 net::Request& request) const {
  ServeHook hook;
  {
    std::lock_guard lock(mu_);
    hook = serve_hook_;
  }
  // Without a hook there is nothing to serve, so the caller gets the runtime's not-configured
  // error.
  if (!hook) co_return std::unexpected(runtime::not_configured());
  co_return co_await hook(vop, version, request);
}

boost::asio::awaitable<Result<void>> FakeRuntime::stop(model::Uuid org_id,
                                                       model::Uuid vop_id) const {
  std::lock_guard lock(mu_);
  // Every stop is recorded, refused ones included.
  stops_.emplace_back(org_id, vop_id);
  if (stop_refusal_) co_return std::unexpected(*stop_refusal_);
  co_return ok();
}

boost::asio::awaitable<void> FakeRuntime::committed(model::Uuid org_id) const {
  std::lock_guard lock(mu_);
  committed_.push_back(org_id);
  co_return;
}

boost::asio::awaitable<Result<nlohmann::json>> FakeRuntime::healthy() const {
  std::lock_guard lock(mu_);
  // Returns whatever set_healthy stored, success or error, to every caller.
  co_return healthy_;
}

// ---- FakeHosting

void FakeHosting::hold_label(std::string label, auth::Held::Kind kind) {
  // Reserving this label later is refused with what auth::Held::refusal gives for `kind` and the
  // label, unless a reserve hook is set.
  std::lock_guard lock(mu_);
  held_[std::move(label)] = kind;
}

void FakeHosting::refuse_reserve(std::optional<ApiError> error) {
  std::lock_guard lock(mu_);
  reserve_refusal_ = std::move(error);
}

void FakeHosting::on_reserve(Hook hook) {
  std::lock_guard lock(mu_);
  reserve_hook_ = std::move(hook);
}

void FakeHosting::refuse_tombstone(std::optional<ApiError> error) {
  std::lock_guard lock(mu_);
  tombstone_refusal_ = std::move(error);
}

void FakeHosting::refuse_restore(std::optional<ApiError> error) {
  std::lock_guard lock(mu_);
  restore_refusal_ = std::move(error);
}

std::vector<FakeHosting::Call> FakeHosting::reserved() const {
  std::lock_guard lock(mu_);
  return reserved_;
}

std::vector<FakeHosting::Call> FakeHosting::tombstoned() const {
  std::lock_guard lock(mu_);
  return tombstoned_;
}

std::vector<FakeHosting::Call> FakeHosting::restored() const {
  std::lock_guard lock(mu_);
  return restored_;
}

boost::asio::awaitable<Result<void>> FakeHosting::reserve(model::Uuid org_id, std::string label,
                                                          model::Uuid owner_id) const {
  Hook hook;
  {
    std::lock_guard lock(mu_);
    reserved_.push_back({org_id, label, owner_id});
    hook = reserve_hook_;
    // A held label is checked before the standing refusal, and both are skipped when a hook is
    // set; the call is recorded in every case.
    if (!hook) {
      if (auto held = held_.find(label); held != held_.end())
        co_return std::unexpected(auth::Held::refusal(held->second, label));
      if (reserve_refusal_) co_return std::unexpected(*reserve_refusal_);
      co_return ok();
    }
  }
  co_return co_await hook(org_id, label, owner_id);
}

boost::asio::awaitable<Result<void>> FakeHosting::tombstone(model::Uuid org_id, std::string label,
                                                            model::Uuid owner_id) const {
  std::lock_guard lock(mu_);
  // Tombstone and restore record the call even when they refuse it.
  tombstoned_.push_back({org_id, std::move(label), owner_id});
  if (tombstone_refusal_) co_return std::unexpected(*tombstone_refusal_);
  co_return ok();
}

boost::asio::awaitable<Result<void>> FakeHosting::restore(model::Uuid org_id, std::string label,
                                                          model::Uuid owner_id) const {
  std::lock_guard lock(mu_);
  restored_.push_back({org_id, std::move(label), owner_id});
  if (restore_refusal_) co_return std::unexpected(*restore_refusal_);
  co_return ok();
}

}  // namespace brevant_vops::testing
