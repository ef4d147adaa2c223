/*
 * Runs a fixed set of single-threaded io_contexts and hands out their executors round-robin. Each
 * loop is kept alive by a work guard until stop. On destruction every loop is stopped, its thread
 * joined, and then every loop is shut down before any is freed.
 */
#include "web/server/event_loops.h"

#include <algorithm>

#include "db/one_strand.h"

namespace brevant_vops::web {

EventLoops::EventLoops(std::size_t count) {
  // A count of zero still yields one loop, so next() never takes a modulo by zero.
  count = std::max<std::size_t>(count, 1);
  loops_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
}

EventLoops::~EventLoops() {
  stop();
  // stop has already joined every thread, so shutdown destroys pending work while no loop is
  // running.
  for (auto& loop : loops_) loop->io.shutdown();
}

boost::asio::any_io_executor EventLoops::first() const { return loops_.front()->io.get_executor(); }

boost::asio::any_io_executor EventLoops::next() {
  // Relaxed order is enough because the counter only spreads connections: with 4 loops, the fifth
  // call goes to loop 0.
  auto at = turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[at]->io.get_executor();
}

void EventLoops::start() {
  if (!threads_.empty()) return;
  threads_.reserve(loops_.size());
  for (auto& loop : loops_) {
    threads_.emplace_back([io = &loop->io] {
      db::run_alone(io);
      io->run();
      db::run_alone(nullptr);
    });
  }
}

void EventLoops::stop() {
  for (auto& loop : loops_) {
    loop->guard.reset();
    loop->io.stop();
  }
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
}

}  // namespace brevant_vops::web
