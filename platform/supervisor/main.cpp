// vops-supervisor: one organisation's supervisor. Prints "listening <port>" on standard output
// once it accepts connections on 127.0.0.1, then serves until SIGTERM or SIGINT, which stop
// every vop process with it.
#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "confinement.h"
#include "log/log.h"
#include "settings.h"
#include "supervisor.h"
#include "vop_area.h"
#include "web/server/event_loops.h"
#include "web/server/server.h"

using namespace brevant_vops;

int main() {
  signal(SIGPIPE, SIG_IGN);
  // A vop's answer is held whole, up to 16 MiB, several at once. glibc raises its threshold for
  // mapping a block of its own after each such block is freed, so that the next ones come from
  // the heap and stay there at their high-water mark; fixed thresholds give every large
  // buffer back to the system as soon as it is freed, and free heap pages beyond 1 MiB too.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  log::init();
  auto settings = supervisor::Settings::from_env();
  if (!settings) {
    std::cerr << "vops-supervisor: " << settings.error() << "\n";
    return 2;
  }
  // What we write is ours alone unless shared on purpose (stages, to the vop user).
  ::umask(077);
  // Vop code never runs as root: as root, the supervisor hands it to the vop user.
  if (::geteuid() == 0) {
    const passwd* user = ::getpwnam(settings->vop_user_name.c_str());
    if (!user || user->pw_uid == 0) {
      std::cerr << "vops-supervisor: running as root needs the system user " << settings->vop_user_name
                << " for vop code (scripts/deps.sh creates it; VOPS_SUPERVISOR_VOP_USER names another)\n";
      return 2;
    }
    settings->vop_user = supervisor::Settings::VopUser{user->pw_uid, user->pw_gid};
  }
  std::error_code ec;
  std::filesystem::create_directories(settings->state, ec);
  std::filesystem::permissions(settings->state, std::filesystem::perms::owner_all, ec);
  // Stages of an earlier run of this supervisor are unknown to this one: a fresh area.
  auto area = supervisor::make_vop_area(settings->state, settings->vop_user);
  if (!area) {
    std::cerr << "vops-supervisor: " << area.error() << "\n";
    return 1;
  }
  settings->vop_area = *area;

  // One event loop per thread: a visit's connection, its exchange with the vop's process and
  // the connection it borrows for that all complete on one thread, with no strand and no
  // hand-over between threads.
  web::EventLoops loops(static_cast<std::size_t>(settings->threads));
  auto server = web::Server::bind(loops, settings->port);
  if (!server) {
    supervisor::remove_vop_area(*area);
    std::cerr << "vops-supervisor: " << server.error() << "\n";
    return 1;
  }
  // Our own control port is out of vop code's reach too.
  settings->private_ports.push_back((*server)->local_port());
  if (supervisor::landlock_abi() == 0)
    log::warn("brevant_vops::supervisor",
              "This kernel has no Landlock: vop processes are confined by Deno's permissions and their user only",
              {{"kind", "confinement_unavailable"}});
  const auto first = loops.first();
  auto sup = std::make_shared<supervisor::Supervisor>(first, std::move(*settings));
  boost::asio::co_spawn(
      first, (*server)->serve([sup](web::Request r) { return sup->handle(std::move(r)); }),
      boost::asio::detached);
  boost::asio::co_spawn(first, sup->sweep(), boost::asio::detached);

  // The loops' own threads cannot join themselves: the main thread waits for the end here.
  std::promise<void> ended;
  std::once_flag ending;
  auto end = [&] {
    std::call_once(ending, [&] {
      sup->stop_all();
      ended.set_value();
    });
  };
  boost::asio::signal_set signals(first, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) end();
  });

  // For tests: a supervisor started through the driver is detached from the test, so it ends
  // with the process named here instead.
  boost::asio::steady_timer watchdog(first);
  std::function<void()> watch;
  if (const char* pid = std::getenv("VOPS_SUPERVISOR_EXIT_WITH_PID"); pid && std::atoi(pid) > 0) {
    const pid_t owner = std::atoi(pid);
    watch = [&, owner] {
      watchdog.expires_after(std::chrono::milliseconds(500));
      watchdog.async_wait([&, owner](const boost::system::error_code& ec) {
        if (ec) return;
        if (::kill(owner, 0) != 0 && errno == ESRCH) {
          end();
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
  log::info("brevant_vops::supervisor", "Supervisor listening",
            {{"port", (*server)->local_port()}, {"threads", loops.size()}});

  loops.start();
  ended.get_future().wait();
  loops.stop();
  sup->stop_all();
  supervisor::remove_vop_area(*area);
  return 0;
}
