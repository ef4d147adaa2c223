// Saves, restores and merges on branches against the real database: what each links and
// records, the stale-base refusals, and a merge that publishes only once every conflicting
// path has an explicit resolution.
#include "branch_fixture.h"
#include "branches/publish.h"
#include "db/store.h"

namespace brevant_vops::testing::branches_fixture {
namespace {
namespace BV_FILE_SCOPE {

using BranchChangesTest = BranchTest;

// Builds the two-file set the fixture started with; lib defaults to its original content, so only
// main.ts changes unless a test asks otherwise.
std::vector<model::FileInput> files(std::string main, std::string lib = "lib v1") {
  return {{"main.ts", std::move(main)}, {"lib.ts", std::move(lib)}};
}

TEST_F(BranchChangesTest, SaveOnABranchMovesOnlyThatBranch) {
  // The branch's first version; it becomes the parent of dev's next save and, later, the stale
  // base.
  const auto first = *child("dev").current_version_id;
  const auto main_before = head("main");
  const auto before = event_count();

  auto saved = save_on("dev", files("dev v2"));
  ASSERT_TRUE(saved) << saved.error().debug();
  EXPECT_EQ(head("dev").id, saved->id);
  EXPECT_EQ(saved->files.at("main.ts"), "dev v2");
  EXPECT_EQ(saved->main_file, "main.ts");  // kept from the current version
  EXPECT_EQ(saved->author_label, std::nullopt);
  EXPECT_EQ(link(saved->id)["branch"], "dev");
  EXPECT_EQ(link(saved->id)["parent_id"], first.str());
  // A save on a branch names the branch in its event details; the save on main in the next test
  // carries no branch.
  EXPECT_EQ(events(before), (std::vector<nlohmann::json>{
                                {{"kind", "version.saved"},
                                 {"details", {{"branch", "dev"}, {"restored_from", nullptr},
                                              {"version_id", saved->id.str()}}}}}));
  // The vop, its working files and main are where they were.
  EXPECT_EQ(run(store.get(org(), vop()))->current_version_id, main_before.id);
  // The working files still hold main's original content, so a branch save does not write the
  // files table.
  EXPECT_EQ(scalar("SELECT content FROM files WHERE vop_id='" + vop().str() + "' AND path='main.ts'"),
            "main v1");

  // A second save from the same base is stale, and writes nothing.
  const auto count_before = version_count();
  // dev's head is now saved, so first is an outdated base and the save must be refused.
  auto stale = save_on("dev", files("dev v3"), first);
  ASSERT_FALSE(stale);
  EXPECT_EQ(brief(stale.error()),
            "409 VERSION_CONFLICT This branch changed. Review its latest version before saving.");
  // The refusal names the branch and its current version, so the caller knows which version to
  // review.
  EXPECT_EQ(stale.error().body.details,
            (nlohmann::json{{"branch", "dev"}, {"current_version_id", saved->id.str()}}));
  EXPECT_EQ(version_count(), count_before);

  // Without a main file the current one must be among the files.
  auto missing = save_on("dev", {{"other.ts", "x"}});
  // No main file is named, and the current main.ts is not among the files.
  EXPECT_EQ(brief(missing.error()), "400 INVALID_REQUEST The main request file must exist in this save.");
  // Naming other.ts as the main file makes it valid; the base defaults to dev's head, which the
  // refused save left unchanged.
  EXPECT_EQ(outcome(save_on("dev", {{"other.ts", "x"}}, std::nullopt, "other.ts")), "ok");
  // An unknown branch gives 404 even with a real version id as base.
  EXPECT_EQ(outcome(save_on("nowhere", files("x"), saved->id)), "404 NOT_FOUND");
}

TEST_F(BranchChangesTest, SaveOnMainGoesThroughTheVopsOwnSavePath) {
  child("dev");
  auto on_branch = save_on("dev", files("dev v2"));
  ASSERT_TRUE(on_branch);
  const auto previous = head("main");
  const auto before = event_count();

  auto saved = save_on("main", files("main v2"));
  ASSERT_TRUE(saved) << saved.error().debug();
  // One sequence for every branch of the vop.
  EXPECT_EQ(saved->sequence, on_branch->sequence + 1);
  auto vop_now = run(store.get(org(), vop()));
  // Only a save on main moves the vop's current version and rewrites its working files.
  EXPECT_EQ(vop_now->current_version_id, saved->id);
  EXPECT_EQ(head("main").id, saved->id);
  EXPECT_EQ(scalar("SELECT content FROM files WHERE vop_id='" + vop().str() + "' AND path='main.ts'"),
            "main v2");
  // The parent is main's previous head, and a plain save has no merge parent and no approver.
  EXPECT_EQ(link(saved->id), (nlohmann::json{{"branch", "main"}, {"parent_id", previous.id.str()},
                                             {"merge_parent_id", nullptr}, {"approver_id", nullptr},
                                             {"approver_client", nullptr}}));
  // The ordinary save's event carries no branch.
  EXPECT_EQ(events(before), (std::vector<nlohmann::json>{
                                {{"kind", "version.saved"},
                                 {"details", {{"restored_from", nullptr}, {"version_id", saved->id.str()}}}}}));
}

TEST_F(BranchChangesTest, RestoreAnyVersionOfTheVopOntoABranch) {
  child("dev");
  auto dev2 = save_on("dev", files("dev v2"));
  auto main2 = save_on("main", files("main v2", "lib v2"));
  ASSERT_TRUE(dev2 && main2);
  const auto before = event_count();
  auto restore = [&](model::Uuid version, model::Uuid base, std::optional<model::Author> who) {
    return run(branches::restore(store, org(), vop(), "dev", version, who, model::RestoreVersion{base}));
  };

  // Without a caller: a stale base is still the first refusal; with a current base, 401.
  EXPECT_EQ(outcome(restore(main2->id, created.version.id, std::nullopt)), "409 VERSION_CONFLICT");
  // With dev2 as a current base, the only remaining refusal is the missing caller.
  EXPECT_EQ(outcome(restore(main2->id, dev2->id, std::nullopt)), "401 SESSION_REQUIRED");
  // A random version id is not found in the vop.
  EXPECT_EQ(outcome(restore(model::Uuid::v4(), dev2->id, author)), "404 NOT_FOUND");
  // None of the three refusals wrote a history event.
  EXPECT_EQ(event_count(), before);

  // main2 belongs to main; restoring it onto dev copies its files into a new version on dev.
  auto restored = restore(main2->id, dev2->id, author);
  ASSERT_TRUE(restored) << restored.error().debug();
  EXPECT_EQ(restored->restored_from, main2->id);
  EXPECT_EQ(restored->files, main2->files);
  EXPECT_EQ(restored->author_id, author.id);
  EXPECT_EQ(head("dev").id, restored->id);
  EXPECT_EQ(link(restored->id)["branch"], "dev");
  // The parent is dev's previous head, not main2; restored_from is where the source version is
  // recorded.
  EXPECT_EQ(link(restored->id)["parent_id"], dev2->id.str());
  EXPECT_EQ(events(before), (std::vector<nlohmann::json>{
                                {{"kind", "version.restored"},
                                 {"details", {{"branch", "dev"}, {"restored_from", main2->id.str()},
                                              {"version_id", restored->id.str()}}}}}));
}

// main.ts changes on both sides of the fork while lib.ts changes only on dev, so main.ts is the
// one conflict and lib.ts merges cleanly.
TEST_F(BranchChangesTest, AMergePublishesOnlyWithAResolutionForEveryConflict) {
  const auto fork = head("main");
  child("dev");
  ASSERT_TRUE(save_on("dev", files("dev edit", "lib dev")));
  ASSERT_TRUE(save_on("main", files("main edit")));
  const auto target = head("main");
  const auto source = head("dev");
  const auto versions_before = version_count();
  const auto events_before = event_count();

  // A preview shows the plan and writes nothing.
  auto previewed = merge("main", "dev", true);
  ASSERT_TRUE(previewed) << previewed.error().debug();
  // A preview returns the MergePreview alternative of the variant; a publish returns the Version
  // alternative.
  const auto& preview = std::get<branches::MergePreview>(*previewed);
  EXPECT_EQ(preview.base_version_id, fork.id);
  EXPECT_EQ(preview.target_version_id, target.id);
  EXPECT_EQ(preview.source_version_id, source.id);
  ASSERT_EQ(preview.plan.conflicts.size(), 1u);
  // The conflict carries main.ts as it was at the fork, on main, and on dev, in that order.
  EXPECT_EQ(preview.plan.conflicts[0],
            branches::conflict("main.ts", "main v1", "main edit", "dev edit"));
  // The planned files keep main's main.ts until it is resolved and take dev's lib.ts.
  EXPECT_EQ(preview.plan.files, (model::FileSet{{"lib.ts", "lib dev"}, {"main.ts", "main edit"}}));
  // The diff holds only the clean change that the merge brings to main; the conflicting path is
  // not in it.
  EXPECT_EQ(preview.diff, (std::vector<model::FileDiff>{{"lib.ts", "modified", "lib v1", "lib dev"}}));
  EXPECT_EQ(version_count(), versions_before);
  EXPECT_EQ(event_count(), events_before);

  // Publishing refuses until the conflicting path is resolved, and a resolution must not hold
  // markers.
  auto unresolved = merge("main", "dev", false);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(outcome(unresolved), "409 MERGE_CONFLICT");
  // The refusal carries the same plan as the preview, so a caller can resolve it from the error
  // alone.
  EXPECT_EQ(unresolved.error().body.details, (nlohmann::json{{"plan", preview.plan}}));
  // A resolution holding a ======= marker line is refused as a bad request, not as a conflict.
  EXPECT_EQ(outcome(merge("main", "dev", false, branches::Resolutions{{"main.ts", "a\n=======\nb"}})),
            "400 INVALID_REQUEST");
  // Adding a resolution for lib.ts, which has no conflict, gets the request refused with
  // MERGE_CONFLICT even though main.ts is resolved.
  EXPECT_EQ(outcome(merge("main", "dev", false, branches::Resolutions{{"main.ts", "x"}, {"lib.ts", "y"}})),
            "409 MERGE_CONFLICT");
  // None of the refused publishes wrote a version.
  EXPECT_EQ(version_count(), versions_before);

  auto published = merge("main", "dev", false, branches::Resolutions{{"main.ts", "resolved"}});
  ASSERT_TRUE(published) << published.error().debug();
  const auto& merged = std::get<model::Version>(*published);
  // The resolution replaces main.ts, and lib.ts comes from the source.
  EXPECT_EQ(merged.files, (model::FileSet{{"lib.ts", "lib dev"}, {"main.ts", "resolved"}}));
  EXPECT_EQ(run(store.get(org(), vop()))->current_version_id, merged.id);
  EXPECT_EQ(head("dev").id, source.id);  // the source does not move
  // The merged version's parent is main's head and its merge parent is dev's head; the merge
  // records no approver.
  EXPECT_EQ(link(merged.id), (nlohmann::json{{"branch", "main"}, {"parent_id", target.id.str()},
                                             {"merge_parent_id", source.id.str()},
                                             {"approver_id", nullptr}, {"approver_client", nullptr}}));
  auto recorded = events(events_before);
  // The merge writes two events: the new version's save, then branch.merged naming the fork as its
  // base.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0]["kind"], "version.saved");
  EXPECT_EQ(recorded[1], (nlohmann::json{{"kind", "branch.merged"},
                                         {"details", {{"base", fork.id.str()}, {"source", "dev"},
                                                      {"target", "main"}, {"version_id", merged.id.str()}}}}));

  // The next merge in the same direction starts from the source merged last time.
  ASSERT_TRUE(save_on("dev", files("dev edit", "lib dev 2")));
  // The new base is the dev version merged last time, not the fork; from there dev changed only
  // lib.ts and main only main.ts, so nothing conflicts.
  auto again = merge("main", "dev", true);
  ASSERT_TRUE(again);
  const auto& second = std::get<branches::MergePreview>(*again);
  EXPECT_EQ(second.base_version_id, source.id);
  EXPECT_TRUE(second.plan.conflicts.empty());
  EXPECT_EQ(second.plan.files, (model::FileSet{{"lib.ts", "lib dev 2"}, {"main.ts", "resolved"}}));

  // The parent merges into its child by the same route, landing on the child.
  auto down = merge("dev", "main", false);
  ASSERT_TRUE(down) << down.error().debug();
  EXPECT_EQ(head("dev").id, std::get<model::Version>(*down).id);
  // The new dev head records main's merged version as its merge parent.
  EXPECT_EQ(link(head("dev").id)["merge_parent_id"], merged.id.str());
}

TEST_F(BranchChangesTest, MergeRefusals) {
  child("dev");
  child("sibling");
  // feature is dev's child, so main and feature are two generations apart.
  child("feature", "dev");
  const auto dev = head("dev").id;
  const std::string relatives = "400 INVALID_REQUEST Merge an immediate parent and child branch.";
  // Merging a branch into itself, into a sibling, or across two generations is refused with the
  // same message.
  EXPECT_EQ(brief(merge("dev", "dev", true).error()), relatives);
  EXPECT_EQ(brief(merge("dev", "sibling", true).error()), relatives);
  EXPECT_EQ(brief(merge("main", "feature", true).error()), relatives);
  // The source branch does not exist; dev's id stands in for both version ids, and the unknown
  // name alone causes the 404.
  branches::Merge unknown{"nowhere", dev, dev, true, std::nullopt, std::nullopt};
  EXPECT_EQ(outcome(run(branches::merge(store, org(), vop(), "dev", author, unknown))), "404 NOT_FOUND");

  ASSERT_TRUE(save_on("dev", files("dev v2")));
  // A stale source is refused although the target is current, and the other way round.
  branches::Merge stale_source{"dev", head("main").id, dev, true, std::nullopt, std::nullopt};
  auto refused = run(branches::merge(store, org(), vop(), "main", author, stale_source));
  ASSERT_FALSE(refused);
  EXPECT_EQ(outcome(refused), "409 VERSION_CONFLICT");
  // The details name the branch whose base is stale.
  EXPECT_EQ(refused.error().body.details["branch"], "dev");
  // The reverse: the source base is current and the target base is dev's old id.
  branches::Merge stale_target{"main", dev, head("main").id, true, std::nullopt, std::nullopt};
  EXPECT_EQ(outcome(run(branches::merge(store, org(), vop(), "dev", author, stale_target))),
            "409 VERSION_CONFLICT");
}

TEST_F(BranchChangesTest, ARuntimeMismatchLeavesTheBranchWhereItWas) {
  const auto first = *child("dev").current_version_id;
  const auto before = version_count();
  // The fake runtime reports a different prepared version, so the deploy does not match.
  runtime->answer_deploys_with(model::Uuid::v4());
  auto refused = save_on("dev", files("dev v2"));
  // The fake is reset before the assertions, so a failed assertion cannot leave it answering
  // wrongly.
  runtime->answer_deploys_with(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(brief(refused.error()),
            "502 RUNTIME_VERSION_MISMATCH The branch was not published; runtime prepared another version.");
  EXPECT_EQ(head("dev").id, first);
  EXPECT_EQ(version_count(), before);
}

TEST_F(BranchChangesTest, LinkSettingsHoldForEveryVersionOfTheTransaction) {
  child("dev");
  const auto parent = created.version.id;
  model::Author approver{model::AuthorKind::member, model::Uuid::v4(), "approver-client", std::nullopt};
  // One transaction: lock the vop, set the link settings once, publish twice on dev, then commit.
  auto both = run([](const db::Store& store, model::Uuid org, model::Uuid vop, model::Uuid parent,
                     model::Author approver, model::Author author)
                      -> boost::asio::awaitable<Result<std::pair<model::Version, model::Version>>> {
    BV_CO_TRY(auto tx, co_await store.tx(org));
    BV_CO_TRY(auto locked, co_await db::lock_vop(tx, org, vop, false));
    const std::optional<model::Uuid> explicit_parent = parent;
    const std::optional<model::Author> who = approver;
    // The settings are set once, before both publishes; the check below shows that both versions
    // take them.
    BV_CO_TRY_VOID(co_await branches::settings(tx, "dev", explicit_parent, std::nullopt, who));
    model::FileSet files{{"main.ts", "x"}};
    BV_CO_TRY(auto one, co_await branches::publish(store, tx, locked, "dev", author, "main.ts", files,
                                                   std::nullopt));
    BV_CO_TRY(auto two, co_await branches::publish(store, tx, locked, "dev", author, "main.ts", files,
                                                   std::nullopt));
    BV_CO_TRY_VOID(co_await tx.commit());
    std::pair out{std::move(one), std::move(two)};
    co_return out;
  }(store, org(), vop(), parent, approver, author));
  ASSERT_TRUE(both) << both.error().debug();
  // Both versions have the explicit parent, not a chain from the first to the second, and both
  // carry the approver.
  for (const auto& v : {both->first, both->second})
    EXPECT_EQ(link(v.id), (nlohmann::json{{"branch", "dev"}, {"parent_id", parent.str()},
                                          {"merge_parent_id", nullptr},
                                          {"approver_id", approver.id.str()},
                                          {"approver_client", "approver-client"}}));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::branches_fixture
