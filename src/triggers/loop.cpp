// The engine's background loop: one pass per tick on a fixed grid, missed ticks skipped. A pass
// runs maintenance, then the sweep, then starts one detached task per leased run, then the
// backlog test. The loop holds only a weak reference to the engine between passes.
#include <atomic>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "log/targets.h"
#include "triggers/engine.h"
#include "config/env.h"

namespace brevant_vops::triggers {

namespace asio = boost::asio;

namespace {

constexpr std::string_view schedule_target = "brevant_vops::triggers::schedule";

// Holds one run place for as long as its run task lives.
class Place {
 public:
  explicit Place(std::shared_ptr<std::atomic<std::size_t>> counter) : counter_(std::move(counter)) {
    ++*counter_;
  }
  Place(Place&& other) noexcept : counter_(std::move(other.counter_)) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  Place& operator=(Place&&) = delete;
  ~Place() {
    if (counter_) --*counter_;
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> counter_;
};

asio::awaitable<void> run_task(std::shared_ptr<Engine> engine, Run run, Place place) {
  auto done = co_await engine->execute(run, std::nullopt);
  if (!done)
    log::error(log::target::triggers, "Trigger completion failed; lease recovery retains the outcome receipt",
               {{"run", run.id.str()}, {"code", done.error().body.code}});
}

}  // namespace

struct LoopHandle::State {
  // Where run tasks go: the plain executor, not the loop's strand.
  asio::any_io_executor runs;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};

  explicit State(asio::any_io_executor executor)
      : runs(executor), strand(asio::make_strand(executor)) {}
};

void LoopHandle::abort() {
  if (!state_) return;
  // The signal belongs to the loop's strand: emit it there, never beside a running pass.
  asio::post(state_->strand, [state = state_] {
    state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool LoopHandle::finished() const { return !state_ || state_->finished.load(); }

std::expected<EngineOptions, std::string> EngineOptions::from_env() {
  EngineOptions options;
  auto text = config::env_text("VOPS_TRIGGER_RUN_TASKS");
  if (!text) return options;
  const std::string_view digits = *text;
  const std::string message = "VOPS_TRIGGER_RUN_TASKS must be between 1 and 10000";
  if (digits.empty() || digits.size() > 5) return std::unexpected(message);
  std::size_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(message);
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  if (value < 1 || value > 10000) return std::unexpected(message);
  options.max_run_tasks = value;
  return options;
}

Engine::Engine(db::Store store, std::shared_ptr<const Config> config, EngineOptions options)
    : store_(std::move(store)), config_(std::move(config)), options_(options) {}

std::size_t Engine::runs_in_flight() const { return slots_->in_flight.load(); }

namespace {

asio::awaitable<void> loop(std::weak_ptr<Engine> weak, std::chrono::milliseconds period,
                           std::shared_ptr<LoopHandle::State> state) {
  struct Finish {
    LoopHandle::State& state;
    ~Finish() { state.finished = true; }
  } finish{*state};
  asio::steady_timer timer(state->strand);
  const auto origin = std::chrono::steady_clock::now();
  while (true) {
    {
      auto engine = weak.lock();
      if (!engine) co_return;
      co_await Engine::pass(std::move(engine), state->runs);
    }
    // The next point of the grid counted from the start; ticks missed by a long pass are
    // skipped, never caught up.
    const auto elapsed = std::chrono::steady_clock::now() - origin;
    const auto ticks = elapsed / period + 1;
    timer.expires_at(origin + ticks * period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

LoopHandle Engine::start(const std::shared_ptr<Engine>& engine, asio::any_io_executor executor) {
  auto state = std::make_shared<LoopHandle::State>(executor);
  std::weak_ptr<Engine> weak = engine;
  asio::co_spawn(state->strand, loop(std::move(weak), engine->options_.tick, state),
                 asio::bind_cancellation_slot(state->signal.slot(), [](std::exception_ptr) {
                   // An abort ends the loop by an exception at its current wait; nothing to do.
                 }));
  return LoopHandle(state);
}

asio::awaitable<void> Engine::pass(std::shared_ptr<Engine> engine,
                                   asio::any_io_executor runs) {
  const model::Time pass_time = model::now();
  if (auto maintained = co_await engine->maintain(pass_time); !maintained)
    log::error(log::target::triggers, "Trigger maintenance failed; durable receipts remain pending",
               {{"code", maintained.error().body.code}});
  const model::Time sweep_time = model::now();
  std::weak_ptr<Engine> weak = engine;
  BacklogProbe probe = [weak](model::Time now) -> asio::awaitable<Result<bool>> {
    auto held = weak.lock();
    if (!held) co_return false;
    co_return co_await held->backlog(now);
  };
  co_await sweep_and_start(std::move(engine), sweep_time, std::move(probe), std::move(runs));
}

asio::awaitable<void> Engine::sweep_and_start(std::shared_ptr<Engine> engine, model::Time now,
                                              BacklogProbe probe, asio::any_io_executor runs) {
  auto claimed = co_await engine->claim_due(now);
  if (!claimed) {
    log::error(log::target::triggers, "Schedule sweep failed; due rows remain queued",
               {{"code", claimed.error().body.code}});
    co_return;
  }
  // Detached, with no cancellation slot of the loop: an abort of the loop never reaches a run
  // that was already started, and the loop never waits for one.
  auto counter = std::shared_ptr<std::atomic<std::size_t>>(engine->slots_, &engine->slots_->in_flight);
  for (auto& run : *claimed) {
    Place place(counter);
    asio::co_spawn(runs, run_task(engine, std::move(run), std::move(place)), asio::detached);
  }
  auto remains = co_await probe(now);
  if (!remains) {
    log::error(log::target::triggers, "Schedule sweep failed; due rows remain queued",
               {{"code", remains.error().body.code}});
  } else if (*remains) {
    log::warn(schedule_target,
              "Schedule backlog remains; each overdue occurrence will receive a missed receipt on "
              "subsequent sweeps");
  }
}

}  // namespace brevant_vops::triggers
