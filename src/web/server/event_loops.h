#pragma once
// The service's threads: one io_context per thread, each run by that thread alone. A
// connection lives on one loop for its whole life, so what it does (its reads, its statements,
// its timers) completes on the thread that waits for it, with no strand, no shared scheduler
// lock and no wake-up of another thread. Objects shared between loops (the pool, the outbound
// client, the engine) stay safe from any thread, as they are on a multi-thread io_context.
//
//   web::EventLoops loops(std::thread::hardware_concurrency());
//   asio::co_spawn(loops.first(), start(), token);   // start-up work runs on the first loop
//   loops.start();                                    // one thread per loop from here on
//   …
//   loops.stop();                                     // ends every loop and joins its thread
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace brevant_vops::web {

class EventLoops {
 public:
  // At least one loop. Throws what io_context throws when one cannot be created.
  explicit EventLoops(std::size_t count);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  boost::asio::any_io_executor first() const;
  // The loops in turn, from any thread: where each accepted connection goes.
  boost::asio::any_io_executor next();
  boost::asio::io_context& loop(std::size_t index) { return loops_[index]->io; }

  // One thread per loop; each runs until stop(), even when it has nothing to do.
  void start();
  // Ends every loop (work still queued is dropped) and joins the threads. Idempotent.
  void stop();

 private:
  // Work queued on one loop may own objects of another (a pooled session moved to the loop of
  // its last holder, a timer of the pool): every loop is shut down, its pending work destroyed,
  // before any loop is destroyed.
  struct Loop {
    struct Context : boost::asio::io_context {
      Context() : io_context(1) {}
      using io_context::shutdown;
    };
    Loop() : guard(io.get_executor()) {}
    Context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace brevant_vops::web
