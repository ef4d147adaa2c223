/*
 * Starts a child with posix_spawnp, wires its stdin and stdout to close-on-exec pipes and its
 * stderr to /dev/null, and wraps the parent's pipe ends in Asio descriptors. Writes go to a
 * non-blocking pipe with SIGPIPE masked for each call, and reads are buffered in `pending_` so
 * lines can be split. The end of the process is seen through a pidfd where the kernel offers one,
 * otherwise by polling every 20 ms. `try_reap` is the object's one caller of waitpid and records
 * how the process ended. The destructor kills an unreaped child and hands one that is still
 * running to a detached `reap_later` task.
 */
#include "boundary/child_process.h"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brevant_vops::boundary {

namespace asio = boost::asio;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// How often a wait looks again where the kernel offers no process descriptor.
constexpr auto poll_interval = std::chrono::milliseconds(20);

std::error_code last_error() { return {errno, std::system_category()}; }

// When the headers lack the syscall number it fails with ENOSYS; callers then treat the descriptor
// as absent and poll.
int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// write() to a pipe whose reader has gone raises SIGPIPE, whose default action would end the
// service: block it in this thread for the one call and consume the signal that call raised.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was already pending before this write belongs elsewhere, so it is left in place
  // and not consumed.
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !already_pending) {
    timespec zero{};
    // A zero timeout makes sigtimedwait take the pending signal without waiting; only EINTR
    // repeats it.
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  // The old mask and the write's errno are both restored, so the caller sees the write's own
  // error.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// Waits for a killed process that its owner no longer waits for.
asio::awaitable<void> reap_later(int pid, int pidfd) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<asio::posix::stream_descriptor> ended;
  if (pidfd >= 0) ended.emplace(executor, pidfd);
  for (;;) {
    int status = 0;
    // The task stops once the child is reaped, or when waitpid fails with anything but EINTR, for
    // example ECHILD.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) co_return;
    if (ended) {
      auto [ec] = co_await ended->async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
      // A failed pidfd wait falls back to polling instead of abandoning the child.
      if (ec) ended.reset();
    } else {
      asio::steady_timer timer(executor, poll_interval);
      auto [ec] = co_await timer.async_wait(use_tuple);
      // A failed timer wait, for example during shutdown, gives up.
      if (ec) co_return;
    }
  }
}

// Holds the spawn objects so that every return path from `spawn` destroys them.
class SpawnParts {
 public:
  SpawnParts() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnParts() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

void close_all(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, std::error_code> ChildProcess::spawn(
    asio::any_io_executor executor, const std::string& program,
    const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  // Close-on-exec keeps these ends out of any other child the service starts.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(last_error());
  if (::pipe2(out, O_CLOEXEC) != 0) {
    auto error = last_error();
    close_all({in[0], in[1]});
    return std::unexpected(error);
  }

  SpawnParts parts;
  // dup2 clears close-on-exec on the child's copies; everything else the service holds open
  // (sockets, database connections, other children's pipes) is closed in the child.
  posix_spawn_file_actions_adddup2(&parts.actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&parts.actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&parts.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Every descriptor from 3 up is closed in the child, leaving only the three standard streams.
  posix_spawn_file_actions_addclosefrom_np(&parts.actions, STDERR_FILENO + 1);
  // The child starts with an empty signal mask and SIGPIPE at its default action, whatever the
  // service's own handling of SIGPIPE is.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&parts.attributes, &none);
  posix_spawnattr_setsigdefault(&parts.attributes, &defaults);
  posix_spawnattr_setflags(&parts.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers borrow `program`, `args` and `env`, which outlive the posix_spawnp call;
  // `argv[0]` is the program name.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Only `env` is passed, so the child inherits none of the service's environment.
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &parts.actions, &parts.attributes,
                                argv.data(), envp.data());
  // The parent closes the child's ends in every case. If it kept the write end of stdout open,
  // reading it would never reach the end of output.
  close_all({in[0], out[1]});
  if (rc != 0) {
    close_all({in[1], out[0]});
    // posix_spawnp returns its error number instead of setting errno.
    return std::unexpected(std::error_code(rc, std::system_category()));
  }
  // A failed pidfd_open gives -1, which is accepted: the waits then poll.
  const int pidfd = open_pidfd(pid);
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<ChildProcess>(new ChildProcess(executor, pid, pidfd, in[1], out[0]));
}

ChildProcess::ChildProcess(asio::any_io_executor executor, int pid, int pidfd, int in_fd,
                           int out_fd)
    : executor_(executor), pid_(pid), out_(executor, out_fd) {
  if (pidfd >= 0) pidfd_.emplace(executor, pidfd);
  in_.emplace(executor, in_fd);
}

ChildProcess::~ChildProcess() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  // A child that has already ended is reaped here, and no task is needed.
  if (try_reap()) return;
  // The kernel has not finished it yet: a detached task reaps it once it has.
  const int pidfd = pidfd_ ? pidfd_->release() : -1;
  asio::co_spawn(executor_, reap_later(pid_, pidfd), asio::detached);
}

bool ChildProcess::try_reap() {
  if (reaped_) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // A result of 0 means the child still runs. Any other failure than EINTR still marks it reaped,
  // so the object never waits on it again.
  if (r == 0 || (r < 0 && errno == EINTR)) return false;
  reaped_ = true;
  if (r < 0) {
    wait_error_ = last_error();
  } else if (WIFEXITED(status)) {
    status_ = ExitStatus{true, WEXITSTATUS(status)};
  } else {
    // The code is the signal number when a signal ended the process, and 0 when it neither exited
    // nor was signalled.
    status_ = ExitStatus{false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
  }
  return true;
}

asio::awaitable<bool> ChildProcess::write_and_close(std::string_view bytes) {
  // Standard input is closed after the first call, so any later call returns false.
  if (!in_) co_return false;
  const int fd = in_->native_handle();
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Partial writes resume at `done`. For example, if the pipe takes 65536 of 100000 bytes and
    // then reports EAGAIN, the coroutine waits for writability and writes the remaining 34464.
    const ssize_t n = write_without_sigpipe(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [ec] = co_await in_->async_wait(asio::posix::descriptor_base::wait_write, use_tuple);
      // A failed wait for writability falls through to closing stdin and returning false.
      if (!ec) continue;
    }
    in_.reset();
    co_return false;
  }
  // Closing stdin gives the child the end of its input.
  in_.reset();
  co_return true;
}

asio::awaitable<std::expected<std::optional<std::string>, std::error_code>>
ChildProcess::read_line() {
  // `scanned` makes each search start at bytes not yet looked at, so a long line is not rescanned
  // from its start.
  std::size_t scanned = 0;
  for (;;) {
    if (auto nl = pending_.find('\n', scanned); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      // For example, "a\r\n" yields "a", while "a\n" also yields "a".
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return std::optional<std::string>(std::move(line));
    }
    scanned = pending_.size();
    if (out_ended_) {
      if (pending_.empty()) co_return std::optional<std::string>();
      std::string last = std::move(pending_);
      pending_.clear();
      co_return std::optional<std::string>(std::move(last));
    }
    char chunk[8192];
    // Bytes are appended before the error is checked, so nothing a read returned is lost at the
    // end of output.
    auto [ec, n] = co_await out_.async_read_some(asio::buffer(chunk), use_tuple);
    pending_.append(chunk, n);
    if (ec == asio::error::eof) {
      out_ended_ = true;
    } else if (ec) {
      // On a read error the buffered bytes stay in `pending_`.
      co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
    }
  }
}

asio::awaitable<std::expected<std::size_t, std::error_code>> ChildProcess::read_some(
    char* data, std::size_t size) {
  // After the end of output it returns 0 without reading again.
  if (out_ended_) co_return std::size_t{0};
  auto [ec, n] = co_await out_.async_read_some(asio::buffer(data, size), use_tuple);
  if (ec == asio::error::eof) {
    out_ended_ = true;
    co_return n;
  }
  if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
  co_return n;
}

asio::awaitable<std::expected<ExitStatus, std::error_code>> ChildProcess::wait() {
  // A readable pidfd means the process has ended, and `try_reap` then collects it. A failed wait
  // returns with the child unreaped, and the destructor later kills and reaps it.
  while (!try_reap()) {
    if (pidfd_) {
      auto [ec] = co_await pidfd_->async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
      if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
    } else {
      asio::steady_timer timer(executor_, poll_interval);
      auto [ec] = co_await timer.async_wait(use_tuple);
      if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
    }
  }
  // A waitpid failure recorded by `try_reap` is reported here instead of a status.
  if (wait_error_) co_return std::unexpected(wait_error_);
  co_return status_;
}

asio::awaitable<void> ChildProcess::kill() {
  // An already reaped pid is not signalled, because the number may since belong to another
  // process.
  if (!reaped_) ::kill(pid_, SIGKILL);
  co_await wait();
}

}  // namespace brevant_vops::boundary
