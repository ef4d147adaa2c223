// vops-supervisor: one organisation's supervisor. Prints "listening <port>" on standard output
// once it accepts connections on 127.0.0.1, then serves until SIGTERM or SIGINT, which stop
// every vop process with it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "log/log.h"
#include "settings.h"
#include "supervisor.h"
#include "web/server/server.h"

using namespace brevant_vops;

int main() {
  signal(SIGPIPE, SIG_IGN);
  log::init();
  auto settings = supervisor::Settings::from_env();
  if (!settings) {
    std::cerr << "vops-supervisor: " << settings.error() << "\n";
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(settings->state, ec);
  std::filesystem::permissions(settings->state, std::filesystem::perms::owner_all, ec);
  // Stages of an earlier run of this supervisor are unknown to this one.
  std::filesystem::remove_all(settings->state / "stages", ec);
  std::filesystem::create_directories(settings->state / "stages", ec);

  boost::asio::io_context io(settings->threads);
  auto server = web::Server::bind(io.get_executor(), settings->port);
  if (!server) {
    std::cerr << "vops-supervisor: " << server.error() << "\n";
    return 1;
  }
  const int threads = settings->threads;
  auto sup = std::make_shared<supervisor::Supervisor>(io.get_executor(), std::move(*settings));
  boost::asio::co_spawn(
      io, (*server)->serve([sup](web::Request r) { return sup->handle(std::move(r)); }),
      boost::asio::detached);
  boost::asio::co_spawn(io, sup->sweep(), boost::asio::detached);

  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) {
    sup->stop_all();
    io.stop();
  });

  // For tests: a supervisor started through the driver is detached from the test, so it ends
  // with the process named here instead.
  boost::asio::steady_timer watchdog(io);
  std::function<void()> watch;
  if (const char* pid = std::getenv("VOPS_SUPERVISOR_EXIT_WITH_PID"); pid && std::atoi(pid) > 0) {
    const pid_t owner = std::atoi(pid);
    watch = [&, owner] {
      watchdog.expires_after(std::chrono::milliseconds(500));
      watchdog.async_wait([&, owner](const boost::system::error_code& ec) {
        if (ec) return;
        if (::kill(owner, 0) != 0 && errno == ESRCH) {
          sup->stop_all();
          io.stop();
          return;
        }
        watch();
      });
    };
    watch();
  }

  std::cout << "listening " << (*server)->local_port() << std::endl;
  // Nobody reads standard output after that line (the driver has gone); writing into a closed
  // pipe must not end the supervisor.
  int devnull = open("/dev/null", O_WRONLY);
  if (devnull >= 0) {
    dup2(devnull, STDOUT_FILENO);
    close(devnull);
  }
  log::info("brevant_vops::supervisor", "Supervisor listening", {{"port", (*server)->local_port()}});

  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  sup->stop_all();
  return 0;
}
