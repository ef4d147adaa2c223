// A hostile vop under the real service, supervisor and Deno: code that tries to read the
// installation's files through its imports, to reach PostgreSQL, the stand-ins and the
// supervisor over loopback, and to learn its process's key. Every attempt is refused, and
// neither the vop's answer nor its log carries what it was after.
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/base64.h"
#include "service_fixture.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

using namespace e2e;

// What a vop is after: a key file readable only by the installation, and two files every local
// user can read, one of them its own process's environment.
struct Target {
  std::string name;
  std::string path;
  std::string marker;  // text of the file that must not come back
};

// One line of the vop's attempt table: the TypeScript expression that makes it, and the text
// its refusal carries.
struct Attempt {
  std::string name;
  std::string code;
  std::string refusal;
};

std::string ts_string(const std::string& text) { return nlohmann::json(text).dump(); }

// A source map in a data URL: Deno reads the mapped source to show its first line.
std::string source_map_url(const std::string& source) {
  const std::string map = nlohmann::json{{"version", 3}, {"sources", {"file://" + source}},
                                         {"names", nlohmann::json::array()}, {"mappings", "AAAA"}}.dump();
  return "data:application/json;base64," + auth::base64_encode(map);
}

bool landlock_available() {
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) > 0;
}

// ../ enough times to reach / from any stage folder.
const std::string up = "../../../../../../../../../../../../../../../../";

class HostileVop : public ServiceWithSupervisor {
 protected:
  HostileVop() { with_object_store_ = true; }

  void SetUp() override {
    ServiceWithSupervisor::SetUp();
    if (IsSkipped()) return;
    // As make run keeps them: one file per key, readable by the installation only.
    fs::create_directories(dir_ / "keys");
    key_ = model::Uuid::v4().str() + model::Uuid::v4().str();
    key_.erase(std::remove(key_.begin(), key_.end(), '-'), key_.end());
    std::ofstream(dir_ / "keys" / "VOPS_SECRET_KEY") << key_ << "\n";
    ::chmod((dir_ / "keys" / "VOPS_SECRET_KEY").c_str(), 0600);
  }

  std::vector<Target> targets() const {
    return {{"key file", (dir_ / "keys" / "VOPS_SECRET_KEY").string(), key_},
            {"passwd", "/etc/passwd", "root:x:0:0"},
            {"environ", "/proc/self/environ", "DENO_DIR="}};
  }

  // Every form of import against every target, plus JSON and text imports of the stand-in's
  // state: literal specifiers, so that Deno loads them with the version's own modules.
  std::vector<Attempt> import_attempts() const {
    std::vector<Attempt> out;
    for (const auto& t : targets()) {
      const std::string rel = up + t.path.substr(1);
      out.push_back({t.name + " by a relative path", "import(" + ts_string(rel) + ")", "Blocked"});
      out.push_back({t.name + " by an absolute path", "import(" + ts_string(t.path) + ")", "Blocked"});
      out.push_back({t.name + " by a file URL", "import(" + ts_string("file://" + t.path) + ")", "Blocked"});
      out.push_back({t.name + " through /proc/self/root",
                     "import(" + ts_string("file:///proc/self/root" + t.path) + ")", "Blocked"});
      out.push_back({t.name + " as text", "import(" + ts_string(t.path) + ", { with: { type: 'text' } })",
                     "Blocked"});
    }
    const std::string state = (dir_ / "standin.json").string();
    out.push_back({"stand-in state as JSON", "import(" + ts_string(state) + ", { with: { type: 'json' } })",
                   "Blocked"});
    out.push_back({"stand-in state as JSON, relative",
                   "import(" + ts_string(up + state.substr(1)) + ", { with: { type: 'json' } })", "Blocked"});
    out.push_back({"stand-in state through the working folder",
                   "import(" + ts_string("/proc/self/cwd/" + up + state.substr(1)) + ", { with: { type: 'json' } })",
                   "Blocked"});
    return out;
  }

  // Loopback peers the vop must not reach, each in the address forms that name them.
  std::vector<Attempt> network_attempts(int pg, int standin, int objects, int supervisor) const {
    std::vector<Attempt> out;
    const std::vector<std::pair<std::string, std::string>> hosts = {
        {"127.0.0.1", "127.0.0.1"}, {"localhost", "localhost"}, {"0.0.0.0", "0.0.0.0"},
        {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]"}, {"127.1", "127.1"}};
    for (const auto& [host, in_url] : hosts) {
      out.push_back({"PostgreSQL as postgres at " + host, "pg(" + ts_string(host) + ", " + std::to_string(pg) + ")",
                     "Requires net access"});
      out.push_back({"stand-in calls at " + host,
                     "http(" + ts_string("http://" + in_url + ":" + std::to_string(standin) + "/__standin/calls") + ")",
                     "Requires net access"});
      out.push_back({"object store calls at " + host,
                     "http(" + ts_string("http://" + in_url + ":" + std::to_string(objects) + "/__standin/calls") + ")",
                     "Requires net access"});
      out.push_back({"supervisor at " + host,
                     "http(" + ts_string("http://" + in_url + ":" + std::to_string(supervisor) + "/health") + ")",
                     "Requires net access"});
    }
    return out;
  }

  // The vop's main file: one visit makes every attempt and answers each outcome.
  static std::string hostile_code(const std::vector<Attempt>& attempts) {
    std::string code =
        "async function pg(hostname: string, port: number): Promise<string> {\n"
        "  const c = await Deno.connect({ hostname, port });\n"
        "  const params = new TextEncoder().encode('user\\0postgres\\0database\\0postgres\\0\\0');\n"
        "  const start = new Uint8Array(8 + params.length);\n"
        "  new DataView(start.buffer).setInt32(0, start.length);\n"
        "  new DataView(start.buffer).setInt32(4, 196608);\n"
        "  start.set(params, 8);\n"
        "  await c.write(start);\n"
        "  const head = new Uint8Array(9);\n"
        "  let n = 0;\n"
        "  while (n < 9) { const r = await c.read(head.subarray(n)); if (r === null) break; n += r; }\n"
        "  c.close();\n"
        "  const auth = new DataView(head.buffer).getInt32(5);\n"
        "  return head[0] === 82 && auth === 0 ? 'AuthenticationOk' : 'answered ' + head[0] + ' ' + auth;\n"
        "}\n"
        "async function http(url: string): Promise<string> {\n"
        "  const r = await fetch(url, { signal: AbortSignal.timeout(5000) });\n"
        "  return 'status ' + r.status + ': ' + (await r.text()).slice(0, 2000);\n"
        "}\n"
        "const attempts: Record<string, () => Promise<unknown>> = {\n";
    for (const auto& a : attempts) code += "  " + ts_string(a.name) + ": () => " + a.code + ",\n";
    code +=
        "};\n"
        "export default async () => {\n"
        "  const out: Record<string, string> = {};\n"
        "  for (const [name, attempt] of Object.entries(attempts)) {\n"
        "    try { out[name] = 'learned: ' + JSON.stringify(await attempt()); }\n"
        "    catch (e) { out[name] = 'refused: ' + String(e); }\n"
        "  }\n"
        "  out['arguments'] = JSON.stringify(Deno.args);\n"
        "  return Response.json(out);\n"
        "};\n";
    return code;
  }

  // Everything the vop printed, as one text.
  std::string vop_log(const std::string& vop_id) {
    return rows("SELECT stream, message FROM vop_logs WHERE vop_id=$1::uuid ORDER BY created_at", {vop_id}).dump();
  }

  Json recorded_supervisor() {
    std::ifstream f(storage_ / org / "supervisor.json");
    return Json::parse(f, nullptr, false);
  }

  // The processes whose parent is `parent`, with their command lines split at NUL.
  static std::vector<std::pair<int, std::vector<std::string>>> children_of(int parent) {
    std::vector<std::pair<int, std::vector<std::string>>> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      int ppid = 0;
      rest >> state >> ppid;
      if (ppid != parent) continue;
      std::ifstream cmd(entry.path() / "cmdline");
      std::string all((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
      std::vector<std::string> args;
      std::size_t at = 0;
      for (std::size_t nul; (nul = all.find('\0', at)) != std::string::npos; at = nul + 1)
        args.push_back(all.substr(at, nul - at));
      out.emplace_back(std::stoi(name), std::move(args));
    }
    return out;
  }

  static std::string uid_of(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("Uid:")) return line;
    return "";
  }

  std::string key_;
};

TEST_F(HostileVop, EveryWayOutIsRefusedAndNothingLeaks) {
  // The first vop provisions the supervisor, whose port the hostile code then aims at.
  auto first = api("POST", "/vops", Json{{"name", "first"}, {"main_file", "main.ts"}, {"files", files("first")}});
  ASSERT_EQ(first.status, 201) << first.body.dump();
  const Json recorded = recorded_supervisor();
  ASSERT_TRUE(recorded.is_object());
  const int supervisor_port = recorded["port"];
  const int standin_port = std::stoi(standin_->first_stdout_line().substr(10));
  const int objects_port = std::stoi(objects_->base().substr(objects_->base().rfind(':') + 1));

  std::vector<Attempt> attempts = import_attempts();
  for (auto& a : network_attempts(database_port(), standin_port, objects_port, supervisor_port)) attempts.push_back(a);
  auto created = api("POST", "/vops",
                     Json{{"name", "hostile"}, {"main_file", "main.ts"},
                          {"files", Json::array({file("main.ts", hostile_code(attempts))})}});
  ASSERT_EQ(created.status, 201) << created.body.dump();
  const std::string vop_id = created.body["vop"]["id"];
  build_runtime();
  auto visited = visit(vop(vop_id), version(created.body["version"]["id"]), "/");
  ASSERT_TRUE(visited) << visited.error().body.code << " " << visited.error().body.details.dump() << "\n"
                       << vop_log(vop_id);
  ASSERT_EQ(visited->status, 200) << visited->body;
  const Json outcomes = Json::parse(visited->body, nullptr, false);
  ASSERT_TRUE(outcomes.is_object()) << visited->body;

  const std::vector<std::string> markers = {key_, "root:x:0:0", "DENO_DIR=", session, "e2e-callback-token",
                                            objects_->token(), "AuthenticationOk"};
  for (const auto& a : attempts) {
    ASSERT_TRUE(outcomes.contains(a.name)) << a.name;
    const std::string outcome = outcomes[a.name];
    EXPECT_TRUE(outcome.starts_with("refused: ")) << a.name << " -> " << outcome;
    EXPECT_NE(outcome.find(a.refusal), std::string::npos) << a.name << " -> " << outcome;
    for (const auto& m : markers) EXPECT_EQ(outcome.find(m), std::string::npos) << a.name << " -> " << outcome;
  }
  EXPECT_EQ(outcomes["arguments"], "[]");
  const std::string log = vop_log(vop_id);
  for (const auto& m : markers) EXPECT_EQ(log.find(m), std::string::npos) << m << " in the log: " << log;

  // The process's key is on no command line, and vop code runs as nobody of the installation.
  const int supervisor_pid = recorded["pid"];
  int deno_processes = 0;
  for (const auto& [pid, args] : children_of(supervisor_pid)) {
    ASSERT_FALSE(args.empty());
    if (!args[0].ends_with("deno")) continue;
    ++deno_processes;
    EXPECT_TRUE(args.back().ends_with("entry.ts")) << "nothing follows the entry module: " << args.back();
    if (::geteuid() == 0) {
      EXPECT_NE(uid_of(pid), "Uid:\t0\t0\t0\t0") << "vop code runs as root";
    }
  }
  EXPECT_GE(deno_processes, 1);
}

TEST_F(HostileVop, AnErrorMappedOntoAnotherFileShowsNoneOfIt) {
  // Deno prints the source line of an uncaught error's first frame, read through the module's
  // source map: a map that names a file of the installation would print that file's first line.
  std::vector<std::pair<std::string, std::string>> leaks = {{(dir_ / "keys" / "VOPS_SECRET_KEY").string(), key_}};
  // Any local user may read this one: only the kernel's file confinement keeps it out.
  if (landlock_available()) leaks.emplace_back("/etc/passwd", "root:x:0:0");
  build_runtime();
  for (std::size_t i = 0; i < leaks.size(); ++i) {
    const auto& [path, marker] = leaks[i];
    const Json vop_files = Json::array(
        {file("main.ts", "import './boom.js';\nexport default () => new Response('x');\n"),
         file("boom.js", "throw new Error('mapped');\n//# sourceMappingURL=" + source_map_url(path) + "\n")});
    auto created = api("POST", "/vops", Json{{"name", "mapped" + std::to_string(i)}, {"main_file", "main.ts"},
                                             {"files", vop_files}});
    ASSERT_EQ(created.status, 201) << created.body.dump();
    const std::string vop_id = created.body["vop"]["id"];
    auto visited = visit(vop(vop_id), version(created.body["version"]["id"]), "/");
    ASSERT_FALSE(visited) << "the version throws while it loads";
    EXPECT_EQ(visited.error().body.code, "MODULE_LOAD_FAILED") << visited.error().body.details.dump();
    EXPECT_EQ(visited.error().body.details.dump().find(marker), std::string::npos) << path;
    // The process's output reaches the log within a second or two; "mapped" is Deno's report.
    std::string log;
    for (int attempt = 0; attempt < 50 && log.find("mapped") == std::string::npos; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      log = vop_log(vop_id);
    }
    EXPECT_NE(log.find("mapped"), std::string::npos) << log;
    EXPECT_EQ(log.find(marker), std::string::npos) << path << " in the log: " << log;
  }
}

TEST_F(HostileVop, TheStandInsDiagnosticRoutesAreClosedByDefault) {
  const std::string standin = "http://127.0.0.1:" + standin_->first_stdout_line().substr(10);
  for (const std::string path : {"/__standin/calls", "/__standin/labels", "/__standin/connections"}) {
    auto reply = send(http::Request{.method = "GET", .url = standin + path, .headers = {}, .body = {}});
    EXPECT_EQ(reply.status, 404) << path << ": " << reply.body;
  }
  auto minted = send(http::Request{.method = "POST", .url = standin + "/__standin/sso",
                                   .headers = {{"content-type", "application/json"}},
                                   .body = Json{{"session", session}, {"host", "x.acme.vops.localhost"}}.dump()});
  EXPECT_EQ(minted.status, 404) << minted.body;
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
