// The local provisioning driver: it starts one detached supervisor per organisation and finds
// it again on the next run.
#include <csignal>
#include <fstream>
#include <thread>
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

// status stays -1 unless the driver exited normally. lines holds one parsed value per output line.
struct DriverRun {
  int status = -1;
  std::vector<json> lines;
};

// Forks python3 on provision-org.py and gives the child the request on stdin and any extra
// arguments on its command line. The env entries are added on top of the environment this test
// process already has. All of the request is written and stdin closed before any output is read;
// the driver is then reaped.
DriverRun run_driver(const std::string& request, const std::vector<std::string>& env,
                     const std::vector<std::string>& args = {}) {
  // in carries the request to the child's stdin; out carries the child's stdout back.
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    // putenv keeps the pointer it is given, so each entry is copied with strdup rather than
    // pointing into the loop's local string.
    for (auto e : env) putenv(strdup(e.c_str()));
    std::string script = source_path("platform/runtime/ops/provision-org.py");
    std::vector<char*> argv = {const_cast<char*>("python3"), script.data()};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp("python3", argv.data());
    // Status 127 means python3 could not be started.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::size_t written = 0;
  // write may accept only part of the request, so the loop continues from the offset it reached;
  // an error or zero stops it.
  while (written < request.size()) {
    auto n = write(in[1], request.data() + written, request.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Closing the write end gives the driver end-of-file on stdin. The --revive runs send an empty
  // request and get that end at once.
  close(in[1]);
  std::string text;
  char buf[4096];
  // Reads until every holder of the pipe's write end has closed it.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  DriverRun run;
  int status = 0;
  waitpid(pid, &status, 0);
  // A driver ended by a signal counts as -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::size_t start = 0;
  // Only newline-terminated lines are parsed. With exceptions off, a line that is not JSON becomes
  // a discarded value instead of throwing.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    run.lines.push_back(json::parse(text.substr(start, nl - start), nullptr, false));
  return run;
}

// A process that ended but was not reaped yet (the driver's supervisors are nobody's children)
// no longer runs.
bool running(int pid) {
  // Reads /proc/<pid>/stat. A pid with no file counts as not running.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state letter comes two characters after the last ')'. rfind is used because the command
  // name inside the parentheses may itself hold ')'. A zombie ('Z') counts as ended.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class Driver : public SupervisorFixture {
 protected:
  // Every recorded supervisor.json under state is read. Entries without an integer pid are
  // skipped. The others get SIGTERM and up to 100 waits of 50 ms each, 5 s in all, to stop.
  void TearDown() override {
    // The driver's supervisors are detached from it; they also end with this test process.
    for (const auto& entry : fs::directory_iterator(state)) {
      std::ifstream f(entry.path() / "supervisor.json");
      auto recorded = json::parse(f, nullptr, false);
      if (!recorded.is_object() || !recorded["pid"].is_number_integer()) continue;
      const int pid = recorded["pid"].get<int>();
      kill(pid, SIGTERM);
      for (int i = 0; i < 100 && running(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    SupervisorFixture::TearDown();
  }

  // token is a fixture member that each test sets before calling this. image defaults to the real
  // supervisor program; a path to a missing file gives the SUPERVISOR_BINARY_MISSING case.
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

  // The first entry hands the supervisor this test's pid. BREVANT_LEAK_CHECK is a marker that must
  // not show up in a supervisor's environment. PORT is the service port; tests add PORT=4771
  // later, which is pushed after it, to give the service another address.
  std::vector<std::string> env() {
    return {"VOPS_SUPERVISOR_EXIT_WITH_PID=" + std::to_string(getpid()), "BREVANT_LEAK_CHECK=secret",
            "PORT=4770"};
  }
};

TEST_F(Driver, StartsOneDetachedSupervisorAndReusesIt) {
  if (!deno_available()) GTEST_SKIP() << "Deno is not installed (make installs it)";
  token = std::string(64, 'a');
  // Every output line must be an object with a step; the last line carries the container name
  // (prefix plus org id) and the address.
  auto first = run_driver(brevant_vops::json::write(request()), env());
  ASSERT_EQ(first.status, 0);
  ASSERT_FALSE(first.lines.empty());
  for (auto& line : first.lines) EXPECT_TRUE(line.is_object() && line["step"].is_string()) << line.dump();
  auto last = first.lines.back();
  EXPECT_EQ(last["container"], "vops-org-" + org.str());
  std::string address = last["address"];
  ASSERT_TRUE(address.starts_with("http://127.0.0.1:")) << address;

  // Pointing base at the supervisor's address makes call talk to the supervisor directly.
  base = address;
  auto health = json_of(call("GET", "/health"));
  EXPECT_EQ(health["ok"], true);
  EXPECT_EQ(health["org_id"], org.str());

  // A scrubbed environment: none of the driver's own, and the token only as its digest.
  std::ifstream recorded_file(state / org.str() / "supervisor.json");
  auto recorded = json::parse(recorded_file);
  // The supervisor's live environment is read through /proc, using the pid it recorded.
  std::ifstream environ_file("/proc/" + std::to_string(recorded["pid"].get<int>()) + "/environ");
  std::string environ((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(environ.find("BREVANT_LEAK_CHECK"), std::string::npos);
  EXPECT_EQ(environ.find(token), std::string::npos);
  EXPECT_EQ(recorded.dump().find(token), std::string::npos);

  // The same request again must find and keep the running supervisor at the same address.
  auto second = run_driver(brevant_vops::json::write(request()), env());
  ASSERT_EQ(second.status, 0);
  EXPECT_EQ(second.lines.back()["step"], "supervisor-reused");
  EXPECT_EQ(second.lines.back()["address"], address);
}

TEST_F(Driver, ReplacesASupervisorWhoseSettingsDiffer) {
  if (!deno_available()) GTEST_SKIP() << "Deno is not installed (make installs it)";
  token = std::string(64, 'c');
  auto started = run_driver(brevant_vops::json::write(request()), env());
  ASSERT_EQ(started.status, 0);
  std::ifstream first_file(state / org.str() / "supervisor.json");
  const auto first = json::parse(first_file);

  // Each setting the supervisor was started with, changed alone, gets a fresh supervisor that
  // holds the new value; the same settings again keep it.
  struct Case {
    std::string name;
    std::vector<std::string> env;
    json request;
    std::string field;
    json expected;
  };
  auto other_host = request();
  other_host["import_host"] = "localhost:4999";
  auto other_limit = request();
  other_limit["limits"]["wall_clock_ms"] = 30000;
  // PORT=4771 stays in every case after the first, so the changed service address does not cause
  // the later replacements.
  std::vector<Case> cases = {
      {"service address", {"PORT=4771"}, request(), "service_url", "http://localhost:4771"},
      {"import host", {"PORT=4771"}, other_host, "import_host", "localhost:4999"},
      {"run-time limit", {"PORT=4771"}, other_limit, "wall_clock_ms", 30000},
      {"tuning", {"PORT=4771", "VOPS_SUPERVISOR_IDLE_SECONDS=7"}, other_limit, "tuning",
       json{{"VOPS_SUPERVISOR_EXIT_WITH_PID", std::to_string(getpid())}, {"VOPS_SUPERVISOR_IDLE_SECONDS", "7"}}},
  };
  // Each case must start a new pid, and the supervisor it replaced must have stopped.
  int previous_pid = first["pid"];
  for (const auto& c : cases) {
    auto environment = env();
    for (const auto& e : c.env) environment.push_back(e);
    auto run = run_driver(brevant_vops::json::write(c.request), environment);
    ASSERT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(run.lines.back()["step"], "supervisor-started") << c.name;
    std::ifstream recorded_file(state / org.str() / "supervisor.json");
    auto recorded = json::parse(recorded_file);
    EXPECT_EQ(recorded[c.field], c.expected) << c.name << ": " << recorded.dump();
    EXPECT_NE(recorded["pid"], previous_pid) << c.name;
    EXPECT_FALSE(running(previous_pid)) << c.name << ": the replaced supervisor still runs";
    previous_pid = recorded["pid"];
  }
  // Exactly the last case's request and environment again must reuse that supervisor.
  auto environment = env();
  environment.push_back("PORT=4771");
  environment.push_back("VOPS_SUPERVISOR_IDLE_SECONDS=7");
  auto same = run_driver(brevant_vops::json::write(other_limit), environment);
  ASSERT_EQ(same.status, 0);
  EXPECT_EQ(same.lines.back()["step"], "supervisor-reused");
}

TEST_F(Driver, ReviveRestartsASupervisorOfAnotherServiceOnItsPort) {
  if (!deno_available()) GTEST_SKIP() << "Deno is not installed (make installs it)";
  token = std::string(64, 'd');
  ASSERT_EQ(run_driver(brevant_vops::json::write(request()), env()).status, 0);
  auto recorded = [&] {
    std::ifstream f(state / org.str() / "supervisor.json");
    return json::parse(f);
  };
  const auto first = recorded();

  // make run on another PORT: the service keeps the supervisor's address, so the supervisor
  // stays on its port and takes the new service address.
  auto environment = env();
  environment.push_back("PORT=4771");
  // --revive reads the state directory; no request arrives on stdin.
  auto revived = run_driver("", environment, {"--revive", state.string()});
  EXPECT_EQ(revived.status, 0);
  const auto second = recorded();
  EXPECT_EQ(second["service_url"], "http://localhost:4771");
  // The port is kept, while the pid and the recorded service URL change.
  EXPECT_EQ(second["port"], first["port"]);
  EXPECT_NE(second["pid"], first["pid"]);
  EXPECT_FALSE(running(first["pid"]));
  base = second["address"];
  EXPECT_EQ(json_of(call("GET", "/health"))["ok"], true);

  // The same run again leaves it alone.
  EXPECT_EQ(run_driver("", environment, {"--revive", state.string()}).status, 0);
  EXPECT_EQ(recorded()["pid"], second["pid"]);
}

TEST_F(Driver, ReviveStartsAKilledSupervisorAgainOnItsAddress) {
  if (!deno_available()) GTEST_SKIP() << "Deno is not installed (make installs it)";
  token = std::string(64, 'c');
  auto first = run_driver(brevant_vops::json::write(request()), env());
  ASSERT_EQ(first.status, 0);
  base = first.lines.back()["address"];
  auto recorded = [&] {
    std::ifstream f(state / org.str() / "supervisor.json");
    return json::parse(f);
  };
  const int killed = recorded()["pid"];

  // Running: nothing to do.
  EXPECT_EQ(run_driver("", env(), {"--revive", state.string(), org.str()}).status, 0);
  EXPECT_EQ(recorded()["pid"], killed);

  // SIGKILL gives the supervisor no chance to clean up; revive must still start it again.
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  EXPECT_EQ(run_driver("", env(), {"--revive", state.string(), org.str()}).status, 0);
  const int revived = recorded()["pid"];
  EXPECT_NE(revived, killed);
  auto health = json_of(call("GET", "/health"));
  EXPECT_EQ(health["ok"], true) << "the same address answers again";
  EXPECT_EQ(health["org_id"], org.str());

  // An organisation without a recorded supervisor, or no organisation id, is a failure.
  EXPECT_EQ(run_driver("", env(), {"--revive", state.string(), model::Uuid::v4().str()}).status, 1);
  EXPECT_EQ(run_driver("", env(), {"--revive", state.string(), "../etc"}).status, 2);
}

// Every case fails before any supervisor starts, so this test runs even without Deno.
TEST_F(Driver, ReportsAReasonAndFailsOnBadInput) {
  token = std::string(64, 'b');
  struct Case {
    std::string name;
    std::string request;
    std::string reason;
  };
  auto bad_token = request();
  bad_token["token"] = "not hex";
  // Malformed JSON, a token that is not 64 hex digits, and an image path that does not exist under
  // state. Each must exit 1, and its last line must still carry a step along with its reason.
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
