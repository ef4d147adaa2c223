#include "support/child.h"

#include <cstdlib>
#include <stdexcept>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brevant_vops::testing {

Child::Child(std::vector<std::string> argv, std::vector<std::string> env) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test that crashes must not leave its peers running (and holding their ports); children
    // are started from the test's main thread, which lives as long as the test.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) _exit(127);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    for (auto& e : env) putenv(e.data());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') first_line_.push_back(c);
  // Later output goes nowhere; keeping the pipe open would block a chatty child.
  close(out[0]);
  if (first_line_.empty()) throw std::runtime_error("the child printed nothing: " + argv[0]);
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

int Child::port() const {
  auto at = first_line_.find("listening ");
  if (at == std::string::npos) throw std::runtime_error("no port in: " + first_line_);
  return std::stoi(first_line_.substr(at + 10));
}

std::string source_path(const std::string& relative) {
  const char* root = std::getenv("BREVANT_SOURCE_DIR");
  return std::string(root ? root : ".") + "/" + relative;
}

}  // namespace brevant_vops::testing
