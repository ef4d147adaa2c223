// The outbound client under the member route's load, without the route: N coroutines on T
// event-loop threads each send GETs to one URL back to back for S seconds, as wrk -cN would.
// Set beside wrk's figures for the same URL, it shows what the client itself adds to a round
// trip, and whether it opens connections once the first N are made.
//
//   client_bench URL [N=64] [T=4] [S=10] [HEADER=VALUE ...]
//
// Prints calls/s, the latency p50 and p99 of the measured part (after a one-second warm-up) and
// the process's CPU per call.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/client.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
namespace http = brevant_vops::http;

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: client_bench URL [N=64] [T=4] [S=10] [HEADER=VALUE ...]\n");
    return 2;
  }
  const std::string url = argv[1];
  const int tasks = argc > 2 ? std::atoi(argv[2]) : 64;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 4;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;
  http::Headers headers;
  for (int i = 5; i < argc; ++i) {
    std::string pair = argv[i];
    auto eq = pair.find('=');
    if (eq != std::string::npos) headers.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
  }

  // Declared first so it outlives the client's kept connections, which live on it.
  asio::io_context io(threads);
  auto client = http::Client::create({.timeout = std::chrono::seconds(10), .user_agent = ""});
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }
  const auto start = Clock::now();
  const auto measured_from = start + std::chrono::seconds(1);
  const auto end = measured_from + std::chrono::seconds(seconds);
  std::mutex mutex;
  std::vector<double> latencies;  // ms, measured part only
  std::atomic<long> failed{0};
  double cpu_at_start = 0;
  std::once_flag cpu_mark;

  for (int t = 0; t < tasks; ++t) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::vector<double> mine;
          while (true) {
            auto sent = Clock::now();
            if (sent >= end) break;
            if (sent >= measured_from) std::call_once(cpu_mark, [&] { cpu_at_start = cpu_seconds(); });
            http::Request request;
            request.url = url;
            request.headers = headers;
            auto reply = co_await (*client)->send(std::move(request));
            auto done = Clock::now();
            if (!reply || reply->status != 200) ++failed;
            if (sent >= measured_from)
              mine.push_back(std::chrono::duration<double, std::milli>(done - sent).count());
          }
          std::lock_guard lock(mutex);
          latencies.insert(latencies.end(), mine.begin(), mine.end());
        },
        asio::detached);
  }
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  const double cpu = cpu_seconds() - cpu_at_start;

  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
  };
  std::printf("client, %d tasks on %d threads: %.0f calls/s, p50 %.3f ms, p99 %.3f ms, %.1f us CPU/call, %ld failed\n",
              tasks, threads, latencies.size() / static_cast<double>(seconds), at(0.5), at(0.99),
              latencies.empty() ? 0.0 : cpu / latencies.size() * 1e6, failed.load());
  return 0;
}
