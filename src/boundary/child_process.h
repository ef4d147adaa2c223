#pragma once
// A child process started without a shell, its standard input and output as pipes driven on the
// Asio loop and its standard error on the null device. The object owns the process: dropping it
// while the process may still run (an error, a time-out, a cancelled caller) kills it with
// SIGKILL and reaps it, so no zombie and no orphan is left behind.
//
//   auto child = ChildProcess::spawn(executor, "python3", {"/assets/ops/provision-org.py"}, env);
//   if (!child) … the program could not be started …
//   co_await (*child)->write_and_close(request);
//   while (auto line = co_await (*child)->read_line()) …
//   auto status = co_await (*child)->wait();
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/streambuf.hpp>

namespace brevant_vops::boundary {

// How a reaped process ended.
struct ExitStatus {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // the exit status, or the signal number

  bool success() const { return exited && code == 0; }
};

class ChildProcess {
 public:
  // `program` is looked up on the service's search path; `env` is the child's whole environment
  // ("NAME=value" entries). The error is the operating system's refusal.
  static std::expected<std::unique_ptr<ChildProcess>, std::error_code> spawn(
      boost::asio::any_io_executor executor, const std::string& program,
      const std::vector<std::string>& args, const std::vector<std::string>& env);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }

  // Writes every byte to standard input, then closes it. False when the child closed its end
  // (or exited) before taking everything, or the write failed otherwise. A closed pipe never
  // raises SIGPIPE in the service.
  boost::asio::awaitable<bool> write_and_close(std::string_view bytes);

  // The next line of standard output without its "\n" (and a "\r" before it); a last line
  // without a line end counts. Nothing at the end of output; an error when reading fails.
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::error_code>> read_line();

  // Up to `size` bytes of standard output as one read returned them; 0 at the end of output.
  // Not to be mixed with `read_line`, which keeps what it read ahead.
  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(char* data,
                                                                                std::size_t size);

  // Waits for the process to end and reaps it.
  boost::asio::awaitable<std::expected<ExitStatus, std::error_code>> wait();

  // SIGKILL, then wait for the end. Harmless once the process has been reaped.
  boost::asio::awaitable<void> kill();

 private:
  ChildProcess(boost::asio::any_io_executor executor, int pid, int pidfd, int in_fd, int out_fd);

  // Reaps without blocking; true once the process has been reaped (or cannot be waited for).
  bool try_reap();

  boost::asio::any_io_executor executor_;
  int pid_;
  bool reaped_ = false;
  ExitStatus status_;
  std::error_code wait_error_;
  // Readable once the process has ended; absent where pidfd_open is not available, and then
  // the wait polls.
  std::optional<boost::asio::posix::stream_descriptor> pidfd_;
  std::optional<boost::asio::posix::stream_descriptor> in_;
  boost::asio::posix::stream_descriptor out_;
  std::string pending_;
  bool out_ended_ = false;
};

}  // namespace brevant_vops::boundary
