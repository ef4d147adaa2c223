#include "db/store_gate.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brevant_vops::db {

// `granted` is written under the gate's mutex; the timer only wakes the waiter, which then
// reads `granted` under the same mutex, so a grant racing the time-out is never lost. The
// waiter checks `granted` and starts its wait in one step on its strand, and the grant's wake-up
// runs on that strand too, so a wake-up can never slip in before the wait has started.
struct StoreGate::Waiter {
  explicit Waiter(const boost::asio::any_io_executor& ex)
      : strand(boost::asio::make_strand(ex)), timer(ex) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer timer;
  bool granted = false;
};

void StoreGate::Permit::release() {
  if (auto gate = std::move(gate_)) gate->leave();
}

boost::asio::awaitable<std::optional<StoreGate::Permit>> StoreGate::enter(
    std::chrono::milliseconds wait) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex);
  {
    std::lock_guard lock(mu_);
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      co_return Permit(shared_from_this());
    }
    waiter->timer.expires_after(wait);
    waiters_.push_back(waiter);
  }
  co_await boost::asio::post(waiter->strand, boost::asio::use_awaitable);
  bool granted = false;
  {
    std::lock_guard lock(mu_);
    granted = waiter->granted;
  }
  if (!granted) {
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  std::lock_guard lock(mu_);
  if (waiter->granted) co_return Permit(shared_from_this());
  std::erase(waiters_, waiter);
  co_return std::nullopt;
}

void StoreGate::leave() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  boost::asio::post(next->strand, [next] { next->timer.cancel(); });
}

std::size_t StoreGate::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace brevant_vops::db
