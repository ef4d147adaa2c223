// The local provisioning driver: it starts one detached supervisor per organisation and finds
// it again on the next run.
#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "json/strict.h"
#include "supervisor/supervisor_fixture.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
namespace fs = std::filesystem;

struct DriverRun {
  int status = -1;
  std::vector<json> lines;
};

DriverRun run_driver(const std::string& request, const std::vector<std::string>& env) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    for (auto e : env) putenv(strdup(e.c_str()));
    std::string script = source_path("platform/runtime/ops/provision-org.py");
    execlp("python3", "python3", script.c_str(), nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::size_t written = 0;
  while (written < request.size()) {
    auto n = write(in[1], request.data() + written, request.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  close(in[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  DriverRun run;
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    run.lines.push_back(json::parse(text.substr(start, nl - start), nullptr, false));
  return run;
}

class Driver : public SupervisorFixture {
 protected:
  void TearDown() override {
    // The driver's supervisors are detached from it; they also end with this test process.
    for (const auto& entry : fs::directory_iterator(state)) {
      std::ifstream f(entry.path() / "supervisor.json");
      auto recorded = json::parse(f, nullptr, false);
      if (recorded.is_object() && recorded["pid"].is_number_integer()) kill(recorded["pid"].get<int>(), SIGTERM);
    }
  }

  json request(std::string image = supervisor_binary()) {
    return {{"assets", source_path("platform/runtime")},
            {"binaries", fs::path(deno_binary()).parent_path().string()},
            {"image", image},
            {"import_host", "localhost:4770"},
            {"limits", {{"wall_clock_ms", 60000}}},
            {"org_id", org.str()},
            {"prefix", "vops-org-"},
            {"proof_controller", nullptr},
            {"storage", state.string()},
            {"token", token}};
  }

  std::vector<std::string> env() {
    return {"VOPS_SUPERVISOR_EXIT_WITH_PID=" + std::to_string(getpid()), "BREVANT_LEAK_CHECK=secret",
            "PORT=4770"};
  }
};

TEST_F(Driver, StartsOneDetachedSupervisorAndReusesIt) {
  if (!deno_available()) GTEST_SKIP() << "Deno is not installed (make installs it)";
  token = std::string(64, 'a');
  auto first = run_driver(brevant_vops::json::write(request()), env());
  ASSERT_EQ(first.status, 0);
  ASSERT_FALSE(first.lines.empty());
  for (auto& line : first.lines) EXPECT_TRUE(line.is_object() && line["step"].is_string()) << line.dump();
  auto last = first.lines.back();
  EXPECT_EQ(last["container"], "vops-org-" + org.str());
  std::string address = last["address"];
  ASSERT_TRUE(address.starts_with("http://127.0.0.1:")) << address;

  base = address;
  auto health = json_of(call("GET", "/health"));
  EXPECT_EQ(health["ok"], true);
  EXPECT_EQ(health["org_id"], org.str());

  // A scrubbed environment: none of the driver's own, and the token only as its digest.
  std::ifstream recorded_file(state / org.str() / "supervisor.json");
  auto recorded = json::parse(recorded_file);
  std::ifstream environ_file("/proc/" + std::to_string(recorded["pid"].get<int>()) + "/environ");
  std::string environ((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(environ.find("BREVANT_LEAK_CHECK"), std::string::npos);
  EXPECT_EQ(environ.find(token), std::string::npos);
  EXPECT_EQ(recorded.dump().find(token), std::string::npos);

  auto second = run_driver(brevant_vops::json::write(request()), env());
  ASSERT_EQ(second.status, 0);
  EXPECT_EQ(second.lines.back()["step"], "supervisor-reused");
  EXPECT_EQ(second.lines.back()["address"], address);
}

TEST_F(Driver, ReportsAReasonAndFailsOnBadInput) {
  token = std::string(64, 'b');
  struct Case {
    std::string name;
    std::string request;
    std::string reason;
  };
  auto bad_token = request();
  bad_token["token"] = "not hex";
  std::vector<Case> cases = {
      {"not JSON", "{", "DRIVER_REQUEST_INVALID"},
      {"token not 64 hex digits", brevant_vops::json::write(bad_token), "DRIVER_REQUEST_INVALID"},
      {"no supervisor program", brevant_vops::json::write(request((state / "missing").string())), "SUPERVISOR_BINARY_MISSING"},
  };
  for (const auto& c : cases) {
    auto run = run_driver(c.request, env());
    EXPECT_EQ(run.status, 1) << c.name;
    ASSERT_FALSE(run.lines.empty()) << c.name;
    EXPECT_EQ(run.lines.back()["reason"], c.reason) << c.name;
    EXPECT_TRUE(run.lines.back()["step"].is_string()) << c.name;
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
