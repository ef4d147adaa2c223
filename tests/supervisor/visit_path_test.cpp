// Visits through the supervisor where its kept connections to a vop's process could go wrong:
// many at once, a process that dies between two visits, a process replaced by a new deploy.
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "supervisor/supervisor_fixture.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;

const json echo_files = {
    {"main.ts",
     "export default (req: Request) => new Response(\n"
     "  `${new URL(req.url).pathname} ${req.headers.get('x-test')} ${env.get('GREETING')}`);\n"}};

// The pids of the supervisor's children whose command line names `version`: its vop process.
std::vector<int> processes_of(int supervisor, const model::Uuid& version) {
  std::vector<int> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The parent's pid is the second field after the command's closing parenthesis.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    if (parent != supervisor || state == 'Z') continue;
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find(version.str()) != std::string::npos) out.push_back(pid);
  }
  closedir(proc);
  return out;
}

class VisitPath : public SupervisorFixture {
 protected:
  http::Reply visit_path(const model::Uuid& vop, const model::Uuid& version, const std::string& path,
                         const std::string& tag) {
    return visit(vop, version, "GET", {},
                 {{"x-vops-request-url", "https://echo.acme.vops.example" + path}, {"x-test", tag}});
  }
};

TEST_F(VisitPath, ManyVisitsAtOnceEachGetTheirOwnAnswer) {
  REQUIRE_DENO();
  start({});
  const auto first = model::Uuid::v4(), second = model::Uuid::v4();
  const auto first_version = deploy(first, echo_files), second_version = deploy(second, echo_files);
  // Both processes warm, so the parallel visits share kept connections rather than start-ups.
  ASSERT_EQ(visit_path(first, first_version, "/warm", "w").status, 200);
  ASSERT_EQ(visit_path(second, second_version, "/warm", "w").status, 200);

  constexpr int visitors = 48;
  std::vector<http::Reply> replies(visitors);
  std::vector<std::string> failures(visitors);
  std::vector<std::thread> threads;
  for (int i = 0; i < visitors; ++i) {
    threads.emplace_back([&, i] {
      try {
        const bool odd = i % 2 == 1;
        replies[i] = visit_path(odd ? second : first, odd ? second_version : first_version,
                                "/n/" + std::to_string(i), "t" + std::to_string(i));
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < visitors; ++i) {
    EXPECT_EQ(failures[i], "") << "visit " << i;
    EXPECT_EQ(replies[i].status, 200) << "visit " << i << ": " << replies[i].body;
    EXPECT_EQ(replies[i].body, "/n/" + std::to_string(i) + " t" + std::to_string(i) + " undefined")
        << "visit " << i << " got another visit's answer";
  }

  // Each visit is its own run in the log: one completion line apiece, none shared.
  std::set<std::string> runs;
  for (int attempt = 0; attempt < 50 && runs.size() < visitors + 2; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    runs.clear();
    for (const auto& r : logs())
      if (r["stream"] == "system" && r["message"] == "request completed: 200") runs.insert(r["run_id"]);
  }
  EXPECT_EQ(runs.size(), static_cast<std::size_t>(visitors + 2));
}

TEST_F(VisitPath, AProcessThatDiesBetweenVisitsIsReplacedOnTheNextOnes) {
  REQUIRE_DENO();
  start({});
  const auto vop = model::Uuid::v4();
  const auto version = deploy(vop, echo_files);
  // A few visits, so that kept connections to the process wait for the next one.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(visit_path(vop, version, "/before", "b").body, "/before b undefined");
  auto before = processes_of(supervisor->pid(), version);
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(::kill(before[0], SIGKILL), 0);

  // Right after the death the supervisor may not know of it yet: the visit then fails as a
  // runtime failure on its kept connection, or is already served by a fresh process. It never
  // hangs and never hands the visitor anything else.
  auto racing = visit_path(vop, version, "/racing", "r");
  if (racing.status != 200) {
    EXPECT_EQ(racing.status, 502) << racing.body;
    EXPECT_EQ(json_of(racing)["error"]["code"], "RUNTIME_REQUEST_FAILED") << racing.body;
    EXPECT_NE(racing.header("x-vops-runtime-error"), nullptr);
  } else {
    EXPECT_EQ(racing.body, "/racing r undefined");
  }

  // Once the death is seen, visits are served by a new process.
  http::Reply after;
  for (int attempt = 0; attempt < 50; ++attempt) {
    after = visit_path(vop, version, "/after", "a");
    if (after.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.body, "/after a undefined");
  auto now = processes_of(supervisor->pid(), version);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], before[0]);
  EXPECT_EQ(visit_path(vop, version, "/again", "g").body, "/again g undefined");
}

TEST_F(VisitPath, AVersionDeployedAgainWithAnotherEnvironmentIsServedByItsNewProcess) {
  REQUIRE_DENO();
  start({});
  const auto vop = model::Uuid::v4();
  const auto version = model::Uuid::v4();
  auto stage = [&](const std::string& greeting) {
    auto reply = post("/deploy", {{"entry", "main.ts"}, {"env", {{"GREETING", greeting}}}, {"files", echo_files},
                                  {"org_id", org.str()}, {"version_id", version.str()}, {"vop_id", vop.str()}});
    ASSERT_EQ(reply.status, 200) << reply.body;
  };
  stage("first");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(visit_path(vop, version, "/", "x").body, "/ x first");
  const auto old = processes_of(supervisor->pid(), version);
  ASSERT_EQ(old.size(), 1u);

  // No visit reaches the old process through a connection kept from before.
  stage("second");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(visit_path(vop, version, "/", "x").body, "/ x second");
  for (int i = 0; i < 50 && processes_of(supervisor->pid(), version).size() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto now = processes_of(supervisor->pid(), version);
  ASSERT_EQ(now.size(), 1u) << "the replaced process has ended";
  EXPECT_NE(now[0], old[0]);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
