// The refresh: the readiness check (unfinished remix, unset names logged once), the durable mark
// with one stop and a deploy of every branch head, the failure that leaves the mark for the next
// caller, and concurrent refreshes of which exactly one does the work.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "log/log.h"
#include "secret_fixture.h"
#include "secrets/refresh.h"

namespace brevant_vops::secrets {
namespace {
namespace BV_FILE_SCOPE {

using testing::secrets_fixture::SecretsTest;
using testing::store::brief;

// Builds state directly with SQL and checks the stops, deploys and commit notices that the fake
// runtime records.
class RefreshTest : public SecretsTest {
 protected:
  // An upsert, so it also turns an existing cleared row back to pending instead of failing on the
  // key.
  void mark_pending(const model::Vop& vop) {
    service()->exec("INSERT INTO vop_secret_refresh(org_id,vop_id) VALUES('" + vop.org_id.str() +
                    "','" + vop.id.str() + "') ON CONFLICT (org_id,vop_id) DO UPDATE SET pending=true");
  }
  // A row whose encrypted_value is NULL stands for a name that exists without a value.
  void unset(const model::Vop& vop, const std::string& name) {
    service()->exec(
        "INSERT INTO vop_secrets(org_id,vop_id,name,encrypted_value,author_kind,author_id,client) "
        "VALUES('" + vop.org_id.str() + "','" + vop.id.str() + "','" + name +
        "',NULL,'member','" + author.id.str() + "','remix')");
  }
  // Counts only system-stream lines with exactly this message text.
  long log_lines(const model::Vop& vop, const std::string& message) {
    return count("SELECT count(*) FROM vop_logs WHERE vop_id='" + vop.id.str() +
                 "' AND stream='system' AND message='" + message + "'");
  }
  // Versions 2 and 3 on main, and two more branches on versions 1 and 2: three heads.
  std::vector<model::Uuid> three_heads(const db::Created& created) {
    const model::Vop& vop = created.vop;
    auto v2 = run(store.save(vop.org_id, vop.id, author,
                             model::SaveFiles{created.version.id, std::nullopt, {{"main.ts", "2"}}}));
    auto v3 = run(store.save(vop.org_id, vop.id, author,
                             model::SaveFiles{v2->id, std::nullopt, {{"main.ts", "3"}}}));
    // n numbers the extra branches b1 and b2, which point at the first version and v2 while main
    // has moved on to v3.
    int n = 0;
    for (const model::Uuid& head : {created.version.id, v2->id}) {
      service()->exec(
          "INSERT INTO vop_branches(org_id,vop_id,name,parent,preview_label,current_version_id) "
          "VALUES('" + vop.org_id.str() + "','" + vop.id.str() + "','b" + std::to_string(++n) +
          "','main','" + testing::store::label("pv") + "','" + head.str() + "')");
    }
    return {created.version.id, v2->id, v3->id};
  }
  // Sorted so the comparison with the expected heads ignores the order of the deploys.
  std::vector<model::Uuid> deployed_since(std::size_t before) {
    std::vector<model::Uuid> out;
    auto all = runtime->deploys();
    for (std::size_t i = before; i < all.size(); ++i) out.push_back(all[i].version_id);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// With no pending row, refresh succeeds without stopping, deploying, sending a commit notice or
// logging the pending warning.
TEST_F(RefreshTest, NothingPendingCostsNoTransactionAndNoRuntimeCall) {
  auto owner = new_owner();
  auto vop = new_vop(owner);
  const auto deploys = runtime->deploys().size();
  const auto committed = runtime->committed_orgs().size();
  log::Capture capture;
  EXPECT_TRUE(refresh(vop));
  EXPECT_TRUE(runtime->stops().empty());
  EXPECT_EQ(runtime->deploys().size(), deploys);
  EXPECT_EQ(runtime->committed_orgs().size(), committed);
  EXPECT_TRUE(capture.find("brevant_vops::secrets",
                           "Secret refresh pending; next request retries before serving")
                  .empty());
}

// The remix check comes first: even with an unset name and a pending mark, the refusal names the
// remix, nothing is logged (so the unset check never ran) and nothing is stopped.
TEST_F(RefreshTest, UnfinishedRemixHoldsTheVopBeforeAnythingElse) {
  auto owner = new_owner();
  auto created = create(owner);
  const auto& vop = created.vop;
  service()->exec(
      "INSERT INTO vop_remixes(org_id,vop_id,source_org_id,source_vop_id,source_version_id,"
      "source_address,source_name) VALUES('" + vop.org_id.str() + "','" + vop.id.str() + "','" +
      vop.org_id.str() + "','" + vop.id.str() + "','" + created.version.id.str() + "','a','b')");
  unset(vop, "A_KEY");
  mark_pending(vop);
  auto refused = refresh(vop);
  ASSERT_FALSE(refused);
  EXPECT_EQ(brief(refused.error()),
            "503 REMIX_INITIALIZATION_PENDING This remix has not finished copying its store. "
            "Retry initialization from Versions before running it.");
  EXPECT_EQ(refused.error().body.details, (nlohmann::json{{"vop_id", vop.id.str()}}));
  EXPECT_EQ(count("SELECT count(*) FROM vop_logs WHERE vop_id='" + vop.id.str() + "'"), 0);
  EXPECT_TRUE(runtime->stops().empty());
}

TEST_F(RefreshTest, UnsetNamesAreLoggedOncePerVersionAndNameInNameOrder) {
  auto owner = new_owner();
  auto vop = new_vop(owner);
  // B_KEY is inserted first, so a refusal naming A_KEY shows that names are checked in name order,
  // not insertion order.
  unset(vop, "B_KEY");
  unset(vop, "A_KEY");
  mark_pending(vop);
  for (int i = 0; i < 3; ++i) {
    auto refused = refresh(vop);
    ASSERT_FALSE(refused);
    EXPECT_EQ(brief(refused.error()), "503 SECRET_UNSET Set secret A_KEY before this vop can run.");
    EXPECT_EQ(refused.error().body.details,
              (nlohmann::json{{"action",
                               "Set a value with the vop secrets API; copied triggers keep their "
                               "configuration."},
                              {"current", "unset"},
                              {"required", "set"},
                              {"secret", "A_KEY"}}));
  }
  // Three refusals produced one line, and it is tied to the vop's current version.
  EXPECT_EQ(log_lines(vop, "SECRET_UNSET: set A_KEY before this vop can run"), 1);
  EXPECT_EQ(scalar("SELECT version_id::text FROM vop_logs WHERE vop_id='" + vop.id.str() + "'"),
            vop.current_version_id->str());
  // Held back: never stopped or deployed, and the mark stays.
  EXPECT_TRUE(runtime->stops().empty());
  EXPECT_EQ(mark(vop), "t");

  // Setting A_KEY commits, and its own refresh now names B_KEY.
  auto set_a = set(vop, "A_KEY", "a");
  // The change is saved but its own refresh is refused, so the caller gets an error whose details
  // say change_committed.
  ASSERT_FALSE(set_a);
  EXPECT_EQ(brief(set_a.error()), "503 SECRET_UNSET Set secret B_KEY before this vop can run.");
  EXPECT_EQ(set_a.error().body.details["change_committed"], true);
  EXPECT_EQ(log_lines(vop, "SECRET_UNSET: set B_KEY before this vop can run"), 1);

  // The last unset name set: the refresh goes through.
  EXPECT_TRUE(set(vop, "B_KEY", "b"));
  EXPECT_EQ(mark(vop), "f");
  EXPECT_EQ(runtime->stops().size(), 1u);
}

// Without a current version there is no version to tie a line to, so the refusal still comes but
// nothing is logged.
TEST_F(RefreshTest, UnsetNameOfAVopWithoutCurrentVersionWritesNoLine) {
  auto owner = new_owner();
  auto vop = new_vop(owner);
  unset(vop, "A_KEY");
  service()->exec("UPDATE vops SET current_version_id=NULL WHERE id='" + vop.id.str() + "'");
  auto refused = refresh(vop);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().body.code, "SECRET_UNSET");
  EXPECT_EQ(count("SELECT count(*) FROM vop_logs WHERE vop_id='" + vop.id.str() + "'"), 0);
}

// One stop for the whole vop, a deploy of each of the three branch heads, the mark cleared and one
// commit notice.
TEST_F(RefreshTest, PendingVopIsStoppedOnceAndEveryBranchHeadDeployed) {
  auto owner = new_owner();
  auto created = create(owner);
  auto heads = three_heads(created);
  std::sort(heads.begin(), heads.end());
  mark_pending(created.vop);
  const auto before = runtime->deploys().size();
  const auto committed = runtime->committed_orgs().size();

  EXPECT_TRUE(refresh(created.vop));
  EXPECT_EQ(runtime->stops(), (std::vector<std::pair<model::Uuid, model::Uuid>>{
                                  {owner.org_id, created.vop.id}}));
  EXPECT_EQ(deployed_since(before), heads);
  EXPECT_EQ(mark(created.vop), "f");
  EXPECT_EQ(runtime->committed_orgs().size(), committed + 1);

  // Cleared: the next call does nothing.
  EXPECT_TRUE(refresh(created.vop));
  // With the mark already cleared, the second refresh leaves the stop count at one.
  EXPECT_EQ(runtime->stops().size(), 1u);
}

// The vop has no other branch and main has no head once current_version_id is NULL, so refresh
// stops and clears with no deploy.
TEST_F(RefreshTest, PendingVopWithoutBranchHeadsIsStoppedAndCleared) {
  auto owner = new_owner();
  auto vop = new_vop(owner);
  // The main branch follows the vop's current version.
  service()->exec("UPDATE vops SET current_version_id=NULL WHERE id='" + vop.id.str() + "'");
  mark_pending(vop);
  const auto before = runtime->deploys().size();
  EXPECT_TRUE(refresh(vop));
  EXPECT_EQ(runtime->stops().size(), 1u);
  EXPECT_EQ(runtime->deploys().size(), before);
  EXPECT_EQ(mark(vop), "f");
}

// Every runtime failure gives the caller the same 503; only the logged warning carries the
// underlying code, and a deploy answering a different version is logged as INTERNAL_ERROR.
TEST_F(RefreshTest, RuntimeFailureLeavesTheMarkAndTheNextCallRetriesEverything) {
  struct Case {
    const char* what;
    std::function<void(testing::FakeRuntime&)> script;
    std::string logged_code;
  };
  const std::vector<Case> cases = {
      {"stop fails",
       [](testing::FakeRuntime& r) {
         r.refuse_stops(ApiError(503, "SUPERVISOR_UNAVAILABLE", "down"));
       },
       "SUPERVISOR_UNAVAILABLE"},
      {"a deploy fails",
       [](testing::FakeRuntime& r) { r.refuse_next_deploy(ApiError(502, "DEPLOY_FAILED", "no")); },
       "DEPLOY_FAILED"},
      {"a deploy answers another version",
       [](testing::FakeRuntime& r) { r.answer_deploys_with(model::Uuid::v4()); }, "INTERNAL_ERROR"},
      {"runtime unconfigured",
       [](testing::FakeRuntime& r) { r.refuse_stops(runtime::not_configured()); },
       "RUNTIME_NOT_CONFIGURED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fake runtime and store per case, so one case's scripted failures and recorded calls
    // do not carry into the next.
    runtime = std::make_shared<testing::FakeRuntime>();
    store = make_store();
    auto owner = new_owner();
    auto created = create(owner);
    auto heads = three_heads(created);
    std::sort(heads.begin(), heads.end());
    mark_pending(created.vop);
    c.script(*runtime);
    const auto before = runtime->deploys().size();
    const auto committed = runtime->committed_orgs().size();

    log::Capture capture;
    auto refused = refresh(created.vop);
    ASSERT_FALSE(refused);
    EXPECT_EQ(brief(refused.error()),
              "503 SECRET_REFRESH_PENDING The secret change is saved. Runtime refresh failed; the "
              "next request retries before running.");
    EXPECT_EQ(refused.error().body.details, (nlohmann::json{{"change_committed", true}}));
    auto warned = capture.find("brevant_vops::secrets",
                               "Secret refresh pending; next request retries before serving");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("code"), c.logged_code);
    EXPECT_EQ(*warned[0].field("org"), owner.org_id.str());
    EXPECT_EQ(*warned[0].field("vop"), created.vop.id.str());
    // The unit ended at its first error: not every head was deployed.
    EXPECT_LT(runtime->deploys().size() - before, 3u);
    EXPECT_EQ(mark(created.vop), "t");
    // A failed refresh sends no commit notice.
    EXPECT_EQ(runtime->committed_orgs().size(), committed);

    // The runtime is back: the next caller stops once more and deploys all three heads.
    runtime->refuse_stops(std::nullopt);
    runtime->answer_deploys_with(std::nullopt);
    const auto retry = runtime->deploys().size();
    const auto stops = runtime->stops().size();
    EXPECT_TRUE(refresh(created.vop));
    EXPECT_EQ(runtime->stops().size(), stops + 1);
    EXPECT_EQ(deployed_since(retry), heads);
    EXPECT_EQ(mark(created.vop), "f");
  }
}

// A soft-deleted vop is reported as not found; it is not stopped and its mark stays pending.
TEST_F(RefreshTest, DeletedPendingVopIsNotFoundAndKeepsItsMark) {
  auto owner = new_owner();
  auto vop = new_vop(owner);
  mark_pending(vop);
  service()->exec("UPDATE vops SET deleted_at=now(), recover_until=now()+interval '1 day' WHERE id='" +
                  vop.id.str() + "'");
  auto refused = refresh(vop);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 404);
  EXPECT_TRUE(runtime->stops().empty());
  EXPECT_EQ(mark(vop), "t");
}

TEST_F(RefreshTest, OfConcurrentRefreshesExactlyOneStopsAndDeploys) {
  auto owner = new_owner();
  auto created = create(owner);
  auto heads = three_heads(created);
  mark_pending(created.vop);
  // Delaying each deploy by 30 ms keeps the first refresh busy long enough for the others to
  // overlap it.
  runtime->delay_deploys(std::chrono::milliseconds(30));
  const auto before = runtime->deploys().size();
  const auto committed = runtime->committed_orgs().size();

  std::vector<std::future<Result<void>>> all;
  for (int i = 0; i < 6; ++i)
    all.push_back(std::async(std::launch::async, [&] { return refresh(created.vop); }));
  // All six succeed, but the single stop and three deploys below show that only one did the work.
  for (auto& one : all) EXPECT_TRUE(one.get());

  EXPECT_EQ(runtime->stops().size(), 1u);
  EXPECT_EQ(runtime->deploys().size() - before, heads.size());
  EXPECT_EQ(mark(created.vop), "f");
  // Every successful refresh tells the runtime, also one whose re-check found nothing to do;
  // those that found no mark at all before locking do not.
  EXPECT_GE(runtime->committed_orgs().size(), committed + 1);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::secrets
