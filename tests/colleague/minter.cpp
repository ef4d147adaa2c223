/*
 * Runs a long-lived python3 child that loads mint_token from the platform source directory and
 * turns each JSON line of arguments on its stdin into one output line. The constructor wires two
 * pipes and execs the child with the signing key and directory in its environment. mint writes one
 * request line and reads back exactly one answer line. The destructor closes both pipe ends,
 * signals the child and reaps it. Calls must be made one at a time, because answers are matched to
 * requests only by their order on the pipe.
 */
#include "minter.h"

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child.h"

namespace brevant_vops::testing {

namespace {

// Reads one JSON array of arguments per line and answers the minter's one line for it.
constexpr const char* kMinterLoop = R"py(
import json, os, sys
sys.path.insert(0, os.environ["MINTER_DIR"])
import mint_token
while True:
    line = sys.stdin.readline()
    if not line:
        break
    try:
        mint_token.main(json.loads(line))
    except SystemExit as refused:
        print("refused: %s" % refused)
    sys.stdout.flush()
)py";

}  // namespace

Minter::Minter(const std::string& key_hex) {
  int in[2];
  int out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::string key = "COMMS_VOPS_SIGNING_KEY_HEX=" + key_hex;
  std::string dir = "MINTER_DIR=" + source_path("platform");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Dies with the test program, also when it crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, the death signal will never come, so the child
    // exits at once instead of being left behind.
    if (getppid() == 1) _exit(127);
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    putenv(key.data());
    putenv(dir.data());
    // With -u, Python does not buffer its output, so each answer reaches the pipe as soon as it is
    // printed.
    execlp("python3", "python3", "-u", "-c", kMinterLoop, static_cast<char*>(nullptr));
    _exit(127);
  }
  // Each side closes the pipe ends it does not use; otherwise the child would never see end of
  // input.
  close(in[0]);
  close(out[1]);
  to_ = in[1];
  from_ = out[0];
}

Minter::~Minter() {
  // Closing the write end gives the child's readline an empty line, which ends its loop; SIGTERM
  // and waitpid then make sure the child is gone and reaped.
  if (to_ >= 0) close(to_);
  if (from_ >= 0) close(from_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string Minter::mint(const std::vector<std::string>& args) {
  std::string line = nlohmann::json(args).dump() + "\n";
  // A write may send only part of the line, so the loop resumes at `sent` until the whole line has
  // gone.
  for (std::size_t sent = 0; sent < line.size();) {
    ssize_t n = write(to_, line.data() + sent, line.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the minter is gone");
    sent += static_cast<std::size_t>(n);
  }
  // Reads go on until `pending_` holds a full line; bytes after the first newline stay in
  // `pending_` for the next call.
  while (pending_.find('\n') == std::string::npos) {
    char buffer[4096];
    ssize_t n = read(from_, buffer, sizeof buffer);
    // A child of the service under test may end meanwhile: interrupted reads are retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the minter ended");
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  auto end = pending_.find('\n');
  std::string out = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  if (out.starts_with("refused: ")) throw std::runtime_error("the minter " + out);
  return out;
}

}  // namespace brevant_vops::testing
