#pragma once
// A deadline for one database operation. When the time comes first the operation is
// cancelled: a running statement is cancelled on the server, its connection is discarded
// (a transaction that held it can only be dropped), and the result is `deadline_reached`.
#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/error.h"
#include "db/one_strand.h"

namespace brevant_vops::db {

template <class T>
boost::asio::awaitable<DbResult<T>> with_deadline(boost::asio::awaitable<DbResult<T>> op,
                                                  std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  // The timer loses nearly always; awaited as a tuple, its cancellation is a value rather than
  // an exception thrown and unwound on every operation that finishes in time.
  auto race = [&] {
    return std::move(op) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  };
  auto first = co_await one_strand(std::move(race));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  // The timer itself cancelled: the caller was, and sees it as before, as the exception.
  if (auto [ec] = std::get<1>(first); ec) throw boost::system::system_error(ec);
  co_return std::unexpected(Error::client(std::string(deadline_reached)));
}

}  // namespace brevant_vops::db
