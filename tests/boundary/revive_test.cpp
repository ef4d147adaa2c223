// Starting a ready organisation's supervisor again through the driver's revive step: its
// arguments, the outcome by exit status, the bound, and that the organisation's row is left
// alone.
#include "boundary/boundary_fixture.h"
#include "json/strict.h"

namespace brevant_vops::boundary {
namespace {
namespace BV_FILE_SCOPE {

// revive calls the driver with the arguments --revive, the storage ("default" here) and the org
// id, and sends nothing on standard input. Exit 0 counts as revived, while a non-zero exit or a
// signal fails. A megabyte of output still succeeds, and the org's row stays as it was in every
// case.
TEST_F(BoundaryTest, ReviveRunsTheDriversReviveStepForTheOrganisation) {
  const std::string address = "http://127.0.0.1:40999";
  struct Case {
    std::string name;
    std::string body;
    std::string code;  // empty: revived
  } cases[] = {
      {"exit 0", "", ""},
      {"exit 1", "sys.exit(1)", "BOUNDARY_REVIVE_FAILED"},
      {"death by a signal", "os.kill(os.getpid(), 9)", "BOUNDARY_REVIVE_FAILED"},
      {"much output", "sys.stdout.write('x' * 1000000)", ""},
  };
  for (const auto& c : cases) {
    auto org = new_org("ready", address);
    driver("keep('argv', json.dumps(sys.argv[1:]))\n" + c.body);
    auto b = boundary();
    auto got = run(b.revive(org));
    if (c.code.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().body.code;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), boundary_error(c.code)) << c.name;
    }
    auto argv = json::parse_strict(kept("argv").value_or("null"));
    ASSERT_TRUE(argv) << c.name;
    EXPECT_EQ(*argv, nlohmann::json({"--revive", "default", org.str()})) << c.name;
    EXPECT_EQ(kept("request.json"), "") << c.name << ": the revive step reads no request";
    // new_org sets no step, so the unchanged row shows "-" in both the step and the reason.
    EXPECT_EQ(row(org), "ready / - / - / " + address + " / -") << c.name;
  }
}

TEST_F(BoundaryTest, ReviveKillsADriverThatOverrunsOrCannotStart) {
  auto org = new_org("ready", "http://127.0.0.1:40999");
  shell_driver("echo $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 30");
  auto options = quick();
  options.interpreter = "sh";
  // When the driver overruns revive_bound, the result is BOUNDARY_REVIVE_TIMEOUT and the driver is
  // killed and reaped. An interpreter that cannot start gives the same BOUNDARY_DRIVER_UNAVAILABLE
  // as provisioning does.
  options.revive_bound = std::chrono::milliseconds(1000);
  auto got = run(boundary(options).revive(org));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), boundary_error("BOUNDARY_REVIVE_TIMEOUT"));
  EXPECT_TRUE(driver_gone());

  options.interpreter = "no-such-python-for-vops";
  got = run(boundary(options).revive(org));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), boundary_error("BOUNDARY_DRIVER_UNAVAILABLE"));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::boundary
