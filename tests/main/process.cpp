/*
 * Starts a child through posix_spawnp with exactly the given environment plus PATH and default
 * signal handling, and captures its stdout and stderr through two pipes. pump polls whichever
 * pipes are still open and appends what it reads to out_ or err_, closing each at end of file;
 * wait_for_stderr, first_stdout_line and wait all advance by calling it. wait drains both pipes
 * before reaping, so a child writing a lot never stalls on a full pipe, and the destructor kills
 * and reaps a child never waited for. run_service joins these into a single run of the service
 * binary.
 */
#include "process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace brevant_vops::testing {

namespace {
// Both the binary location and its error text rely on ctest setting these variables.
std::string env_or_throw(const char* name) {
  const char* value = std::getenv(name);
  if (!value) throw std::runtime_error(std::string(name) + " is not set; run the tests through ctest");
  return value;
}
}  // namespace

std::string service_binary() { return env_or_throw("BREVANT_BINARY_DIR") + "/brevant-vops"; }

// source_path comes from the shared test support (support/child.cpp).

int free_port() {
  // Binding to port 0 lets the kernel pick a free loopback port, read back by getsockname.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  // PATH is inherited, or a minimal default, unless the caller set it, so the child can still find
  // programs.
  if (!env.contains("PATH")) env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  int out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; dup2 onto 1 and 2 gives fresh
  // descriptors without that flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child starts with default signal dispositions whatever the test runner set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_lines;
  for (const auto& [name, value] : env) env_lines.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);

  int rc = ::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  // The write ends were closed above, so reads return end of file once the child and its heirs
  // exit.
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Process::~Process() {
  // A negative status_ means the child was never reaped.
  if (status_ < 0 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool Process::pump() {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;
  // A minute without a byte means the child hangs; the test then fails instead of hanging.
  int ready = ::poll(fds, n, 60000);
  // A timeout (ready 0) and a poll error both throw.
  if (ready <= 0) throw std::runtime_error("the child process stopped producing output");
  for (int i = 0; i < n; ++i) {
    // POLLHUP and POLLERR are read too, so end of file closes the descriptor and pump returns
    // false once both are gone.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[4096];
    ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    bool is_out = fds[i].fd == out_fd_;
    if (got > 0) {
      (is_out ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || (got < 0 && errno != EINTR)) {
      ::close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    }
  }
  return true;
}

bool Process::wait_for_stderr(std::string_view text) {
  while (err_.find(text) == std::string::npos)
    if (!pump()) return false;
  return true;
}

std::string Process::first_stdout_line() {
  // Without a newline before end of file, the whole of out_ comes back.
  while (out_.find('\n') == std::string::npos)
    if (!pump()) break;
  return out_.substr(0, out_.find('\n'));
}

void Process::signal(int number) { ::kill(pid_, number); }

int Process::wait() {
  if (status_ >= 0) return status_;
  // Reading to end of file first keeps the child from blocking on a full pipe while waitpid waits
  // for it.
  while (pump()) {
  }
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  // A signal death maps to 128 plus its number, e.g. SIGKILL (9) gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

Finished run_service(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  // The binary comes first, then the test's arguments unchanged.
  std::vector<std::string> argv = {service_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  Process process(argv, env);
  int status = process.wait();
  return {status, process.out(), process.err()};
}

}  // namespace brevant_vops::testing
