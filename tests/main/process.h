#pragma once
// The real brevant-vops binary (and the platform stand-in) as child processes: explicit
// environment, standard output and error captured, signals sent by process id. Tests only.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brevant_vops::testing {

class Process {
 public:
  // `env` is the whole environment of the child (PATH is added when missing).
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads until a line of standard error contains `text`; false when the child ends first.
  bool wait_for_stderr(std::string_view text);
  // The first line of standard output (e.g. "listening 40123").
  std::string first_stdout_line();
  void signal(int number);
  // Waits for the end; the exit status, or 128 + the signal that ended it.
  int wait();

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  int pid() const { return pid_; }

 private:
  // Reads what is available from either pipe, blocking until something arrives or both end.
  bool pump();

  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  int status_ = -1;
};

struct Finished {
  int status;
  std::string out;
  std::string err;
};

// Runs the service binary to its end.
Finished run_service(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);

std::string service_binary();
std::string source_path(const std::string& relative);
// A loopback port nobody listens on at the moment of asking.
int free_port();

}  // namespace brevant_vops::testing
