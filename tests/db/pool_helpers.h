#pragma once
// Helpers shared by the pool's tests: small pool settings, a pause, a poll until a condition
// holds, and the largest pool size seen by tasks running at once.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/pool.h"

namespace brevant_vops::testing {

// At most `max` connections, and a waiter gives up after five seconds.
inline db::PoolOptions small_pool(std::size_t max) {
  db::PoolOptions o;
  o.max_connections = max;
  o.acquire_timeout = std::chrono::seconds(5);
  return o;
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Polls `done` (a coroutine yielding bool) until it holds; the bound only keeps a broken build
// from hanging.
template <class F>
boost::asio::awaitable<bool> eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (co_await done()) co_return true;
    co_await sleep_for(std::chrono::milliseconds(10));
  }
  co_return false;
}

// True when no statement `SELECT pg_sleep(60), '<probe>'…` runs on the server any more: a
// cancelled one is gone from there, not only from its caller.
inline boost::asio::awaitable<bool> sleep_probe_gone(db::Pool& pool, std::string probe) {
  auto n = co_await pool.query_one(
      "SELECT count(*) AS n FROM pg_stat_activity WHERE state = 'active' AND query LIKE $1",
      "SELECT pg_sleep(60), '" + probe + "'%");
  co_return n && n->get<std::int64_t>("n") == 0;
}

// Raises `most` to `size` when it is larger, from any thread.
inline void note_peak(std::atomic<std::size_t>& most, std::size_t size) {
  for (auto m = most.load(); size > m && !most.compare_exchange_weak(m, size);) {
  }
}

}  // namespace brevant_vops::testing
