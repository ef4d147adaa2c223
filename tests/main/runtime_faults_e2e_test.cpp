// The runtime under load and faults, end to end through the real service, the local supervisor
// and Deno: more vops than the supervisor's process cap, and a supervisor killed while the
// service runs.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_visit.h"
#include "service_fixture.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

using namespace e2e;

struct Visited {
  int status = 0;
  std::string code;  // the error code of a JSON error answer
};

// One visit through the service's front door, addressed by its Host header alone.
Visited visit_address(int port, const std::string& host) {
  auto [status, text] = visit_host(port, host);
  Visited out{status, ""};
  auto body = Json::parse(text, nullptr, false);
  if (out.status != 200 && body.is_object() && body.contains("error")) out.code = body["error"].value("code", "");
  return out;
}

class RuntimeFaults : public ServiceWithSupervisor {
 protected:
  struct Public {
    std::string id;
    std::string host;
  };
  // A public vop answering its own name.
  Public public_vop(const std::string& name) {
    auto created = api("POST", "/vops", Json{{"name", name}, {"main_file", "main.ts"},
                                             {"files", Json::array({file("main.ts", "export default () => new Response('" +
                                                                                        name + "');\n")})}});
    EXPECT_EQ(created.status, 201) << created.body.dump();
    const std::string id = created.body["vop"]["id"];
    auto shown = api("GET", "/vops/" + id + "/audience");
    const Json revision = shown.body.contains("policy") ? shown.body["policy"]["revision"] : shown.body["revision"];
    auto opened = api("PUT", "/vops/" + id + "/audience",
                      Json{{"audience", "public"}, {"invited", Json::array()}, {"base_revision", revision},
                           {"confirm_public", true}});
    EXPECT_EQ(opened.status, 200) << opened.body.dump();
    return {id, name + ".acme.vops.localhost"};
  }

  Json recorded_supervisor() {
    std::ifstream f(storage_ / org / "supervisor.json");
    return Json::parse(f, nullptr, false);
  }
};

class ProcessCap : public RuntimeFaults {
 protected:
  ProcessCap() { extra_env_["VOPS_SUPERVISOR_MAX_PROCESSES"] = "2"; }
};

TEST_F(ProcessCap, MoreVopsThanTheCapAnswerOnlyTheirOwnAnswerOrTheCapacityRefusal) {
  // One client each for three vops over a cap of two: each visit either finds its vop's
  // process, makes room by stopping one that nobody is using, or is refused at once.
  std::vector<std::string> hosts;
  for (const char* name : {"one", "two", "three"}) hosts.push_back(public_vop(name).host);
  ASSERT_FALSE(HasFailure());

  std::mutex mu;
  std::map<std::string, int> answered;  // "200" or "<status> <code>"
  std::map<std::string, int> served;    // 200s per vop
  std::vector<std::thread> clients;
  const auto until = Clock::now() + std::chrono::seconds(90);
  for (const auto& host : hosts)
    clients.emplace_back([&, host] {
      // Each client wants five answers; a refused one comes back a little later, as a
      // browser that is told to retry would.
      for (int got = 0; got < 5 && Clock::now() < until;) {
        auto v = visit_address(port_, host);
        {
          std::lock_guard lock(mu);
          ++answered[v.status == 200 ? "200" : std::to_string(v.status) + " " + v.code];
          served[host] += v.status == 200;
        }
        if (v.status == 200)
          ++got;
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  for (auto& c : clients) c.join();

  for (const auto& [answer, n] : answered)
    EXPECT_TRUE(answer == "200" || answer == "503 RUNTIME_PROCESS_CAPACITY") << n << " answers " << answer;
  for (const auto& host : hosts) EXPECT_EQ(served[host], 5) << host << " was not served by turns";
  build_runtime();
  EXPECT_LE(supervisor_health()["processes"].get<int>(), 2);
}

TEST_F(RuntimeFaults, AKilledSupervisorServesAgainWithoutTheServiceRestarting) {
  const auto vop = public_vop("sturdy");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(visit_address(port_, vop.host).status, 200);
  const int killed = recorded_supervisor()["pid"].get<int>();
  const std::string killed_at = rows("SELECT now()::text AS t")[0]["t"];
  ASSERT_EQ(::kill(killed, SIGKILL), 0);

  // Visits fail while it is gone, then the service has it started again on its address and
  // its vop is staged anew on the first visit.
  std::map<std::string, int> meanwhile;
  bool back = false;
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (!back && Clock::now() < until) {
    auto v = visit_address(port_, vop.host);
    back = v.status == 200;
    if (!back) {
      ++meanwhile[std::to_string(v.status) + " " + v.code];
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(back) << "the vop was not served again";
  for (const auto& [answer, n] : meanwhile)
    EXPECT_EQ(answer, "503 SUPERVISOR_UNAVAILABLE") << n << " answers";
  const int revived = recorded_supervisor()["pid"].get<int>();
  EXPECT_NE(revived, killed);
  EXPECT_EQ(::kill(revived, 0), 0);

  // Its logs are collected again, by the same pass that reconciled it and so closed the outage.
  const std::string since_kill =
      "SELECT event_id FROM vop_logs WHERE vop_id=$1::uuid AND stream='system' AND created_at>$2::timestamptz";
  for (int i = 0; i < 200 && rows(since_kill, {vop.id, killed_at}).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(rows(since_kill, {vop.id, killed_at}).empty()) << "no log line collected since the kill";

  // The outage and the recovery are logged once each, by the service that kept running.
  const std::string log = stop_service();
  auto count = [&](const std::string& text) {
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Organisation supervisor unreachable; starting it again"), 1) << log;
  EXPECT_EQ(count("Organisation supervisor answers again"), 1) << log;
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
