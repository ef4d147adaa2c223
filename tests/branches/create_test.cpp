// Creating branches against the real database: what one creation writes, links, deploys and
// reserves, and every refusal with nothing left behind.
#include "branch_fixture.h"

namespace brevant_vops::testing::branches_fixture {
namespace {
namespace BV_FILE_SCOPE {

using CreateBranchTest = BranchTest;

TEST_F(CreateBranchTest, WritesTheBranchItsFirstVersionAndItsHistory) {
  const auto base = head("main");
  const auto before = event_count();
  auto made = make("dev");
  ASSERT_TRUE(made) << made.error().debug();
  // The preview label is the vop name, then "--", then the branch name.
  const std::string label = created.vop.name + "--dev";
  EXPECT_EQ(made->name, "dev");
  EXPECT_EQ(made->parent, "main");
  EXPECT_EQ(made->preview_label, label);
  ASSERT_TRUE(made->current_version_id);

  // The first version has the base's files, its own id and the next sequence, on the branch.
  auto first = head("dev");
  EXPECT_EQ(first.id, *made->current_version_id);
  EXPECT_NE(first.id, base.id);
  EXPECT_EQ(first.files, base.files);
  EXPECT_EQ(first.main_file, base.main_file);
  // The first version on a branch takes the next sequence after its base's.
  EXPECT_EQ(first.sequence, base.sequence + 1);
  EXPECT_EQ(link(first.id), (nlohmann::json{{"branch", "dev"}, {"parent_id", base.id.str()},
                                            {"merge_parent_id", nullptr}, {"approver_id", nullptr},
                                            {"approver_client", nullptr}}));
  // main is untouched.
  EXPECT_EQ(head("main").id, base.id);
  EXPECT_EQ(run(store.get(org(), vop()))->current_version_id, base.id);

  EXPECT_EQ(events(before),
            (std::vector<nlohmann::json>{
                {{"kind", "version.saved"},
                 {"details", {{"branch", "dev"}, {"restored_from", nullptr}, {"version_id", first.id.str()}}}},
                {{"kind", "branch.created"},
                 {"details", {{"branch", "dev"}, {"parent", "main"}, {"preview_label", label}}}}}));
  // Creation reserved the label for this vop, deployed the first version, and told the runtime
  // about the organisation's commit.
  EXPECT_EQ(hosting->reserved().back(), (FakeHosting::Call{org(), label, vop()}));
  EXPECT_EQ(runtime->deploys().back().version_id, first.id);
  EXPECT_EQ(runtime->committed_orgs().back(), org());

  // From a branch other than main, too; the list puts main first, then oldest first.
  auto grandchild = make("feature", "dev");
  ASSERT_TRUE(grandchild) << grandchild.error().debug();
  // A branch of dev starts from dev's first version.
  EXPECT_EQ(link(*grandchild->current_version_id)["parent_id"], first.id.str());
  auto versions = run(branches::versions(store, org(), vop(), "feature"));
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 1u);
  auto listed = run(branches::list(store, org(), vop()));
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& b : *listed) names.push_back(b.name);
  // dev was created before feature, so the list reads main, dev, feature.
  EXPECT_EQ(names, (std::vector<std::string>{"main", "dev", "feature"}));
}

TEST_F(CreateBranchTest, RefusalsLeaveNothingBehind) {
  const auto base = head("main").id;
  const auto branches_before = count("SELECT count(*) FROM vop_branches WHERE vop_id='" + vop().str() + "'");
  const auto versions_before = count("SELECT count(*) FROM versions WHERE vop_id='" + vop().str() + "'");
  // taken is created after the counts, so every later count allows for it.
  child("taken");

  struct Case {
    const char* name;
    branches::CreateBranch input;
    std::string outcome;
    std::string message;
  };
  const std::string name_refusal = "Choose a lowercase DNS branch name other than main.";
  const Case cases[] = {
      {"main", {"main", "main", base}, "400 INVALID_REQUEST", name_refusal},
      {"upper case", {"Main", "main", base}, "400 INVALID_REQUEST", name_refusal},
      {"leading hyphen", {"-dev", "main", base}, "400 INVALID_REQUEST", name_refusal},
      {"trailing hyphen", {"dev-", "main", base}, "400 INVALID_REQUEST", name_refusal},
      {"64 characters", {std::string(64, 'a'), "main", base}, "400 INVALID_REQUEST", name_refusal},
      {"unknown parent", {"x", "nowhere", base}, "404 NOT_FOUND",
       "This vop or record was not found in your organisation."},
      {"stale base", {"x", "taken", base}, "409 VERSION_CONFLICT",
       "This branch changed. Review its latest version before saving."},
      {"name already in the vop", {"taken", "main", base}, "409 ALREADY_EXISTS",
       "This name or record is already reserved."},
  };
  for (const auto& c : cases) {
    auto got = run(branches::create(store, org(), vop(), author, c.input));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(outcome(got), c.outcome) << c.name;
    EXPECT_EQ(got.error().body.message, c.message) << c.name;
  }
  // Repeated outside the table to check the details, which name the parent and its current head.
  auto stale = run(branches::create(store, org(), vop(), author, {"x", "taken", base}));
  EXPECT_EQ(stale.error().body.details,
            (nlohmann::json{{"branch", "taken"}, {"current_version_id", head("taken").id.str()}}));

  // The platform's refusal is the answer, and the transaction rolls back.
  hosting->hold_label(created.vop.name + "--held", auth::Held::Kind::app);
  auto held = make("held");
  EXPECT_EQ(outcome(held), "409 ADDRESS_HELD_BY_APP");
  // The +1 is taken's; the held creation left no branch, no version and no branch.created event
  // behind.
  EXPECT_EQ(count("SELECT count(*) FROM vop_branches WHERE vop_id='" + vop().str() + "'"), branches_before + 1);
  EXPECT_EQ(count("SELECT count(*) FROM versions WHERE vop_id='" + vop().str() + "'"), versions_before + 1);
  EXPECT_EQ(count("SELECT count(*) FROM history_events WHERE vop_id='" + vop().str() +
                  "' AND kind='branch.created'"), 1);

  // Another vop's name equal to this branch's label: the unique label refuses the branch.
  create(owner, created.vop.name + "--clash");
  EXPECT_EQ(outcome(make("clash")), "409 ALREADY_EXISTS");
}

TEST_F(CreateBranchTest, PreviewLabelMustFitOneDnsLabel) {
  // A vop name of 40 characters: 40 + 2 + 21 = 63 fits, one more does not.
  auto long_name = label("v");
  // Pads the generated name with x to exactly 40 characters, assuming label() returns fewer.
  long_name += std::string(40 - long_name.size(), 'x');
  auto vop40 = create(owner, long_name);
  auto base = vop40.version.id;
  // 40 + 2 + 22 = 64, one past a DNS label.
  auto too_long = run(branches::create(store, org(), vop40.vop.id, author, {std::string(22, 'b'), "main", base}));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(brief(too_long.error()),
            "400 INVALID_REQUEST The vop name plus -- plus branch name must fit 63 characters.");
  auto fits = run(branches::create(store, org(), vop40.vop.id, author, {std::string(21, 'b'), "main", base}));
  ASSERT_TRUE(fits) << fits.error().debug();
  EXPECT_EQ(fits->preview_label.size(), 63u);
}

TEST_F(CreateBranchTest, TheLimitIsReadAtEveryCreation) {
  child("one");
  // main and "one": two branches.
  {
    // main and one already count 2, so a limit of 2 is full.
    ScopedEnv limit("VOPS_LIMIT_BRANCHES_PER_VOP", "2");
    auto full = make("two");
    ASSERT_FALSE(full);
    EXPECT_EQ(brief(full.error()), "409 BRANCH_LIMIT This vop has reached its branches per vop limit.");
    EXPECT_EQ(full.error().body.details,
              (nlohmann::json{{"limit", "branches per vop"}, {"current", 2}, {"maximum", 2},
                              {"action", "Use an existing branch or ask the operator to raise this limit."}}));
    // The count comes before the insert: a repeated name at the limit meets the limit.
    EXPECT_EQ(outcome(make("one")), "409 BRANCH_LIMIT");
  }
  // Zero, negative, non-numeric, empty and space-led values are all treated as a missing
  // configuration.
  for (const char* bad : {"0", "-3", "ten", "", " 3"}) {
    ScopedEnv limit("VOPS_LIMIT_BRANCHES_PER_VOP", bad);
    EXPECT_EQ(outcome(make("two")), "503 BRANCH_LIMIT_NOT_CONFIGURED") << '"' << bad << '"';
  }
  {
    // "+3" reads as 3, so two becomes the third branch.
    ScopedEnv limit("VOPS_LIMIT_BRANCHES_PER_VOP", "+3");
    EXPECT_EQ(outcome(make("two")), "ok");
  }
  {
    // With the variable unset, a fourth branch is created.
    ScopedEnv limit("VOPS_LIMIT_BRANCHES_PER_VOP", std::nullopt);
    EXPECT_EQ(outcome(make("three")), "ok");
  }
}

TEST_F(CreateBranchTest, ARuntimeRefusalRollsTheCreationBack) {
  runtime->answer_deploys_with(model::Uuid::v4());
  auto refused = make("dev");
  ASSERT_FALSE(refused);
  EXPECT_EQ(brief(refused.error()),
            "502 RUNTIME_VERSION_MISMATCH The branch was not published; runtime prepared another version.");
  runtime->answer_deploys_with(std::nullopt);
  // Only main's row remains.
  EXPECT_EQ(count("SELECT count(*) FROM vop_branches WHERE vop_id='" + vop().str() + "'"), 1);
  // The fake may hold earlier reservations, so only the last one is compared with dev's label.
  EXPECT_TRUE(hosting->reserved().empty() || hosting->reserved().back().label != created.vop.name + "--dev");
  // Nothing of the refused creation blocks the same name afterwards.
  EXPECT_EQ(outcome(make("dev")), "ok");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::branches_fixture
