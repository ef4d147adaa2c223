// The process entry: one multi-thread io_context, the logger, the command line, then the one
// job the command names. Every failure comes back here as one value.
#include <cstdio>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "log/log.h"
#include "main/cli.h"
#include "main/failure.h"
#include "main/jobs.h"
#include "web/server.h"

namespace asio = boost::asio;
using namespace brevant_vops;

namespace {

asio::awaitable<cli::Outcome> routine(cli::Cli parsed) {
  if (parsed.command == cli::Command::identity_public_jwk) co_return cli::print_public_jwk();
  if (!parsed.database_url)
    co_return std::unexpected(cli::Failure::message("DATABASE_URL is required; see README.md"));
  if (parsed.command == cli::Command::migrate) co_return co_await cli::migrate(parsed);
  co_return co_await cli::serve(parsed);
}

void report(const cli::Failure& failure) {
  std::string line = "Error: " + failure.report() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(static_cast<int>(threads));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }

  log::init();
  auto parsed = cli::Cli::parse(argc, argv);
  if (!parsed) return parsed.error();

  std::promise<cli::Outcome> done;
  auto outcome = done.get_future();
  asio::co_spawn(*io, routine(std::move(*parsed)),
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

  // The start-up routine and everything it spawns run on the workers; this thread only waits.
  auto guard = asio::make_work_guard(*io);
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&io] { io->run(); });
  cli::Outcome result = outcome.get();

  // Ending the runtime ends every background task still running.
  guard.reset();
  io->stop();
  for (auto& worker : workers) worker.join();
  web::release_sigint();
  io.reset();

  if (!result) {
    report(result.error());
    return 1;
  }
  return 0;
}
