// The process entry: one event loop per processor it may run on, the logger, the command line,
// then the one job the command names. Every failure comes back here as one value.
#include <sched.h>

#include <cstdio>
#include <exception>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "log/log.h"
#include "main/cli.h"
#include "main/failure.h"
#include "main/jobs.h"
#include "web/server/event_loops.h"
#include "web/server/server.h"

namespace asio = boost::asio;
using namespace brevant_vops;

namespace {

asio::awaitable<cli::Outcome> routine(cli::Cli parsed, web::EventLoops& loops) {
  if (parsed.command == cli::Command::identity_public_jwk) co_return cli::print_public_jwk();
  if (!parsed.database_url)
    co_return std::unexpected(cli::Failure::message("DATABASE_URL is required; see README.md"));
  if (parsed.command == cli::Command::migrate) co_return co_await cli::migrate(parsed);
  co_return co_await cli::serve(parsed, loops);
}

void report(const cli::Failure& failure) {
  std::string line = "Error: " + failure.report() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // One event loop per processor the process may run on: under an affinity mask (taskset, a
  // container's cpuset) the machine's count would put several loops on each processor.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  if (cpu_set_t allowed; sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    threads = std::max(1, CPU_COUNT(&allowed));
  std::optional<web::EventLoops> loops;
  try {
    loops.emplace(threads);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }

  log::init();
  auto parsed = cli::Cli::parse(argc, argv);
  if (!parsed) return parsed.error();

  std::promise<cli::Outcome> done;
  auto outcome = done.get_future();
  asio::co_spawn(loops->first(), routine(std::move(*parsed), *loops),
                 [&done](std::exception_ptr failure, cli::Outcome result) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       result = std::unexpected(cli::Failure::message(e.what()));
                     } catch (...) {
                       result = std::unexpected(cli::Failure::message("unknown failure"));
                     }
                   }
                   done.set_value(std::move(result));
                 });

  // The start-up routine and everything it spawns run on the loops; this thread only waits.
  loops->start();
  cli::Outcome result = outcome.get();

  // Ending the runtime ends every background task still running.
  loops->stop();
  web::release_sigint();
  loops.reset();

  if (!result) {
    report(result.error());
    return 1;
  }
  return 0;
}
