// The front door once its sessions are warm: the database round trips a served visit costs
// before the runtime is called, and changes to a vop that take effect on the very next visit
// although every statement of the visit is kept prepared.
#include "web/front_door/serve_vop_fixture.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

model::Author steady_author() {
  return model::Author{model::AuthorKind::member, ControlTest::acme().member_id, "steady-tests",
                       std::nullopt};
}

TEST_F(ServeVopTest, AServedVisitCostsTwoRoundTripsBeforeTheRuntime) {
  auto made = create_vop(acme());  // members only
  auto open = create_vop(acme());
  set_audience(open, "public");
  // A preview of the public vop: its head's version and the vop's own trigger file.
  const std::string preview = open.vop.name + "--dev";
  auto branched = run(pool().execute(
      "INSERT INTO vop_branches(org_id,vop_id,name,parent,preview_label,current_version_id) "
      "VALUES($1,$2,'dev','main',$3,$4)",
      acme().id, open.vop.id, preview, open.version.id));
  ASSERT_TRUE(branched) << branched.error().message;
  const std::string preview_host = preview + "." + acme().slug + "." + std::string(app_domain);
  struct Case {
    const char* name;
    const db::Created* vop;
    Headers headers;
    std::string host;  // the vop's own address when empty
  };
  const Case cases[] = {
      {"public, anonymous", &open, {}, ""},
      {"members only, bypass token", &made, {{"authorization", "Bearer " + made.token.token}}, ""},
      {"preview, anonymous", &open, {}, preview_host},
  };
  std::size_t receipts_open = 0, receipts_made = 0;
  for (const Case& c : cases) {
    std::size_t& receipts = c.vop == &open ? receipts_open : receipts_made;
    auto go = [&] {
      return c.host.empty() ? visit(*c.vop, "/", c.headers) : send("GET", "/", c.host);
    };
    // The first visit prepares the statements; its receipt is written before the count.
    ASSERT_EQ(outcome(go()), "200") << c.name;
    ASSERT_EQ(runs(*c.vop, ++receipts).size(), receipts) << c.name;

    const std::uint64_t before = pool().status().round_trips;
    ASSERT_EQ(outcome(go()), "200") << c.name;
    const std::uint64_t at_runtime = forwarded().back().round_trips;
    // The catalogue's row, then everything that depends on it.
    EXPECT_EQ(at_runtime - before, 2u) << c.name;
    ASSERT_EQ(runs(*c.vop, ++receipts).size(), receipts) << c.name;
  }
}

TEST_F(ServeVopTest, SwitchOffDeletionAndAudienceTakeEffectOnTheVeryNextVisit) {
  auto made = create_vop(acme());
  set_audience(made, "public");
  EXPECT_EQ(outcome(visit(made)), "200");

  auto off = run(store->set_disabled(acme().id, made.vop.id, "maintenance", steady_author()));
  ASSERT_TRUE(off);
  EXPECT_EQ(outcome(visit(made)), "403 VOP_DISABLED");
  auto on = run(store->set_disabled(acme().id, made.vop.id, std::nullopt, steady_author()));
  ASSERT_TRUE(on);
  EXPECT_EQ(outcome(visit(made)), "200");

  set_audience(made, "members");
  EXPECT_EQ(outcome(visit(made)), "302");
  set_audience(made, "public");
  EXPECT_EQ(outcome(visit(made)), "200");

  sql("UPDATE vops SET deleted_at=now(), recover_until=now()+interval '30 days' WHERE id=$1",
      made.vop.id);
  EXPECT_EQ(outcome(visit(made)), "410 VOP_DELETED");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
