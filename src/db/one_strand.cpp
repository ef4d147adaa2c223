/*
 * Records per thread the one context that thread runs alone, so `one_strand` can skip the strand
 * there.
 */
#include "db/one_strand.h"

namespace brevant_vops::db {

namespace {
thread_local const boost::asio::execution_context* sole_context = nullptr;
}  // namespace

void run_alone(const boost::asio::execution_context* context) { sole_context = context; }

bool runs_alone_here(const boost::asio::any_io_executor& ex) {
  // With nothing declared or an empty executor the answer is false, so callers use the strand.
  if (!sole_context || !ex) return false;
  return &boost::asio::query(ex, boost::asio::execution::context) == sole_context;
}

}  // namespace brevant_vops::db
