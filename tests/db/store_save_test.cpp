// Saving and restoring versions, and reading them back.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "db/store_fixture.h"

namespace brevant_vops::testing::store {
namespace {
namespace BV_FILE_SCOPE {

// Adds helpers that build save requests and read a vop's stored rows back as plain strings or
// JSON, so one comparison can cover many columns.
class StoreSaveTest : public StoreTest {
 protected:
  // Arguments go into SaveFiles as base, main file, files. Leaving the main file empty keeps the
  // vop's current one: the first test saves without it and still gets "main.ts".
  model::SaveFiles save_body(const model::Uuid& base, std::vector<model::FileInput> files,
                             std::optional<std::string> main_file = std::nullopt) {
    return model::SaveFiles{base, std::move(main_file), std::move(files)};
  }
  // Joins with spaces: live version id, main file, version count, files as sorted path=content
  // pairs, history event count, and triggers as path:enabled. For example, "<id> main.ts 2
  // main.ts=2,new.ts=n 6 main.ts:true". concat_ws skips NULLs, so a vop with no files or triggers
  // loses that field instead of leaving a gap. An absent vop gives "".
  std::string vop_state(const model::Uuid& vop_id) {
    return scalar(
               "SELECT concat_ws(' ', current_version_id::text, main_file, "
               "(SELECT count(*) FROM versions WHERE vop_id = v.id), "
               "(SELECT string_agg(path || '=' || content, ',' ORDER BY path) FROM files "
               "WHERE vop_id = v.id), "
               "(SELECT count(*) FROM history_events WHERE vop_id = v.id), "
               "(SELECT string_agg(file_path || ':' || enabled, ',') FROM triggers WHERE "
               "vop_id = v.id)) FROM vops v WHERE id = '" +
               vop_id.str() + "'")
        .value_or("");
  }
  // Parses the details of the history event back places from the newest by sequence. 0 is the
  // newest and 1 the one before it. value() throws when no event sits at that offset.
  nlohmann::json last_details(const model::Uuid& vop_id, int back = 0) {
    return nlohmann::json::parse(
        scalar("SELECT details::text FROM history_events WHERE vop_id = '" + vop_id.str() +
               "' ORDER BY sequence DESC OFFSET " + std::to_string(back) + " LIMIT 1")
            .value());
  }
};

TEST_F(StoreSaveTest, ASaveMakesTheNextVersionLiveAndReplacesTheWorkingFiles) {
  auto owner = new_owner();
  // old.ts exists only in the first version. Its absence from vop_state below shows a save
  // replaces the working files instead of merging them.
  auto c = create(owner, {}, {{"main.ts", "1"}, {"old.ts", "gone soon"}});
  auto saver = colleague("Ada's helper");
  auto v2 = run(store.save(owner.org_id, c.vop.id, saver,
                           save_body(c.version.id, {{"main.ts", "2"}, {"new.ts", "n"}})));
  ASSERT_TRUE(v2) << v2.error().debug();
  EXPECT_EQ(v2->sequence, 2);
  EXPECT_EQ(v2->main_file, "main.ts");
  EXPECT_EQ(v2->author_label, "Ada's helper");
  EXPECT_EQ(v2->author_kind, model::AuthorKind::colleague);
  // A plain save names no source version. A restore sets this field.
  EXPECT_EQ(v2->restored_from, std::nullopt);
  EXPECT_EQ(vop_state(c.vop.id), v2->id.str() + " main.ts 2 main.ts=2,new.ts=n 6 main.ts:true");
  EXPECT_EQ(last_details(c.vop.id),
            (nlohmann::json{{"restored_from", nullptr}, {"version_id", v2->id.str()}}));
  // The last deploy handed to the runtime is the new version. Each successful change adds an entry
  // to committed_orgs: creation plus this save make two here, and creation plus two changes make
  // three in the restore test.
  EXPECT_EQ(runtime->deploys().back().version_id, v2->id);
  EXPECT_EQ(runtime->committed_orgs().size(), 2u);

  // The same files again still make a new version; a member's save stores no label.
  auto v3 = run(store.save(owner.org_id, c.vop.id, author,
                           save_body(v2->id, {{"main.ts", "2"}, {"new.ts", "n"}})));
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->sequence, 3);
  // The colleague's label was stored above, but a save by the member fixture author keeps none.
  EXPECT_EQ(v3->author_label, std::nullopt);
}

TEST_F(StoreSaveTest, RefusedSavesChangeNothing) {
  auto owner = new_owner();
  auto c = create(owner);
  auto v2 =
      run(store.save(owner.org_id, c.vop.id, author, save_body(c.version.id, {{"main.ts", "2"}})));
  ASSERT_TRUE(v2);
  // Snapshot taken after one good save. Every refusal below must leave it byte for byte unchanged.
  const auto before = vop_state(c.vop.id);
  const auto deploys = runtime->deploys().size();

  // The base is the first version although v2 is now live. This is a stale read, and the details
  // name both the live and the supplied ids.
  auto stale =
      run(store.save(owner.org_id, c.vop.id, author, save_body(c.version.id, {{"main.ts", "3"}})));
  ASSERT_FALSE(stale);
  EXPECT_EQ(brief(stale.error()),
            "409 VERSION_CONFLICT This vop changed since you read it. Review the current version "
            "before saving.");
  EXPECT_EQ(stale.error().body.details,
            (nlohmann::json{{"current_version_id", v2->id.str()},
                            {"supplied_version_id", c.version.id.str()}}));

  // The files omit main.ts, which stays the main file because none is named. The save is refused
  // with 400.
  auto no_main =
      run(store.save(owner.org_id, c.vop.id, author, save_body(v2->id, {{"other.ts", "3"}})));
  ASSERT_FALSE(no_main);
  EXPECT_EQ(no_main.error().status, 400);

  // The runtime's refusal is passed back unchanged, not wrapped in a store error.
  runtime->refuse_next_deploy(runtime::not_configured());
  auto unconfigured =
      run(store.save(owner.org_id, c.vop.id, author, save_body(v2->id, {{"main.ts", "3"}})));
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error(), runtime::not_configured());

  // The runtime reports readiness for the first version while v2's successor is being deployed.
  // The store compares ids and refuses to publish. The reset comes before the assertions so a
  // failing check cannot leave later saves answered wrongly.
  runtime->answer_deploys_with(c.version.id);
  auto mismatch =
      run(store.save(owner.org_id, c.vop.id, author, save_body(v2->id, {{"main.ts", "3"}})));
  runtime->answer_deploys_with(std::nullopt);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(brief(mismatch.error()),
            "502 RUNTIME_VERSION_MISMATCH The runtime prepared a different version. The save was "
            "not published.");
  EXPECT_EQ(mismatch.error().body.details, nlohmann::json::object());

  // A nil author id is refused as an invalid request.
  auto bad_author = author;
  bad_author.id = model::Uuid{};
  EXPECT_EQ(
      run(store.save(owner.org_id, c.vop.id, bad_author, save_body(v2->id, {{"main.ts", "3"}})))
          .error()
          .body.code,
      "INVALID_REQUEST");

  EXPECT_EQ(vop_state(c.vop.id), before);
  // Only the unconfigured and mismatch saves reached the runtime. The stale base, missing main
  // file and bad author were all refused before any deploy.
  EXPECT_EQ(runtime->deploys().size(), deploys + 2) << "only the two refused deploys were asked";
  EXPECT_EQ(runtime->committed_orgs().size(), 2u) << "refusals are never reported as committed";

  // An organisation that does not own the vop gets the same not-found error as a vop that does not
  // exist.
  auto other_org =
      run(store.save(model::Uuid::v4(), c.vop.id, author, save_body(v2->id, {{"main.ts", "3"}})));
  ASSERT_FALSE(other_org);
  EXPECT_EQ(other_org.error(), ApiError::missing());
}

TEST_F(StoreSaveTest, ChangingTheMainFileCarriesTheRequestTriggerAlong) {
  auto owner = new_owner();
  auto c = create(owner, {}, {{"main.ts", "1"}, {"app.ts", "a"}});
  // The vop was created with one trigger, on its main file. This remembers its id to prove the row
  // is moved, not replaced.
  const auto trigger_id =
      scalar("SELECT id::text FROM triggers WHERE vop_id = '" + c.vop.id.str() + "'");
  // The trigger is switched off first so the test can show that moving it keeps its enabled flag.
  service()->exec("UPDATE triggers SET enabled = false WHERE vop_id = '" + c.vop.id.str() + "'");
  auto saver = member("other-client");
  auto v2 = run(store.save(owner.org_id, c.vop.id, saver,
                           save_body(c.version.id, {{"main.ts", "1"}, {"app.ts", "a"}}, "app.ts")));
  ASSERT_TRUE(v2) << v2.error().debug();
  EXPECT_EQ(v2->main_file, "app.ts");
  EXPECT_EQ(runtime->deploys().back().main_file, "app.ts") << "the runtime sees the new main file";
  // Same trigger id, new path, still disabled. Its author id and client are now the saver's.
  EXPECT_EQ(
      scalar("SELECT concat_ws(' ', id::text, file_path, enabled::text, author_id::text, client) "
             "FROM triggers WHERE vop_id = '" +
             c.vop.id.str() + "'"),
      *trigger_id + " app.ts false " + saver.id.str() + " other-client");
  auto kinds = history_kinds(c.vop.id);
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 2, kinds.end()),
            (std::vector<std::string>{"trigger.changed", "version.saved"}));
  // Offset 1 is the event just before version.saved. Its details hold the old and new main file.
  EXPECT_EQ(last_details(c.vop.id, 1),
            (nlohmann::json{{"from_file", "main.ts"}, {"to_file", "app.ts"}}));
  EXPECT_EQ(scalar("SELECT main_file FROM vops WHERE id = '" + c.vop.id.str() + "'"), "app.ts");

  // Without a request trigger on the old main file no trigger moves, and the event is still
  // written.
  service()->exec("UPDATE triggers SET file_path = 'main.ts' WHERE vop_id = '" + c.vop.id.str() +
                  "'");
  auto v3 = run(
      store.save(owner.org_id, c.vop.id, saver,
                 save_body(v2->id, {{"main.ts", "1"}, {"app.ts", "a"}, {"b.ts", "b"}}, "b.ts")));
  ASSERT_TRUE(v3) << v3.error().debug();
  // The trigger stays where it was. The event below still reports app.ts to b.ts, taken from the
  // main file and not from the trigger's path.
  EXPECT_EQ(scalar("SELECT file_path FROM triggers WHERE vop_id = '" + c.vop.id.str() + "'"),
            "main.ts");
  EXPECT_EQ(last_details(c.vop.id, 1),
            (nlohmann::json{{"from_file", "app.ts"}, {"to_file", "b.ts"}}));
}

TEST_F(StoreSaveTest, SwitchedOffAndDeletedVops) {
  auto owner = new_owner();
  auto c = create(owner);
  // A reason is given for disabling. The save below must keep it.
  ASSERT_TRUE(run(store.set_disabled(owner.org_id, c.vop.id, "maintenance", author)));
  auto v2 =
      run(store.save(owner.org_id, c.vop.id, author, save_body(c.version.id, {{"main.ts", "2"}})));
  ASSERT_TRUE(v2) << "a switched-off vop is saved like any other";
  EXPECT_EQ(scalar("SELECT disabled_reason FROM vops WHERE id = '" + c.vop.id.str() + "'"),
            "maintenance");

  // A soft delete that can still be recovered is enough to hide the vop from saves, restores and
  // version reads.
  service()->exec(
      "UPDATE vops SET deleted_at = now(), recover_until = now() + interval '1 day' "
      "WHERE id = '" +
      c.vop.id.str() + "'");
  EXPECT_EQ(run(store.save(owner.org_id, c.vop.id, author, save_body(v2->id, {{"main.ts", "3"}})))
                .error(),
            ApiError::missing());
  EXPECT_EQ(
      run(store.restore_version(owner.org_id, c.vop.id, c.version.id, v2->id, author)).error(),
      ApiError::missing());
  EXPECT_EQ(run(store.version(owner.org_id, c.vop.id, c.version.id)).error(), ApiError::missing());
  EXPECT_EQ(run(store.versions(owner.org_id, c.vop.id)).error(), ApiError::missing());
}

TEST_F(StoreSaveTest, ParallelSavesOnOneBaseLetExactlyOneThrough) {
  auto owner = new_owner();
  auto c = create(owner);
  // Eight saves on the same base are started together on the test's io context. get() blocks until
  // each one finishes.
  std::vector<std::future<Result<model::Version>>> results;
  for (int i = 0; i < 8; ++i)
    results.push_back(
        boost::asio::co_spawn(io_->io(),
                              store.save(owner.org_id, c.vop.id, author,
                                         save_body(c.version.id, {{"main.ts", std::to_string(i)}})),
                              boost::asio::use_future));
  int saved = 0;
  for (auto& r : results) {
    auto got = r.get();
    if (got) {
      ++saved;
      EXPECT_EQ(got->sequence, 2);
    } else {
      EXPECT_EQ(got.error().body.code, "VERSION_CONFLICT") << got.error().debug();
      // Each loser names the base it supplied. The winner has moved the vop to sequence 2.
      EXPECT_EQ(got.error().body.details["supplied_version_id"], c.version.id.str());
    }
  }
  EXPECT_EQ(saved, 1);
  // One created version plus one winning save. No loser left a row behind.
  EXPECT_EQ(count("SELECT count(*) FROM versions WHERE vop_id = '" + c.vop.id.str() + "'"), 2);
}

TEST_F(StoreSaveTest, ARestoreSavesAnOlderVersionAgainOnTop) {
  auto owner = new_owner();
  auto c = create(owner, {}, {{"main.ts", "1"}, {"app.ts", "a"}});
  // The main file becomes app.ts here, so the restore below must move the trigger back.
  auto v2 = run(store.save(owner.org_id, c.vop.id, author,
                           save_body(c.version.id, {{"main.ts", "2"}, {"app.ts", "a"}}, "app.ts")))
                .value();
  auto restorer = member("restorer");
  // Arguments after the vop are the version to restore, then the base it is checked against, here
  // the live v2.
  auto v3 = run(store.restore_version(owner.org_id, c.vop.id, c.version.id, v2.id, restorer));
  ASSERT_TRUE(v3) << v3.error().debug();
  EXPECT_EQ(v3->sequence, 3);
  EXPECT_EQ(v3->restored_from, c.version.id);
  EXPECT_EQ(v3->main_file, "main.ts");
  // The restored version copies the old version's files and main file, but gets a new sequence and
  // the restorer as its author.
  EXPECT_EQ(v3->files, c.version.files);
  EXPECT_EQ(v3->author_id, restorer.id);
  auto kinds = history_kinds(c.vop.id);
  // Returning to main.ts moves the trigger back, so a trigger.changed event comes before
  // version.restored.
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 2, kinds.end()),
            (std::vector<std::string>{"trigger.changed", "version.restored"}));
  EXPECT_EQ(last_details(c.vop.id),
            (nlohmann::json{{"restored_from", c.version.id.str()}, {"version_id", v3->id.str()}}));
  EXPECT_EQ(scalar("SELECT file_path FROM triggers WHERE vop_id = '" + c.vop.id.str() + "'"),
            "main.ts");
  EXPECT_EQ(runtime->committed_orgs().size(), 3u);

  // Restoring a restored version names it, not its origin; restoring the current one works.
  auto v4 = run(store.restore_version(owner.org_id, c.vop.id, v3->id, v3->id, author));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->restored_from, v3->id);
  EXPECT_EQ(v4->sequence, 4);
}

TEST_F(StoreSaveTest, RestoreRefusalsInTheirOrder) {
  auto owner = new_owner();
  auto c = create(owner);
  auto sibling = create(owner);
  auto v2 =
      run(store.save(owner.org_id, c.vop.id, author, save_body(c.version.id, {{"main.ts", "2"}})))
          .value();
  const auto before = history_kinds(c.vop.id).size();

  // The base is checked before the version is looked up.
  auto stale =
      run(store.restore_version(owner.org_id, c.vop.id, model::Uuid::v4(), c.version.id, author));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().body.code, "VERSION_CONFLICT");
  // With a valid base, an unknown version id is not found.
  EXPECT_EQ(
      run(store.restore_version(owner.org_id, c.vop.id, model::Uuid::v4(), v2.id, author)).error(),
      ApiError::missing());
  // The base is valid but the version belongs to a sibling vop.
  EXPECT_EQ(
      run(store.restore_version(owner.org_id, c.vop.id, sibling.version.id, v2.id, author)).error(),
      ApiError::missing())
      << "a version of another vop of the organisation";
  // None of the three refusals wrote history.
  EXPECT_EQ(history_kinds(c.vop.id).size(), before);
}

TEST_F(StoreSaveTest, VersionReads) {
  auto owner = new_owner();
  auto c = create(owner);
  auto v2 =
      run(store.save(owner.org_id, c.vop.id, author, save_body(c.version.id, {{"main.ts", "2"}})))
          .value();
  auto listed = run(store.versions(owner.org_id, c.vop.id)).value();
  // Versions list newest first.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], v2);
  EXPECT_EQ(listed[1], c.version);
  EXPECT_EQ(run(store.version(owner.org_id, c.vop.id, c.version.id)).value(), c.version);
  EXPECT_EQ(run(store.version(owner.org_id, c.vop.id, model::Uuid::v4())).error(),
            ApiError::missing());
  // Reading through an organisation that does not own the vop gives not-found, not a permission
  // error.
  EXPECT_EQ(run(store.version(model::Uuid::v4(), c.vop.id, c.version.id)).error(),
            ApiError::missing());
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::store
