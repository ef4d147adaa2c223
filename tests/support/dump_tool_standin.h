#pragma once
// A stand-in for the PostgreSQL dump tool: a shell script named pg_dump in a folder of its own,
// put first on the process's PATH while the object lives (the service finds the tool through
// its own PATH). "{dir}" in the script stands for that folder, where a script can leave its
// process id, arguments or environment for the test to read.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <signal.h>

namespace brevant_vops::testing {

class DumpToolStandin {
 public:
  // `script` is the body after "#!/bin/sh"; nullopt makes the folder without any tool, so
  // the PATH finds none.
  explicit DumpToolStandin(std::optional<std::string> script, bool only_this_folder = false) {
    char pattern[] = "/tmp/brevant-dump-tool-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    if (script) {
      for (std::size_t at; (at = script->find("{dir}")) != std::string::npos;)
        script->replace(at, 5, dir_);
      const std::string tool = dir_ + "/pg_dump";
      std::ofstream(tool) << "#!/bin/sh\n" << *script << "\n";
      std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    }
    if (const char* old = std::getenv("PATH")) old_path_ = old;
    const std::string path = only_this_folder ? dir_ : dir_ + ":" + old_path_.value_or("");
    ::setenv("PATH", path.c_str(), 1);
  }
  ~DumpToolStandin() {
    if (old_path_)
      ::setenv("PATH", old_path_->c_str(), 1);
    else
      ::unsetenv("PATH");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  DumpToolStandin(const DumpToolStandin&) = delete;
  DumpToolStandin& operator=(const DumpToolStandin&) = delete;

  const std::string& dir() const { return dir_; }

  // A file the script wrote, or nothing when it has not (yet).
  std::optional<std::string> file(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The process id the script wrote to "pid" (after `echo $$ > {dir}/pid`), waiting up to 10 s
  // for it to appear.
  int pid() const {
    for (int i = 0; i < 1000; ++i) {
      if (auto text = file("pid"); text && !text->empty() && text->back() == '\n')
        return std::stoi(*text);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  std::string dir_;
  std::optional<std::string> old_path_;
};

// True once `pid` names no process at all (killed and reaped), waiting up to 10 s.
inline bool process_gone(int pid) {
  for (int i = 0; i < 1000; ++i) {
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace brevant_vops::testing
