#pragma once
// Asio's awaitable operators (`a || b`) spawn each branch on the awaiting coroutine's
// executor. On a multi-thread io_context the two branches then run on two threads, and the
// branch that finishes first emits cancellation into the other's slot while that branch may
// be installing a handler in the same slot: a data race inside Asio. Awaiting the whole
// expression on a strand of its own makes every branch, and every cancellation between
// them, run one at a time. Cancellation from the caller still reaches it: co_spawn forwards
// it through the strand.
//
// An event loop run by one thread alone (web::EventLoops) cannot race that way, and there the
// expression is awaited directly: the strand and the spawned coroutine would cost more than
// the statement they guard.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brevant_vops::db {

// Declares that the calling thread is the only one running `context`, for the rest of the
// thread's life (or until called again; nullptr withdraws it).
void run_alone(const boost::asio::execution_context* context);

// True when `ex` dispatches onto the context the calling thread runs alone.
bool runs_alone_here(const boost::asio::any_io_executor& ex);

// `make` returns the awaitable to run (typically an `||` expression); it is called on the
// strand, and whatever it captures by reference must outlive the await, as it does when the
// caller's own locals are captured.
template <class Make>
auto one_strand(Make make) -> decltype(make()) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (runs_alone_here(ex)) co_return co_await make();
  co_return co_await boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(make),
                                           boost::asio::use_awaitable);
}

}  // namespace brevant_vops::db
