#pragma once
// Runs one coroutine to completion on a fresh io_context with `threads` threads, for tests.
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

// In a coroutine test body: binds `name` to a result and ends the body when it holds no value,
// as ASSERT_TRUE ends a plain test (gtest's ASSERT_* cannot co_return).
#define CO_ASSERT_OK(name, ...) \
  auto name = (__VA_ARGS__);    \
  EXPECT_TRUE(name);            \
  if (!name) co_return

namespace brevant_vops::testing {

template <class T>
T run_sync(boost::asio::awaitable<T> work, int threads = 1) {
  boost::asio::io_context io(threads);
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    if (e) {
      failure = e;
    } else {
      out.emplace(std::move(value));
    }
  });
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void run_sync(boost::asio::awaitable<void> work, int threads = 1) {
  boost::asio::io_context io(threads);
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) { failure = e; });
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace brevant_vops::testing

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

namespace brevant_vops::testing {

// An io_context with its own threads for the life of a test fixture; objects that keep
// sockets between calls (clients, pools) must live on one such context.
class IoThreads {
 public:
  explicit IoThreads(int threads = 2) : io_(threads), guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace brevant_vops::testing
