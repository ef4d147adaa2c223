// Provisioning a supervisor through the driver script: the report protocol, the driver's
// process and environment, the health wait, and `ensure`'s states, bound and lock.
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "boundary/boundary_fixture.h"
#include "json/strict.h"

namespace brevant_vops::boundary {
namespace {
namespace BV_FILE_SCOPE {

TEST_F(BoundaryTest, DriverReportsDecideTheOutcomeAndTheRow) {
  // A provisioned row is state ready, step ready, no reason, the supervisor's address and no
  // container.
  const std::string ready = "ready / ready / - / SUPERVISOR / -";
  struct Case {
    std::string name;
    std::string body;
    std::string code;  // empty: provisioned
    std::string row;   // SUPERVISOR: the scripted supervisor's address
    // killed marks a driver that sleeps after its decisive line. The boundary must stop that
    // process on the spot, not wait the 30 seconds, and driver_gone checks that it was reaped.
    bool killed = false;
  } cases[] = {
      {"prints nothing", "", "BOUNDARY_ADDRESS_MISSING",
       "failed / failed / BOUNDARY_ADDRESS_MISSING / - / -"},
      {"an empty line", "print(flush=True)\ntime.sleep(30)", "BOUNDARY_DRIVER_PROTOCOL",
       "failed / failed / BOUNDARY_DRIVER_PROTOCOL / - / -", true},
      {"a JSON number", "sys.stdout.write('5\\n')\nsys.stdout.flush()\ntime.sleep(30)",
       "BOUNDARY_DRIVER_PROTOCOL", "failed / failed / BOUNDARY_DRIVER_PROTOCOL / - / -", true},
      {"no step", "say(address=SUPERVISOR)", "BOUNDARY_DRIVER_PROTOCOL",
       "failed / failed / BOUNDARY_DRIVER_PROTOCOL / - / -"},
      {"a step that is no text", "say(step=3, address=SUPERVISOR)", "BOUNDARY_DRIVER_PROTOCOL",
       "failed / failed / BOUNDARY_DRIVER_PROTOCOL / - / -"},
      {"a reason", "say(step='quota', reason='ORG_QUOTA_EXCEEDED')\ntime.sleep(30)",
       "ORG_QUOTA_EXCEEDED", "failed / failed / ORG_QUOTA_EXCEEDED / - / -", true},
      {"a null reason", "say(step='a', reason=None)\nsay(step='b', address=SUPERVISOR)", "",
       ready},
      {"two addresses",
       "say(step='first', address='http://127.0.0.1:1')\nsay(step='second', address=SUPERVISOR)",
       "", ready},
      {"exit 1 after an address", "say(step='started', address=SUPERVISOR)\nsys.exit(1)",
       "BOUNDARY_PROVISION_FAILED", "failed / failed / BOUNDARY_PROVISION_FAILED / - / -"},
      {"death by a signal", "say(step='started', address=SUPERVISOR)\nos.kill(os.getpid(), 9)",
       "BOUNDARY_PROVISION_FAILED", "failed / failed / BOUNDARY_PROVISION_FAILED / - / -"},
      {"a line that is not UTF-8",
       "sys.stdout.buffer.write(b'{\"step\": \"\\xff\"}\\n')\nsys.stdout.flush()\ntime.sleep(30)",
       "BOUNDARY_DRIVER_FAILED", "failed / failed / BOUNDARY_DRIVER_FAILED / - / -", true},
      {"CRLF, a container and a last line without its end",
       "name = 'c-' + json.loads(request)['org_id']\n"
       "sys.stdout.write(json.dumps({'step': 'boot', 'container': name}) + '\\r\\n')\n"
       "sys.stdout.write(json.dumps({'step': 'up', 'address': SUPERVISOR}))",
       "", "ready / ready / - / SUPERVISOR / c-{org}"},
  };
  for (const auto& c : cases) {
    auto org = new_org();
    healthy_for(org);
    driver(c.body);
    auto b = boundary();
    auto got = run(b.ensure(org));
    // The placeholders are filled in per case, because the supervisor's address and the org id are
    // known only at run time.
    std::string expected_row = std::regex_replace(c.row, std::regex("SUPERVISOR"),
                                                  supervisor_->address());
    expected_row = std::regex_replace(expected_row, std::regex("\\{org\\}"), org.str());
    EXPECT_EQ(row(org), expected_row) << c.name;
    if (c.code.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, (SupervisorEndpoint{supervisor_->address(), b.token(org)})) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), boundary_error(c.code)) << c.name;
    }
    if (c.killed) {
      EXPECT_TRUE(driver_gone()) << c.name;
    }
  }
}

// An org_limits row of 9 for log_retention_days must reach the driver in place of the default,
// next to the log limits 100 and 50 from test_limits.
TEST_F(BoundaryTest, DriverGetsTheRequestOnStandardInputAndNoneOfTheServiceSecrets) {
  auto org = new_org();
  sql("INSERT INTO org_limits (org_id, name, value, set_by_kind, set_by_id) VALUES ('" +
      org.str() + "', 'log_retention_days', 9, 'member', '" + model::Uuid::v4().str() + "')");
  healthy_for(org);
  driver("say(step='up', address=SUPERVISOR)");
  // Every name in driver_withheld is set in this process before the run and removed right after
  // it, so the test proves they are stripped from the driver's environment and none of them leaks
  // into later tests.
  for (auto secret : driver_withheld) setenv(std::string(secret).c_str(), "do-not-pass", 1);
  // An ordinary variable such as this marker, and PATH, must still reach the driver, so the
  // environment is filtered rather than emptied.
  setenv("BREVANT_DRIVER_MARKER", "passed", 1);
  auto b = boundary();
  auto got = run(b.ensure(org));
  for (auto secret : driver_withheld) unsetenv(std::string(secret).c_str());
  unsetenv("BREVANT_DRIVER_MARKER");
  ASSERT_TRUE(got) << got.error();

  // The request is one compact JSON object with its keys in sorted order, including nested limits.
  // An unset proof controller is null, and the token is the same one that token() returns.
  const std::string expected =
      R"({"assets":")" + assets_.string() +
      R"(","binaries":"/opt/vops/bin","image":"vops-supervisor:test",)"
      R"("import_host":"vops.brevant.com","limits":{"endpoint_requests_per_minute":120,)"
      R"("inbox_messages_per_hour":60,"log_lines_per_day":100000,"log_lines_per_run":100,)"
      R"("log_retention_days":9,"log_ring_lines":50,"vops_per_org":50,"wall_clock_ms":60000},)"
      R"("org_id":")" + org.str() +
      R"(","prefix":"vops-org-","proof_controller":null,"storage":"default","token":")" +
      b.token(org) + R"("})";
  EXPECT_EQ(kept("request.json"), expected);

  auto env = json::parse_strict(kept("env.json").value()).value();
  for (auto secret : driver_withheld) EXPECT_FALSE(env.contains(secret)) << secret;
  EXPECT_EQ(env.value("BREVANT_DRIVER_MARKER", ""), "passed");
  EXPECT_TRUE(env.contains("PATH"));
}

// Health depends only on the body, never on the status code. A 503 carrying ok true and the exact
// id passes. A missing id, another organisation's id, the id in upper case, ok given as text, or a
// body that is not an object all fail.
TEST_F(BoundaryTest, HealthNeedsThisOrganisationsIdAndOkWhateverTheStatus) {
  struct Case {
    std::string name;
    int status;
    nlohmann::json body;  // ORG stands for the organisation's id
    bool healthy;
  } cases[] = {
      {"503 with ok and the id", 503, {{"ok", true}, {"org_id", "ORG"}}, true},
      {"no org_id", 200, {{"ok", true}}, false},
      {"another organisation", 200, {{"ok", true}, {"org_id", model::Uuid::v4().str()}}, false},
      {"the id in upper case", 200, {{"ok", true}, {"org_id", "UPPER"}}, false},
      {"ok as text", 200, {{"ok", "true"}, {"org_id", "ORG"}}, false},
      {"an array", 200, nlohmann::json::array({true}), false},
  };
  for (const auto& c : cases) {
    auto org = new_org();
    auto body = c.body;
    if (body.is_object() && body.value("org_id", "") == "ORG") body["org_id"] = org.str();
    if (body.is_object() && body.value("org_id", "") == "UPPER") {
      std::string upper = org.str();
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      body["org_id"] = upper;
    }
    supervisor_->on("GET", "/health", [status = c.status, body](const testing::SupervisorCall&) {
      return testing::json_reply(status, body);
    });
    driver("say(step='up', address=SUPERVISOR)");
    // The supervisor lives for the whole test, so calls are counted from this point to isolate the
    // current case.
    const auto before = supervisor_->calls("GET", "/health").size();
    auto b = boundary();
    auto got = run(b.ensure(org));
    auto health = supervisor_->calls("GET", "/health");
    ASSERT_GT(health.size(), before) << c.name;
    EXPECT_EQ(health.back().authorization, "Bearer " + b.token(org)) << c.name;
    if (c.healthy) {
      EXPECT_TRUE(got) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), boundary_error("SUPERVISOR_NOT_READY")) << c.name;
      // A failing health check is retried for every attempt that quick() allows, three here,
      // before the org is marked failed with SUPERVISOR_NOT_READY.
      EXPECT_EQ(health.size() - before, 3u) << c.name;  // every attempt of quick()
      EXPECT_EQ(row(org), "failed / failed / SUPERVISOR_NOT_READY / - / -") << c.name;
    }
  }
}

// The health probe follows a 302 to /v2/health on the same supervisor and sends the bearer token
// again on the followed request.
TEST_F(BoundaryTest, HealthFollowsARedirectOnTheSupervisorWithItsToken) {
  auto org = new_org();
  supervisor_->on("GET", "/health", [](const testing::SupervisorCall&) {
    auto moved = testing::json_reply(302, nlohmann::json::object());
    moved.set_header("location", "/v2/health");
    return moved;
  });
  supervisor_->on("GET", "/v2/health", [org](const testing::SupervisorCall&) {
    return testing::json_reply(200, {{"ok", true}, {"org_id", org.str()}});
  });
  driver("say(step='up', address=SUPERVISOR)");
  auto b = boundary();
  ASSERT_TRUE(run(b.ensure(org)));
  auto followed = supervisor_->calls("GET", "/v2/health");
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0].authorization, "Bearer " + b.token(org));
}

TEST_F(BoundaryTest, ADriverThatHangsIsKilledAtTheBound) {
  // A shell driver: it starts at once even on a loaded machine, so the short bound expires
  // while it sleeps rather than before it has started.
  auto org = new_org();
  shell_driver("echo $$ > \"$(dirname \"$0\")/pid\"\n"
               "echo '{\"step\": \"pulling image\"}'\n"
               "exec sleep 30");
  auto options = quick();
  options.interpreter = "sh";
  // The driver reports one step and then sleeps for 30 s, so the 1000 ms bound expires first. That
  // yields BOUNDARY_PROVISION_TIMEOUT, a failed row, and a driver that is killed and reaped.
  options.bound = std::chrono::milliseconds(1000);
  auto b = boundary(options);
  auto got = run(b.ensure(org));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), boundary_error("BOUNDARY_PROVISION_TIMEOUT"));
  EXPECT_EQ(row(org), "failed / failed / BOUNDARY_PROVISION_TIMEOUT / - / -");
  EXPECT_TRUE(driver_gone());
}

TEST_F(BoundaryTest, DriverThatCannotStartOrAContainerNameTakenFails) {
  {
    auto org = new_org();
    driver("say(step='up', address=SUPERVISOR)");
    auto options = quick();
    // An interpreter that cannot be started fails with its own code and still leaves a failed row.
    options.interpreter = "no-such-python-for-vops";
    auto b = boundary(options);
    auto got = run(b.ensure(org));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), boundary_error("BOUNDARY_DRIVER_UNAVAILABLE"));
    EXPECT_EQ(row(org), "failed / failed / BOUNDARY_DRIVER_UNAVAILABLE / - / -");
  }
  {
    auto holder = new_org();
    const std::string taken = "taken-" + holder.str();
    sql("UPDATE orgs SET runtime_container='" + taken + "' WHERE id='" + holder.str() + "'");
    auto org = new_org();
    healthy_for(org);
    // A container name already held by another org's row fails the run with 409 ALREADY_EXISTS,
    // even though an address follows it. The failed row and the reaped driver show that
    // provisioning stops at the clash.
    driver("say(step='naming', container='" + taken + "')\nsay(step='up', address=SUPERVISOR)");
    auto b = boundary();
    auto got = run(b.ensure(org));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, 409);
    EXPECT_EQ(got.error().body.code, "ALREADY_EXISTS");
    EXPECT_EQ(row(org), "failed / failed / ALREADY_EXISTS / - / -");
    EXPECT_TRUE(driver_gone());
  }
}

// None of these cases runs the driver. A failed or provisioning org needs repair, and a failed
// org's row, including runtime_updated_at, is left exactly as it was. A ready org without an
// address is refused. A ready org with an address is answered from the row alone. An unknown id is
// an internal error that creates no row. A stored limit of 900000 for wall_clock_ms is refused
// before the driver starts and leaves a failed row.
TEST_F(BoundaryTest, EnsureActsOnTheStateItReadsUnderTheLock) {
  driver("say(step='up', address=SUPERVISOR)");
  auto b = boundary();
  {
    auto org = new_org("failed");
    sql("UPDATE orgs SET runtime_step='failed', runtime_reason='OLD', "
        "runtime_updated_at='2020-01-01T00:00:00Z' WHERE id='" + org.str() + "'");
    auto got = run(b.ensure(org));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), boundary_error("BOUNDARY_REPAIR_REQUIRED"));
    EXPECT_EQ(row(org), "failed / failed / OLD / - / -");
    EXPECT_EQ(sql("SELECT runtime_updated_at = '2020-01-01T00:00:00Z' FROM orgs WHERE id='" +
                  org.str() + "'"),
              "t");
  }
  {
    auto got = run(b.ensure(new_org("provisioning")));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), boundary_error("BOUNDARY_REPAIR_REQUIRED"));
  }
  {
    auto got = run(b.ensure(new_org("ready")));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), boundary_error("ORG_RUNTIME_NOT_READY"));
  }
  {
    auto org = new_org("ready", "http://127.0.0.1:4321");
    auto got = run(b.ensure(org));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (SupervisorEndpoint{"http://127.0.0.1:4321", b.token(org)}));
  }
  {
    auto org = model::Uuid::v4();
    auto got = run(b.ensure(org));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, 500);
    EXPECT_EQ(got.error().body.code, "INTERNAL_ERROR");
    EXPECT_EQ(sql("SELECT count(*) FROM orgs WHERE id='" + org.str() + "'"), "0");
  }
  {
    auto org = new_org();
    sql("INSERT INTO org_limits (org_id, name, value, set_by_kind, set_by_id) VALUES ('" +
        org.str() + "', 'wall_clock_ms', 900000, 'member', '" + model::Uuid::v4().str() + "')");
    auto got = run(b.ensure(org));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().body.code, "ORG_LIMIT_OUT_OF_RANGE");
    EXPECT_EQ(row(org), "failed / failed / ORG_LIMIT_OUT_OF_RANGE / - / -");
  }
  // None of these ran the driver.
  EXPECT_EQ(kept("runs"), std::nullopt);
}

TEST_F(BoundaryTest, ConcurrentEnsuresProvisionOnce) {
  auto org = new_org();
  healthy_for(org);
  // The driver sleeps for 0.3 s so that both ensures overlap on the loop. Both get the same
  // endpoint, and the runs file holds a single line, so the second caller waits for the first run
  // instead of starting a driver of its own.
  driver("time.sleep(0.3)\nsay(step='up', address=SUPERVISOR)");
  auto b = boundary();
  auto first = boost::asio::co_spawn(io_->io(), b.ensure(org), boost::asio::use_future);
  auto second = boost::asio::co_spawn(io_->io(), b.ensure(org), boost::asio::use_future);
  auto one = first.get();
  auto two = second.get();
  ASSERT_TRUE(one) << one.error();
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*one, *two);
  EXPECT_EQ(kept("runs"), "run\n");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::boundary
