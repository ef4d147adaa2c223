// The pool's cost over bare libpq: the same number of `SELECT 1` round trips over M
// connections, done three ways:
//   - bare libpq, blocking: M threads, each owning one connection;
//   - bare libpq, non-blocking: T threads, each driving its share of the M connections with a
//     plain poll() loop (the same threading as the pool, without pool or Asio);
//   - the pool: N coroutines spread over T event loops (one thread each, as the service runs),
//     each statement taking a pooled connection (at most M) and giving it back.
//
//   pool_bench URL [N=64] [M=20] [T=4] [QUERIES=50000]
// NO_PING=1 turns the check before hand-out off, to show its share; ONLY=pool runs the pool
// alone (for a profile of it).
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libpq-fe.h>

#include "db/pool.h"
#include "web/server/event_loops.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using brevant_vops::db::Pool;
using brevant_vops::db::PoolOptions;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The tasks are spread over T event loops of one thread each, as the service spreads its
// connections; SHARED=1 runs them on one io_context served by T threads instead.
double through_pool(const std::string& url, int tasks, int connections, int threads,
                    long queries) {
  const bool shared = std::getenv("SHARED") != nullptr;
  std::optional<brevant_vops::web::EventLoops> loops;
  std::optional<asio::io_context> io;
  if (shared) {
    io.emplace(threads);
  } else {
    loops.emplace(static_cast<std::size_t>(threads));
  }
  auto first = shared ? asio::any_io_executor(io->get_executor()) : loops->first();
  auto place = [&]() { return shared ? first : loops->next(); };

  std::atomic<long> left{queries};
  std::atomic<long> failed{0};
  std::promise<double> elapsed;
  asio::co_spawn(
      first,
      [&]() -> asio::awaitable<void> {
        PoolOptions options;
        options.max_connections = static_cast<std::size_t>(connections);
        if (std::getenv("NO_PING")) options.test_before_acquire = false;
        auto pool = co_await brevant_vops::db::connect(url, options);
        if (!pool) {
          std::fprintf(stderr, "connect: %s\n", pool.error().message.c_str());
          std::exit(1);
        }
        // Warm up every connection first, so both sides measure round trips, not connects.
        {
          std::vector<brevant_vops::db::Connection> warm;
          for (int i = 0; i < connections; ++i) {
            auto c = co_await pool->acquire();
            if (c) warm.push_back(std::move(*c));
          }
        }
        auto start = Clock::now();
        std::atomic<int> running{tasks};
        asio::steady_timer done(first, Clock::time_point::max());
        for (int t = 0; t < tasks; ++t) {
          asio::co_spawn(
              place(),
              [&]() -> asio::awaitable<void> {
                while (left.fetch_sub(1) > 0) {
                  auto r = co_await pool->query("SELECT 1");
                  if (!r) ++failed;
                }
                if (--running == 0) asio::post(first, [&] { done.cancel(); });
              },
              asio::detached);
        }
        co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
        elapsed.set_value(seconds_since(start));
      },
      asio::detached);
  auto result = elapsed.get_future();
  std::vector<std::thread> workers;
  if (shared) {
    for (int i = 0; i < threads; ++i) workers.emplace_back([&] { io->run(); });
  } else {
    loops->start();
  }
  double seconds = result.get();
  if (shared) {
    io->stop();
    for (auto& w : workers) w.join();
  } else {
    loops->stop();
  }
  if (failed) std::fprintf(stderr, "pool: %ld queries failed\n", failed.load());
  return static_cast<double>(queries) / seconds;
}

double bare_libpq(const std::string& url, int connections, long queries) {
  std::vector<PGconn*> conns;
  for (int i = 0; i < connections; ++i) {
    PGconn* c = PQconnectdb(url.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      std::fprintf(stderr, "libpq: %s", PQerrorMessage(c));
      std::exit(1);
    }
    conns.push_back(c);
  }
  std::atomic<long> left{queries};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto* c : conns) {
    threads.emplace_back([c, &left] {
      while (left.fetch_sub(1) > 0) {
        PGresult* r = PQexecParams(c, "SELECT 1", 0, nullptr, nullptr, nullptr, nullptr, 1);
        PQclear(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  double elapsed = seconds_since(start);
  for (auto* c : conns) PQfinish(c);
  return static_cast<double>(queries) / elapsed;
}

double bare_nonblocking(const std::string& url, int connections, int threads, long queries) {
  std::vector<PGconn*> conns;
  for (int i = 0; i < connections; ++i) {
    PGconn* c = PQconnectdb(url.c_str());
    if (PQstatus(c) != CONNECTION_OK) std::exit(1);
    PQsetnonblocking(c, 1);
    conns.push_back(c);
  }
  std::atomic<long> left{queries};
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<PGconn*> mine;
      for (int i = t; i < connections; i += threads) mine.push_back(conns[i]);
      std::vector<bool> busy(mine.size(), false);
      std::size_t active = 0;
      auto send = [&](std::size_t i) {
        if (left.fetch_sub(1) <= 0) return;
        PQsendQueryParams(mine[i], "SELECT 1", 0, nullptr, nullptr, nullptr, nullptr, 1);
        while (PQflush(mine[i]) == 1) {
        }
        busy[i] = true;
        ++active;
      };
      for (std::size_t i = 0; i < mine.size(); ++i) send(i);
      std::vector<pollfd> fds(mine.size());
      while (active > 0) {
        for (std::size_t i = 0; i < mine.size(); ++i)
          fds[i] = pollfd{PQsocket(mine[i]), static_cast<short>(busy[i] ? POLLIN : 0), 0};
        ::poll(fds.data(), fds.size(), -1);
        for (std::size_t i = 0; i < mine.size(); ++i) {
          if (!busy[i] || !(fds[i].revents & POLLIN)) continue;
          PQconsumeInput(mine[i]);
          while (!PQisBusy(mine[i])) {
            PGresult* r = PQgetResult(mine[i]);
            if (!r) {
              busy[i] = false;
              --active;
              send(i);
              break;
            }
            PQclear(r);
          }
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  double elapsed = seconds_since(start);
  for (auto* c : conns) PQfinish(c);
  return static_cast<double>(queries) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [tasks=64] [connections=20] [threads=4] [queries=50000]\n",
                 argv[0]);
    return 2;
  }
  std::string url = argv[1];
  int tasks = argc > 2 ? std::atoi(argv[2]) : 64;
  int connections = argc > 3 ? std::atoi(argv[3]) : 20;
  int threads = argc > 4 ? std::atoi(argv[4]) : 4;
  long queries = argc > 5 ? std::atol(argv[5]) : 50000;

  const char* only = std::getenv("ONLY");
  if (only && std::string(only) == "pool") {
    std::printf("pool, %d tasks on %d event-loop threads: %9.0f queries/s\n", tasks, threads,
                through_pool(url, tasks, connections, threads, queries));
    return 0;
  }
  double bare = bare_libpq(url, connections, queries);
  double polled = bare_nonblocking(url, connections, threads, queries);
  double pooled = through_pool(url, tasks, connections, threads, queries);
  std::printf("%ld queries over %d connections\n", queries, connections);
  std::printf("  bare libpq, %d blocking threads:         %9.0f queries/s\n", connections, bare);
  std::printf("  bare libpq, non-blocking on %d threads:  %9.0f queries/s\n", threads, polled);
  std::printf("  pool, %d tasks on %d event-loop threads: %9.0f queries/s\n", tasks, threads, pooled);
  std::printf("pool / bare blocking:     %.2f\n", pooled / bare);
  std::printf("pool / bare non-blocking: %.2f\n", pooled / polled);
  return 0;
}
