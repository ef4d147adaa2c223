#include "db/pool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/one_strand.h"
#include "db/pool_core.h"
#include "error/result.h"
#include "log/log.h"
#include "log/targets.h"

namespace brevant_vops::db {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace detail {

namespace {

// The pool's own two events carry the client's log target, outside brevant_vops, so the
// service's default filter does not show them.
constexpr std::string_view acquire_target = "db_pool::acquire";
constexpr std::string_view connect_target = "db_pool::connect";

// Idle connections younger than this are checked on their socket only.
constexpr auto round_trip_check_after = std::chrono::seconds(1);

Error timed_out() { return Error::client(std::string(pool_timed_out)); }
Error cancelled() { return Error::client(std::string(statement_cancelled)); }

// The refusals that a later attempt may not meet: nobody listening yet, a server starting up
// or shutting down (57P03), no free connection slot on the server (53300).
bool retryable(const Error& e) {
  return e.sqlstate == "57P03" || e.sqlstate == "53300" ||
         e.message.find(std::strerror(ECONNREFUSED)) != std::string::npos;
}

// `op`, or nothing when `deadline` comes first (then `op` has been cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto race = [&] {
    return std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  auto r = co_await one_strand(std::move(race));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

}  // namespace

namespace {

// The completion handler of one suspended coroutine, held in place (a waiter costs no
// allocation). Boost 1.81's any_completion_handler cannot be used here: moved through asio's
// own machinery it wraps itself again without end.
class Parked {
 public:
  Parked() = default;
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;
  // Never destroys a handler still held: that handler owns the coroutine frame this lives in,
  // so such a frame can only end through a resumption.
  ~Parked() = default;

  template <class Handler>
  void park(Handler&& handler, asio::any_io_executor on) {
    using Impl = Holder<std::decay_t<Handler>>;
    static_assert(sizeof(Impl) <= sizeof(storage_) && alignof(Impl) <= alignof(std::max_align_t));
    held_ = new (&storage_) Impl(std::forward<Handler>(handler), std::move(on));
  }
  explicit operator bool() const { return held_ != nullptr; }

  // Takes over the handler `from` holds, so that it can be resumed after `from` is gone.
  void take(Parked& from) {
    if (!from.held_) return;
    held_ = from.held_->relocate(&storage_);
    from.held_->~Base();
    from.held_ = nullptr;
  }

  // Runs the handler on its own executor (a strand stays a strand), never inline. Deferred as
  // a continuation: when the calling thread runs the event loop, the coroutine resumes on this
  // same thread once its current handler returns, instead of waking another thread for it.
  void resume() {
    if (!held_) return;
    held_->resume();
    held_->~Base();
    held_ = nullptr;
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void resume() = 0;
    virtual Base* relocate(void* storage) = 0;
  };
  template <class Handler>
  struct Holder final : Base {
    Holder(Handler h, asio::any_io_executor on) : handler(std::move(h)), on(std::move(on)) {}
    void resume() override {
      asio::defer(on, [h = std::move(handler)]() mutable { std::move(h)(); });
    }
    Base* relocate(void* storage) override {
      return new (storage) Holder(std::move(handler), std::move(on));
    }
    Handler handler;
    asio::any_io_executor on;
  };

  alignas(std::max_align_t) std::byte storage_[192];
  Base* held_ = nullptr;
};

}  // namespace

// A statement whose caller waits in the queue. Handed a session of another event loop, the
// statement runs on that loop (`run_job`): moving the socket to the caller's loop would cost
// three system calls on top of the wake-up that the result costs anyway.
struct PoolCore::Job {
  const Statement* statement;  // in the caller's frame, unchanged until it resumes
  Clock::time_point start;
  // All below are guarded by the pool's mutex.
  bool running = false;
  // A cancellation of the caller while the statement runs, forwarded to the loop that runs it;
  // also kept here for one that arrives before the statement has started.
  asio::cancellation_type cancelled = asio::cancellation_type::none;
  std::shared_ptr<asio::cancellation_signal> signal;
  asio::any_io_executor on;
  std::optional<DbResult<Rows>> result;
};

struct PoolCore::Waiter {
  enum class Outcome { waiting, granted, timed_out, cancelled, finished };

  Clock::time_point deadline;
  const asio::execution_context* here = nullptr;
  Job* job = nullptr;
  // All below are guarded by the pool's mutex.
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool queued = false;
  Outcome outcome = Outcome::waiting;
  std::unique_ptr<Session> session;
  // Set once the waiting coroutine has suspended. Whoever settles the outcome resumes it: under
  // the mutex, or after taking the handler out of the waiter under the mutex. The waiter lives
  // in that coroutine's frame, which may end as soon as the mutex is let go of when the
  // coroutine had not suspended yet.
  Parked parked;

  void settle(Outcome how) {
    outcome = how;
    parked.resume();
  }
  // The hot paths resume outside the mutex: handing a resumption to another loop's executor
  // may wake that loop's thread, a system call that would hold up every other caller.
  void settle(Outcome how, Parked& wake) {
    outcome = how;
    wake.take(parked);
  }
};

// A caller cancelled while queued leaves the queue at once. Installed in the caller's
// cancellation slot for the duration of the wait; the slot is cleared when the coroutine
// resumes, so it never sees a waiter that is gone.
struct PoolCore::CancelWait {
  PoolCore* core;
  Waiter* waiter;

  void operator()(asio::cancellation_type type) const {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none)
      return;
    std::lock_guard lock(core->mu_);
    if (waiter->queued) {
      core->unlink(*waiter);
      waiter->settle(Waiter::Outcome::cancelled);
    } else if (Job* job = waiter->job; job && job->running) {
      job->cancelled |= type;
      asio::post(job->on, [signal = job->signal, type] { signal->emit(type); });
    }
  }
};

// The suspension of a queued waiter. Its outcome may already be settled (between queueing
// and suspending); then it resumes at once.
struct PoolCore::Suspend {
  PoolCore* core;
  Waiter* waiter;

  template <class Handler>
  void operator()(Handler&& handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    {
      std::lock_guard lock(core->mu_);
      if (waiter->outcome == Waiter::Outcome::waiting) {
        if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{core, waiter});
        auto on = asio::get_associated_executor(handler, core->ex_);
        waiter->parked.park(std::forward<Handler>(handler), std::move(on));
        return;
      }
    }
    asio::post(std::forward<Handler>(handler));
  }
};

// One slot held by an acquiring caller: a session, or the right to open one. Dropped on any
// path (an error, a cancelled caller), it goes back to the pool.
class PoolCore::Slot {
 public:
  Slot(std::shared_ptr<PoolCore> core, std::unique_ptr<Session> session, bool from_idle)
      : session(std::move(session)), from_idle(from_idle), core_(std::move(core)) {}
  Slot(Slot&&) noexcept = default;
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (!core_) return;
    if (session) {
      core_->give_back(std::move(session));
    } else {
      core_->release_slot();
    }
  }

  Connection into_connection() && {
    auto core = std::move(core_);
    return PoolCore::connection(std::move(session), std::move(core));
  }

  std::unique_ptr<Session> session;
  bool from_idle;

 private:
  std::shared_ptr<PoolCore> core_;
};

struct PoolCore::Reaper {
  explicit Reaper(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), timer(strand) {}

  // The loop and its stop request both run on the strand, so a stop is never missed.
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  bool stopped = false;
};

PoolCore::PoolCore(std::shared_ptr<const ConnectSpec> spec, PoolOptions options,
                   asio::any_io_executor ex)
    : spec_(std::move(spec)), options_(std::move(options)), ex_(std::move(ex)),
      deadline_timer_(ex_) {}

PoolCore::~PoolCore() {
  if (reaper_) {
    asio::post(reaper_->strand, [r = reaper_] {
      r->stopped = true;
      r->timer.cancel();
    });
  }
}

void PoolCore::start_reaper() {
  reaper_ = std::make_shared<Reaper>(ex_);
  asio::co_spawn(reaper_->strand, reap_loop(weak_from_this(), reaper_), asio::detached);
}

asio::awaitable<void> PoolCore::reap_loop(std::weak_ptr<PoolCore> weak,
                                          std::shared_ptr<Reaper> reaper) {
  Clock::duration period;
  {
    auto core = weak.lock();
    if (!core) co_return;
    period = std::clamp<Clock::duration>(
        std::min(core->options_.idle_timeout, core->options_.max_lifetime) / 4, 10ms, 60s);
  }
  while (!reaper->stopped) {
    reaper->timer.expires_after(period);
    co_await reaper->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (reaper->stopped) break;
    auto core = weak.lock();
    if (!core) break;
    core->reap();
  }
}

bool PoolCore::stale(const Session& session, Clock::time_point now) const {
  return now - session.idle_since() >= options_.idle_timeout ||
         now - session.created() >= options_.max_lifetime;
}

void PoolCore::reap() {
  std::vector<std::unique_ptr<Session>> closing;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    auto keep = std::stable_partition(idle_.begin(), idle_.end(),
                                      [&](const auto& s) { return !stale(*s, now); });
    for (auto it = keep; it != idle_.end(); ++it) closing.push_back(std::move(*it));
    idle_.erase(keep, idle_.end());
    size_ -= closing.size();
  }
}

PoolStatus PoolCore::status() {
  std::lock_guard lock(mu_);
  return PoolStatus{size_, idle_.size(), waiting_, round_trips_->load(std::memory_order_relaxed),
                    checks_->load(std::memory_order_relaxed)};
}

void PoolCore::enqueue(Waiter& w) {
  w.prev = last_;
  w.next = nullptr;
  (last_ ? last_->next : first_) = &w;
  last_ = &w;
  w.queued = true;
  ++waiting_;
  arm_deadline(w.deadline);
}

void PoolCore::unlink(Waiter& w) {
  (w.prev ? w.prev->next : first_) = w.next;
  (w.next ? w.next->prev : last_) = w.prev;
  w.prev = w.next = nullptr;
  w.queued = false;
  --waiting_;
}

void PoolCore::arm_deadline(Clock::time_point at) {
  if (at >= deadline_at_) return;
  deadline_at_ = at;
  // Re-arming cancels an earlier wait, whose handler then does nothing.
  deadline_timer_.expires_at(at);
  deadline_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto core = weak.lock()) core->expire_waiters();
  });
}

void PoolCore::expire_waiters() {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  // Callers may queue slightly out of deadline order, so the whole queue is looked at; this
  // runs once per deadline, not once per wait.
  auto next = Clock::time_point::max();
  for (Waiter* w = first_; w;) {
    Waiter* following = w->next;
    if (w->deadline <= now) {
      unlink(*w);
      w->settle(Waiter::Outcome::timed_out);
    } else {
      next = std::min(next, w->deadline);
    }
    w = following;
  }
  deadline_at_ = Clock::time_point::max();
  if (next != Clock::time_point::max()) arm_deadline(next);
}

void PoolCore::release_slot() {
  Parked wake;
  {
    std::lock_guard lock(mu_);
    Waiter* w = first_;
    if (!w) {
      --size_;
      return;
    }
    unlink(*w);
    w->settle(Waiter::Outcome::granted, wake);
  }
  wake.resume();
}

void PoolCore::hand_over(std::unique_ptr<Session> session) {
  Waiter* owner = nullptr;
  Parked wake;
  {
    std::lock_guard lock(mu_);
    Waiter* w = first_;
    if (!w) {
      session->mark_idle();
      idle_.push_back(std::move(session));
      return;
    }
    unlink(*w);
    if (!w->job || &session->context() == w->here) {
      w->session = std::move(session);
      w->settle(Waiter::Outcome::granted, wake);
    } else {
      w->job->running = true;
      w->job->signal = std::make_shared<asio::cancellation_signal>();
      // On an io_context run by several threads a forwarded cancellation must still never run
      // beside the statement's own steps: a strand, unless this thread runs the loop alone.
      const auto& ex = session->executor();
      w->job->on = runs_alone_here(ex) ? ex : asio::any_io_executor(asio::make_strand(ex));
      owner = w;
    }
  }
  if (!owner) {
    wake.resume();
    return;
  }
  // Spawned where the cancellations forwarded to it are emitted too, so the two never run at
  // once.
  auto on = owner->job->on;
  asio::post(on, [core = shared_from_this(), session = std::move(session), owner, on]() mutable {
    auto signal = owner->job->signal;
    asio::co_spawn(on, run_job(std::move(core), std::move(session), owner),
                   asio::bind_cancellation_slot(signal->slot(), asio::detached));
  });
}

asio::awaitable<void> PoolCore::run_job(std::shared_ptr<PoolCore> core,
                                        std::unique_ptr<Session> session, Waiter* owner) {
  Job& job = *owner->job;
  // Declared first, so it settles the caller last: after the session has gone back, also when
  // this frame is destroyed unfinished.
  struct Finish {
    PoolCore& core;
    Waiter& owner;
    std::optional<DbResult<Rows>> result;
    ~Finish() {
      Parked wake;
      {
        std::lock_guard lock(core.mu_);
        owner.job->running = false;
        owner.job->result = result ? std::move(*result) : std::unexpected(cancelled());
        owner.settle(Waiter::Outcome::finished, wake);
      }
      wake.resume();
    }
  } finish{*core, *owner, std::nullopt};
  Slot slot(core, std::move(session), false);
  core->note_wait(job.start);
  bool cancelled_early;
  {
    std::lock_guard lock(core->mu_);
    cancelled_early = job.cancelled != asio::cancellation_type::none;
  }
  if (cancelled_early) {
    finish.result = std::unexpected(cancelled());
  } else {
    finish.result = co_await slot.session->exec(*job.statement);
  }
}

void PoolCore::give_back(std::unique_ptr<Session> session, bool may_roll_back) {
  if (!session) return;
  if (session->usable() && Clock::now() - session->created() < options_.max_lifetime) {
    switch (session->tx_status()) {
      case TxStatus::idle:
        hand_over(std::move(session));
        return;
      case TxStatus::in_transaction:
      case TxStatus::in_error:
        // A destructor cannot await a ROLLBACK: the pool runs it, and the connection keeps
        // its slot until it is clean again.
        if (may_roll_back) {
          asio::co_spawn(ex_, roll_back(shared_from_this(), std::move(session)), asio::detached);
          return;
        }
        break;
      default:
        break;
    }
  }
  Session::discard(std::move(session));
  release_slot();
}

asio::awaitable<void> PoolCore::roll_back(std::shared_ptr<PoolCore> core,
                                          std::unique_ptr<Session> session) {
  try {
    Statement rollback{"ROLLBACK", {}, true};
    auto done = co_await within(session->exec(rollback),
                                Clock::now() + core->options_.acquire_timeout);
    if (!done || !*done)
      log::warn(log::target::db,
                "A connection given back inside a transaction could not be rolled back; it is "
                "closed instead.",
                {{"kind", "db_rollback"}});
  } catch (const std::exception&) {
  }
  core->give_back(std::move(session), false);
}

asio::awaitable<DbResult<PoolCore::Slot>> PoolCore::obtain(Clock::time_point deadline,
                                                        const asio::execution_context& here,
                                                        Job* job) {
  auto self = shared_from_this();
  Waiter waiter;
  waiter.deadline = deadline;
  waiter.here = &here;
  waiter.job = job;
  std::unique_ptr<Session> fresh;
  std::unique_ptr<Session> expired;
  bool permit = false;
  {
    std::lock_guard lock(mu_);
    // Nobody may pass a queued caller: with waiters the idle list is empty and every slot
    // taken anyway, so a newcomer queues behind them.
    if (!first_) {
      if (!idle_.empty()) {
        // The most recently used session of the caller's own loop, else the most recently
        // used of all (it then moves to the caller's loop).
        auto pick = std::find_if(idle_.rbegin(), idle_.rend(),
                                 [&](const auto& s) { return &s->context() == &here; });
        auto at = pick == idle_.rend() ? std::prev(idle_.end()) : std::prev(pick.base());
        auto s = std::move(*at);
        idle_.erase(at);
        // A stale connection is closed; its slot opens a new one for this caller.
        if (stale(*s, Clock::now())) {
          expired = std::move(s);
          permit = true;
        } else {
          fresh = std::move(s);
        }
      } else if (size_ < std::max<std::size_t>(options_.max_connections, 1)) {
        ++size_;
        permit = true;
      }
    }
    if (!fresh && !permit) enqueue(waiter);
  }
  expired.reset();
  if (fresh) co_return Slot(self, std::move(fresh), true);
  if (permit) co_return Slot(self, nullptr, false);

  // Whatever way this coroutine ends (an exception from a cancelled caller included), the
  // waiter leaves the queue, and a connection or slot handed to it goes back to the pool.
  struct Settle {
    PoolCore* core;
    Waiter* waiter;
    bool done = false;
    ~Settle() {
      if (done) return;
      std::unique_ptr<Session> session;
      bool granted;
      {
        std::lock_guard lock(core->mu_);
        if (waiter->queued) core->unlink(*waiter);
        granted = waiter->outcome == Waiter::Outcome::granted;
        session = std::move(waiter->session);
      }
      if (session) {
        core->give_back(std::move(session));
      } else if (granted) {
        core->release_slot();
      }
    }
  } settle{this, &waiter};

  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(Suspend{this, &waiter},
                                                                         asio::use_awaitable);

  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    co_return std::unexpected(cancelled());  // `settle` returns what may have been handed over
  std::optional<Slot> slot;
  bool was_timed_out = false;
  {
    std::lock_guard lock(mu_);
    if (waiter.outcome == Waiter::Outcome::granted) {
      slot.emplace(self, std::move(waiter.session), false);
      settle.done = true;
    } else if (waiter.outcome == Waiter::Outcome::finished) {
      slot.emplace(nullptr, nullptr, false);
      settle.done = true;
    } else {
      was_timed_out = waiter.outcome == Waiter::Outcome::timed_out;
    }
  }
  if (slot) co_return std::move(*slot);
  co_return std::unexpected(was_timed_out ? timed_out() : cancelled());
}

asio::awaitable<DbResult<std::unique_ptr<Session>>> PoolCore::open_new(
    Clock::time_point deadline) {
  // The pause starts at 10 ms and doubles, never above a fifth of the time that was left at
  // the first attempt.
  auto cap = std::max<Clock::duration>((deadline - Clock::now()) / 5, 1ms);
  Clock::duration pause = std::min<Clock::duration>(10ms, cap);
  // Opened on the caller's loop, where it is first used.
  const auto here = co_await asio::this_coro::executor;
  for (;;) {
    auto opened = co_await Session::open(spec_, here, deadline);
    if (opened) {
      Statement hook{options_.after_connect, {}, true};
      checks_->fetch_add(1, std::memory_order_relaxed);
      auto done = co_await within((*opened)->exec(hook), deadline);
      (*opened)->count_round_trips(round_trips_);
      if (done && *done) co_return std::move(*opened);
      log::error(connect_target, "error returned from after_connect",
                 {{"kind", "after_connect"},
                  {"sqlstate", std::string(done ? done->error().sqlstate_or_none() : "none")}});
      Session::discard(std::move(*opened));
    } else {
      const auto& failure = opened.error();
      if (failure.message == statement_cancelled) co_return std::unexpected(failure);
      if (Clock::now() >= deadline) co_return std::unexpected(timed_out());
      if (!retryable(failure)) co_return std::unexpected(failure);
    }
    if (Clock::now() + pause >= deadline) co_return std::unexpected(timed_out());
    asio::steady_timer timer(here, pause);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(cancelled());
    pause = std::min<Clock::duration>(pause * 2, cap);
  }
}

asio::awaitable<DbResult<Connection>> PoolCore::acquire() {
  auto start = Clock::now();
  const auto here = co_await asio::this_coro::executor;
  const auto& context = asio::query(here, asio::execution::context);
  BV_CO_TRY(auto slot, co_await obtain(start + options_.acquire_timeout, context));
  co_return co_await ready(std::move(slot), start, here);
}

asio::awaitable<DbResult<Rows>> PoolCore::run(Statement statement) {
  auto start = Clock::now();
  const auto here = co_await asio::this_coro::executor;
  const auto& context = asio::query(here, asio::execution::context);
  Job job{&statement, start};
  BV_CO_TRY(auto slot, co_await obtain(start + options_.acquire_timeout, context, &job));
  if (job.result) co_return std::move(*job.result);
  BV_CO_TRY(auto conn, co_await ready(std::move(slot), start, here));
  co_return co_await conn.run(std::move(statement));
}

void PoolCore::note_wait(Clock::time_point start) const {
  auto elapsed = Clock::now() - start;
  if (elapsed > options_.slow_acquire_threshold)
    log::warn(acquire_target, "acquired connection, but time to acquire exceeded slow threshold",
              {{"kind", "slow_acquire"},
               {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
               {"threshold_ms", options_.slow_acquire_threshold.count()}});
}

asio::awaitable<DbResult<Connection>> PoolCore::ready(Slot slot, Clock::time_point start,
                                                      const asio::any_io_executor& here) {
  auto deadline = start + options_.acquire_timeout;
  if (slot.session && !slot.session->move_to(here)) Session::discard(std::move(slot.session));
  if (slot.session && slot.from_idle && options_.test_before_acquire) {
    // The check before hand-out: a recently used session whose socket stayed quiet passes;
    // one that heard from the server while idle, or sat idle for a while, must answer a round
    // trip.
    bool alive = slot.session->usable();
    if (alive && (!slot.session->quiet() ||
                  Clock::now() - slot.session->idle_since() >= round_trip_check_after)) {
      checks_->fetch_add(1, std::memory_order_relaxed);
      auto answered = co_await within(slot.session->ping(), deadline);
      alive = answered && *answered;
    }
    if (!alive) Session::discard(std::move(slot.session));
  }
  if (!slot.session) {
    BV_CO_TRY(auto fresh, co_await open_new(deadline));
    slot.session = std::move(fresh);
  }
  note_wait(start);
  co_return std::move(slot).into_connection();
}

}  // namespace detail

namespace {
Error no_pool() { return Error::client("no database pool is held here"); }
}  // namespace

asio::awaitable<DbResult<Connection>> Pool::acquire() {
  auto core = core_;
  if (!core) co_return std::unexpected(no_pool());
  co_return co_await core->acquire();
}

asio::awaitable<DbResult<Rows>> Pool::run(Statement statement) {
  auto core = core_;
  if (!core) co_return std::unexpected(no_pool());
  co_return co_await core->run(std::move(statement));
}

asio::awaitable<DbResult<BatchResult>> Pool::run_batch(std::vector<Statement> statements) {
  auto core = core_;
  if (!core) co_return std::unexpected(no_pool());
  BV_CO_TRY(auto conn, co_await core->acquire());
  co_return co_await conn.run_batch(std::move(statements));
}

asio::awaitable<DbResult<BatchResult>> Pool::run_reads(std::vector<Statement> statements) {
  auto core = core_;
  if (!core) co_return std::unexpected(no_pool());
  BV_CO_TRY(auto conn, co_await core->acquire());
  co_return co_await conn.run_reads(std::move(statements));
}

asio::awaitable<DbResult<Transaction>> Pool::begin() {
  auto core = core_;
  if (!core) co_return std::unexpected(no_pool());
  BV_CO_TRY(auto conn, co_await core->acquire());
  co_return co_await Transaction::begin(std::move(conn));
}

asio::awaitable<DbResult<Transaction>> Pool::begin_org(model::Uuid org_id) {
  auto core = core_;
  if (!core) co_return std::unexpected(no_pool());
  BV_CO_TRY(auto conn, co_await core->acquire());
  co_return co_await Transaction::begin_org(std::move(conn), org_id);
}

PoolStatus Pool::status() const { return core_ ? core_->status() : PoolStatus{}; }

asio::awaitable<DbResult<Pool>> connect(std::string url, PoolOptions options) {
  BV_CO_TRY(auto spec, detail::parse_spec(url));
  auto ex = co_await asio::this_coro::executor;
  auto core = std::make_shared<detail::PoolCore>(std::move(spec), std::move(options), ex);
  core->start_reaper();
  BV_CO_TRY(auto first, co_await core->acquire());
  first.release();
  co_return Pool(std::move(core));
}

}  // namespace brevant_vops::db
