#pragma once
// A helper process for tests (stand-ins, small peers): started with its arguments, its first
// line of standard output read (e.g. "listening 40123"), killed when the object goes away.
#include <string>
#include <vector>

namespace brevant_vops::testing {

class Child {
 public:
  // Throws std::runtime_error when the program cannot be started or prints nothing.
  explicit Child(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  const std::string& first_line() const { return first_line_; }
  // The number after "listening " on the first line.
  int port() const;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::string first_line_;
};

// Path of a file in the source tree (BREVANT_SOURCE_DIR, set by CTest).
std::string source_path(const std::string& relative);

}  // namespace brevant_vops::testing
