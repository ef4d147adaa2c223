/*
 * Keeps one open outage per organisation in a mutex-guarded map and starts revive attempts with a
 * doubling pause between them. `observe` takes each reconcile outcome. A success closes the outage
 * and logs how long it lasted. A SUPERVISOR_UNAVAILABLE failure opens an outage if none is open
 * and, when no attempt is running and the pause has passed, spawns a coroutine that awaits the
 * boundary's `revive` and then calls `finished`. `finished` clears the running flag, counts the
 * attempt and schedules the next one. The lock is released before any logging or spawning.
 */
#include "runtime/revival.h"

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "log/log.h"

namespace brevant_vops::runtime {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view log_target = "brevant_vops::runtime";

// Truncates toward zero, so an outage of 1999.9 ms is logged as 1999.
long long whole_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

Revival::Revival(std::shared_ptr<const boundary::Boundary> boundary, RevivalOptions options)
    : boundary_(std::move(boundary)), options_(options) {}

bool Revival::down(model::Uuid org_id) const {
  std::lock_guard lock(mutex_);
  return outages_.contains(org_id);
}

void Revival::observe(asio::any_io_executor executor, model::Uuid org_id,
                      const Result<void>& reconciled) {
  const auto now = Clock::now();
  // A unique_lock rather than a guard, so the lock can be dropped before logging and before
  // spawning the attempt.
  std::unique_lock lock(mutex_);
  auto it = outages_.find(org_id);
  if (reconciled) {
    if (it == outages_.end()) return;
    const auto lasted = now - it->second.since;
    outages_.erase(it);
    lock.unlock();
    log::info(log_target, "Organisation supervisor answers again",
              {{"org", org_id.str()}, {"kind", "supervisor_recovered"}, {"outage_ms", whole_ms(lasted)}});
    return;
  }
  // Only a supervisor that gave no answer at all is presumed gone; one that refuses still runs,
  // and other failures (the database, the organisation's state) are not the supervisor's.
  if (reconciled.error().body.code != "SUPERVISOR_UNAVAILABLE") return;
  if (it == outages_.end()) {
    // `next_attempt` starts at `now`, so the first revival is due at once in this same call.
    it = outages_.emplace(org_id, Outage{now, now, 0, false}).first;
    log::warn(log_target, "Organisation supervisor unreachable; starting it again",
              {{"org", org_id.str()}, {"kind", "supervisor_outage"}, {"code", reconciled.error().body.code}});
  }
  Outage& outage = it->second;
  // `reviving` keeps a second attempt from starting while one runs; `next_attempt` holds back the
  // next attempt until the pause set by `finished` has passed.
  if (outage.reviving || now < outage.next_attempt) return;
  outage.reviving = true;
  lock.unlock();

  // Requires the Revival to be owned by a shared_ptr; the captured `self` keeps it alive until the
  // attempt and its completion handler have run.
  auto self = shared_from_this();
  auto boundary = boundary_;
  auto attempt = [self, boundary, org_id]() -> asio::awaitable<void> {
    auto revived = co_await boundary->revive(org_id);
    self->finished(org_id, revived);
  };
  // The completion handler only sees exceptions; an ordinary outcome, success or error, was
  // already passed to `finished` inside the attempt.
  asio::co_spawn(executor, std::move(attempt), [self, org_id](std::exception_ptr failure) {
    if (!failure) return;
    // The attempt ended without an outcome; the next one waits its turn like after a failure.
    self->finished(org_id, std::unexpected(ApiError::internal()));
  });
}

void Revival::finished(model::Uuid org_id, const Result<void>& revived) {
  std::unique_lock lock(mutex_);
  auto it = outages_.find(org_id);
  // Reachable again meanwhile: the recovery has been logged already.
  if (it == outages_.end()) return;
  Outage& outage = it->second;
  outage.reviving = false;
  ++outage.attempts;
  auto pause = options_.first_pause;
  // With the defaults, attempts 1 to 5 wait 1, 2, 4, 8 and 16 s. On attempt 6 the pause doubles to
  // 32 s and is capped to 30 s. The loop stops once the pause reaches the cap, so it cannot
  // overflow on long outages.
  for (int i = 1; i < outage.attempts && pause < options_.longest_pause; ++i) pause *= 2;
  pause = std::min(pause, options_.longest_pause);
  // Measured from when the attempt ended, not from when it started.
  outage.next_attempt = Clock::now() + pause;
  lock.unlock();
  // A successful revive is not logged here; recovery is logged only when a later reconcile
  // succeeds.
  if (!revived)
    log::warn(log_target, "Organisation supervisor could not be started again; trying again later",
              {{"org", org_id.str()}, {"kind", "supervisor_revive_failed"}, {"code", revived.error().body.code},
               {"retry_ms", static_cast<long long>(pause.count())}});
}

}  // namespace brevant_vops::runtime
