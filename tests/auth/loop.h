#pragma once
// Runs the service's coroutines to completion from a test. One event loop, with its own thread,
// serves the whole test program, so that HTTP clients may keep their connections between calls.
#include <boost/asio/awaitable.hpp>

#include "support/async.h"

namespace brevant_vops::auth::testing {

inline brevant_vops::testing::IoThreads& loop() {
  static brevant_vops::testing::IoThreads threads(1);
  return threads;
}

template <class T>
T run(boost::asio::awaitable<T> op) {
  return loop().run(std::move(op));
}

}  // namespace brevant_vops::auth::testing
