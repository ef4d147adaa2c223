// Deletion and recovery of a vop against the real database: the change transactions, the
// platform's claims on the vop's name and its preview labels, and the repeated request that
// finishes a synchronisation the platform refused.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "branches/lifecycle.h"
#include "db/store_fixture.h"

namespace brevant_vops::testing::store {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;

// Records tombstones and restores in call order and refuses the labels it is told to.
class LabelHosting final : public auth::Hosting {
 public:
  // One tombstone or restore, with the label it was called for.
  struct Call {
    std::string op;
    std::string label;
    bool operator==(const Call&) const = default;
  };

  // Refusals are keyed by the operation and the label; a second refusal for the same pair replaces
  // the first.
  void refuse(std::string op, std::string label, ApiError error) {
    std::lock_guard lock(mu_);
    refusals_.insert_or_assign({std::move(op), std::move(label)}, std::move(error));
  }
  // Clears refusals but keeps the recorded calls; forget() does the reverse, so tests call both
  // for a clean slate.
  void accept_all() {
    std::lock_guard lock(mu_);
    refusals_.clear();
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void forget() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  // reserve always succeeds and is not recorded; only tombstone and restore go through answer().
  boost::asio::awaitable<Result<void>> reserve(model::Uuid, std::string, model::Uuid) const override {
    co_return ok();
  }
  boost::asio::awaitable<Result<void>> tombstone(model::Uuid, std::string label,
                                                 model::Uuid) const override {
    co_return answer("tombstone", std::move(label));
  }
  boost::asio::awaitable<Result<void>> restore(model::Uuid, std::string label,
                                               model::Uuid) const override {
    co_return answer("restore", std::move(label));
  }

 private:
  // The call is recorded before the refusal is looked up, so refused calls also appear in calls().
  Result<void> answer(std::string op, std::string label) const {
    std::lock_guard lock(mu_);
    calls_.push_back({op, label});
    auto it = refusals_.find({op, label});
    if (it != refusals_.end()) return std::unexpected(it->second);
    return ok();
  }

  // The const overrides lock the mutex and append to calls_, so both are mutable.
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, ApiError> refusals_;
  mutable std::vector<Call> calls_;
};

const ApiError unavailable(503, "ADDRESS_SERVICE_UNAVAILABLE", "The address service is unavailable.");

class LifecycleTest : public StoreTest {
 public:
  void SetUp() override {
    // The store is rebuilt around labels, so each tombstone and restore in the test goes through
    // LabelHosting.
    store = db::Store(pool(), runtime, labels, 30, db::StoreOptions{12});
    owner = new_owner();
    created = create(owner);
    name = created.vop.name;
  }

  // Inserts a branch row directly, with label name--branch_name, pointing at the vop's first
  // version; no reservation or deploy takes place.
  void branch(const std::string& branch_name) {
    service()->exec("INSERT INTO vop_branches (org_id, vop_id, name, parent, preview_label, "
                    "current_version_id) VALUES ('" +
                    owner.org_id.str() + "', '" + created.vop.id.str() + "', '" + branch_name +
                    "', 'main', '" + name + "--" + branch_name + "', '" +
                    created.version.id.str() + "')");
  }

  // false asks to delete and true asks to recover; without who, the fixture's author acts.
  Result<model::Vop> act(bool recover, std::optional<model::Author> who = std::nullopt) {
    return run(branches::lifecycle(owner.org_id, created.vop.id, store, who.value_or(author),
                                   recover));
  }

  // Labels still waiting for the platform, sorted; a null label would become an empty string.
  std::vector<std::string> pending() {
    std::vector<std::string> out;
    for (auto& l : column("SELECT preview_label FROM vop_branches WHERE vop_id = '" +
                          created.vop.id.str() + "' AND claim_sync_pending ORDER BY preview_label"))
      out.push_back(l.value_or(""));
    return out;
  }

  // A PostgreSQL boolean comes back as text, so "t" means true.
  bool deleted() {
    return scalar("SELECT deleted_at IS NOT NULL FROM vops WHERE id = '" + created.vop.id.str() +
                  "'") == "t";
  }

  // The details of the newest event of that kind, or JSON null when there is none.
  json last_event(const std::string& kind) {
    auto details = scalar("SELECT details FROM history_events WHERE vop_id = '" +
                          created.vop.id.str() + "' AND kind = '" + kind +
                          "' ORDER BY sequence DESC LIMIT 1");
    return details ? json::parse(*details) : json();
  }

  long events(const std::string& kind) {
    return count("SELECT count(*) FROM history_events WHERE vop_id = '" + created.vop.id.str() +
                 "' AND kind = '" + kind + "'");
  }

  // Sets the recovery deadline to the deletion time, so the recovery period is already over.
  void expire() {
    service()->exec("UPDATE vops SET recover_until = deleted_at WHERE id = '" +
                    created.vop.id.str() + "'");
  }

  // One more live vop in the organisation, to bring it to a limit.
  void another_vop() { create(owner); }

  // Public, so the case tables below can arrange through the fixture.
 public:
  std::shared_ptr<LabelHosting> labels = std::make_shared<LabelHosting>();
  db::Owner owner;
  db::Created created;
  std::string name;
};

TEST_F(LifecycleTest, DeletingAVopWithOnlyItsMainBranch) {
  auto vop = act(false);
  ASSERT_TRUE(vop) << vop.error();
  ASSERT_TRUE(vop->deleted_at && vop->recover_until);
  // The deletion leaves a 30-day recovery window.
  EXPECT_EQ(*vop->recover_until - *vop->deleted_at, std::chrono::days(30));
  // With no other branches, only the vop's own name is tombstoned.
  EXPECT_EQ(labels->calls(), (std::vector<LabelHosting::Call>{{"tombstone", name}}));
  EXPECT_EQ(runtime->stops(), (std::vector<std::pair<model::Uuid, model::Uuid>>{
                                  {owner.org_id, created.vop.id}}));
  // Creation told the runtime once; the deletion only through its synchronisation.
  EXPECT_EQ(runtime->committed_orgs().size(), 2u);
  EXPECT_EQ(last_event("vop.deleted"), (json{{"recover_until", model::format_time(*vop->recover_until)}}));
  // With no preview labels there is nothing to synchronise and no such event.
  EXPECT_EQ(events("branch.claims_synchronized"), 0);
  // get no longer finds a deleted vop; list with true still includes it.
  EXPECT_EQ(run(store.get(owner.org_id, created.vop.id)).error(), ApiError::missing());
  auto listed = run(store.list(owner.org_id, true)).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, created.vop.id);
}

TEST_F(LifecycleTest, PreviewLabelsFollowEachChange) {
  branch("b");
  branch("a");
  ASSERT_TRUE(act(false));
  // The name comes first, then the labels sorted, although b was inserted before a.
  EXPECT_EQ(labels->calls(), (std::vector<LabelHosting::Call>{
                                 {"tombstone", name}, {"tombstone", name + "--a"}, {"tombstone", name + "--b"}}));
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(last_event("branch.claims_synchronized"),
            (json{{"deleted", true}, {"preview_labels", {name + "--a", name + "--b"}}}));

  labels->forget();
  // Counted before recovery, to measure the two notifications it adds.
  const auto told = runtime->committed_orgs().size();
  auto back = act(true);
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->deleted_at || back->recover_until);
  EXPECT_EQ(labels->calls(), (std::vector<LabelHosting::Call>{
                                 {"restore", name}, {"restore", name + "--a"}, {"restore", name + "--b"}}));
  EXPECT_EQ(last_event("vop.recovered"), (json{{"version_id", created.version.id.str()}}));
  EXPECT_EQ(last_event("branch.claims_synchronized"),
            (json{{"deleted", false}, {"preview_labels", {name + "--a", name + "--b"}}}));
  // Recovery deploys the vop's current version again.
  EXPECT_EQ(runtime->deploys().back().version_id, created.version.id);
  // Recovery's own commit and the synchronisation's each tell the runtime.
  EXPECT_EQ(runtime->committed_orgs().size(), told + 2);
  EXPECT_TRUE(run(store.get(owner.org_id, created.vop.id)));
}

TEST_F(LifecycleTest, ARefusedPreviewLabelIsFinishedByTheSameRequestAgain) {
  branch("a");
  branch("b");
  // Only --b is refused; --a's tombstone succeeds.
  labels->refuse("tombstone", name + "--b", unavailable);
  auto refused = act(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503);
  EXPECT_EQ(refused.error().body.code, "PREVIEW_CLAIM_SYNC_PENDING");
  EXPECT_EQ(refused.error().body.message,
            "The vop lifecycle change is committed, but preview hostname synchronization failed. "
            "Retry the same delete or recover action.");
  // Both labels stay pending although --a's call succeeded, because the synchronisation's
  // transaction rolled back.
  EXPECT_EQ(refused.error().body.details,
            (json{{"vop_id", created.vop.id.str()},
                  {"deleted", true},
                  {"pending_preview_labels", {name + "--a", name + "--b"}},
                  {"cause", "ADDRESS_SERVICE_UNAVAILABLE"},
                  {"change_committed", true}}));
  // No retry_after: the caller retries by sending the same request again.
  EXPECT_FALSE(refused.error().retry_after);
  // The deletion committed before the synchronisation failed.
  EXPECT_TRUE(deleted());
  EXPECT_EQ(pending(), (std::vector<std::string>{name + "--a", name + "--b"}));
  // The synchronisation's transaction rolled back, so the runtime was not told.
  EXPECT_EQ(runtime->committed_orgs().size(), 1u);

  labels->accept_all();
  labels->forget();
  ASSERT_TRUE(act(false));
  // The repeat tombstones only the pending labels: no second tombstone of the name, no second
  // event, no second stop.
  EXPECT_EQ(labels->calls(), (std::vector<LabelHosting::Call>{{"tombstone", name + "--a"},
                                                              {"tombstone", name + "--b"}}));
  EXPECT_EQ(events("vop.deleted"), 1);
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(runtime->stops().size(), 1u);
}

TEST_F(LifecycleTest, RecoveringInsteadOfRepeatingRestoresEveryLabel) {
  branch("a");
  labels->refuse("tombstone", name + "--a", unavailable);
  ASSERT_FALSE(act(false));
  labels->accept_all();
  labels->forget();
  ASSERT_TRUE(act(true));
  // Recovery restores the name and every label, pending or not, and clears the pending flags.
  EXPECT_EQ(labels->calls(), (std::vector<LabelHosting::Call>{{"restore", name},
                                                              {"restore", name + "--a"}}));
  EXPECT_FALSE(deleted());
  EXPECT_TRUE(pending().empty());
}

TEST_F(LifecycleTest, ARefusedRestoreIsFinishedByRecoveringAgain) {
  branch("a");
  ASSERT_TRUE(act(false));
  labels->refuse("restore", name + "--a", unavailable);
  auto refused = act(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().body.code, "PREVIEW_CLAIM_SYNC_PENDING");
  // The details name the one label whose restore was refused.
  EXPECT_EQ(refused.error().body.details["deleted"], false);
  EXPECT_EQ(refused.error().body.details["pending_preview_labels"], json{name + "--a"});
  EXPECT_FALSE(deleted());
  EXPECT_EQ(pending(), (std::vector<std::string>{name + "--a"}));

  // The vop is live again, so the repeated recover only restores the label: no second
  // deployment, no second event, and no "not in recovery" refusal.
  labels->accept_all();
  labels->forget();
  const auto deployed = runtime->deploys().size();
  auto again = act(true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->deleted_at);
  EXPECT_EQ(labels->calls(), (std::vector<LabelHosting::Call>{{"restore", name + "--a"}}));
  EXPECT_EQ(runtime->deploys().size(), deployed);
  EXPECT_EQ(events("vop.recovered"), 1);
  EXPECT_TRUE(pending().empty());
  // With nothing left pending the same request is an ordinary refusal again.
  EXPECT_EQ(act(true).error(), ApiError::invalid("This vop is not in recovery."));
}

// An expired vop refuses recovery with 410 while its labels stay pending; a repeated delete then
// finishes their tombstones.
TEST_F(LifecycleTest, AnExpiredVopStaysDeletedAndItsLabelsStayPending) {
  branch("a");
  labels->refuse("tombstone", name + "--a", unavailable);
  ASSERT_FALSE(act(false));
  expire();
  labels->accept_all();
  auto late = act(true);
  EXPECT_EQ(late.error(),
            ApiError(410, "RECOVERY_EXPIRED",
                     "This vop's stated recovery period has expired. Its address remains reserved."));
  EXPECT_EQ(pending(), (std::vector<std::string>{name + "--a"}));
  // Deleting an expired vop that still has pending labels succeeds; with nothing pending the same
  // request is missing, as the table below shows.
  ASSERT_TRUE(act(false));
  EXPECT_TRUE(pending().empty());
  EXPECT_TRUE(deleted());
}

// arrange runs on a freshly set-up fixture; deleted_after is the vop's state expected after the
// refused call.
struct Refusal {
  std::string name;
  std::function<void(LifecycleTest&)> arrange;
  bool recover;
  ApiError expected;
  bool deleted_after;
};

TEST_F(LifecycleTest, RefusalsChangeNothing) {
  const ApiError not_configured = runtime::not_configured();
  const std::vector<Refusal> cases = {
      {"delete of a deleted vop", [](LifecycleTest& t) { ASSERT_TRUE(t.act(false)); }, false,
       ApiError::missing(), true},
      {"recover of a live vop", [](LifecycleTest&) {}, true,
       ApiError::invalid("This vop is not in recovery."), false},
      {"recover of a live vop at the vop limit",
       [](LifecycleTest& t) { t.runtime->set_limits(valid_limits(1)); }, true,
       ApiError(429, "VOPS_PER_ORG_LIMIT", ""), false},
      {"recover of an expired vop",
       [](LifecycleTest& t) {
         ASSERT_TRUE(t.act(false));
         t.expire();
       },
       true,
       ApiError(410, "RECOVERY_EXPIRED",
                "This vop's stated recovery period has expired. Its address remains reserved."),
       true},
      {"recover of an expired vop at the vop limit",
       [](LifecycleTest& t) {
         ASSERT_TRUE(t.act(false));
         t.expire();
         // With the first vop deleted, another_vop fills the limit of one, so the recovery would
         // exceed it.
         t.another_vop();
         t.runtime->set_limits(valid_limits(1));
       },
       true, ApiError(429, "VOPS_PER_ORG_LIMIT", ""), true},
      {"delete of an expired vop with nothing pending",
       [](LifecycleTest& t) {
         ASSERT_TRUE(t.act(false));
         t.expire();
       },
       false, ApiError::missing(), true},
      {"delete without a runtime", [&](LifecycleTest& t) { t.runtime->refuse_stops(not_configured); },
       false, not_configured, false},
      {"recover without a runtime",
       [&](LifecycleTest& t) {
         ASSERT_TRUE(t.act(false));
         t.runtime->refuse_deploys(not_configured);
       },
       true, not_configured, true},
      {"recover when the runtime readies another version",
       [](LifecycleTest& t) {
         ASSERT_TRUE(t.act(false));
         t.runtime->answer_deploys_with(model::Uuid::v4());
       },
       true, ApiError::internal(), true},
      {"the platform refuses the name on delete",
       [](LifecycleTest& t) { t.labels->refuse("tombstone", t.name, unavailable); }, false,
       unavailable, false},
      {"the platform refuses the name on recover",
       [](LifecycleTest& t) {
         ASSERT_TRUE(t.act(false));
         t.labels->refuse("restore", t.name, unavailable);
       },
       true, unavailable, true},
      {"an author without a client",
       [](LifecycleTest& t) { t.author.client = " "; }, false,
       ApiError::invalid("A nonempty author ID and client of 1–128 bytes are required."), false},
  };
  for (const auto& c : cases) {
    // A new runtime, hosting and author, then SetUp again, give each case its own owner and vop.
    runtime = std::make_shared<FakeRuntime>();
    labels = std::make_shared<LabelHosting>();
    author = member();
    SetUp();
    c.arrange(*this);
    const auto before = count("SELECT count(*) FROM history_events WHERE vop_id = '" +
                              created.vop.id.str() + "'");
    auto got = act(c.recover);
    ASSERT_FALSE(got) << c.name;
    // The table leaves the limit message empty, so those cases compare status and code only.
    if (c.expected.body.code == "VOPS_PER_ORG_LIMIT") {
      EXPECT_EQ(got.error().status, 429) << c.name;
      EXPECT_EQ(got.error().body.code, "VOPS_PER_ORG_LIMIT") << c.name;
    } else {
      EXPECT_EQ(got.error(), c.expected) << c.name;
    }
    EXPECT_EQ(deleted(), c.deleted_after) << c.name;
    // No refusal wrote a history event.
    EXPECT_EQ(count("SELECT count(*) FROM history_events WHERE vop_id = '" + created.vop.id.str() +
                    "'"),
              before)
        << c.name;
  }
}

TEST_F(LifecycleTest, ARollbackAfterTheRuntimeActedAsksItToReconcile) {
  const auto before = runtime->committed_orgs().size();
  // The runtime has already stopped the vop when the name's tombstone fails, so the rollback tells
  // it once more to reconcile.
  labels->refuse("tombstone", name, unavailable);
  ASSERT_FALSE(act(false));
  EXPECT_EQ(runtime->stops().size(), 1u);
  EXPECT_EQ(runtime->committed_orgs().size(), before + 1);

  // A refused stop means the runtime did nothing, so the rollback does not notify it.
  runtime->refuse_stops(runtime::not_configured());
  ASSERT_FALSE(act(false));
  EXPECT_EQ(runtime->committed_orgs().size(), before + 1);

  runtime->refuse_stops(std::nullopt);
  labels->accept_all();
  ASSERT_TRUE(act(false));
  // A recovery whose name restore fails after the deploy rolls back, notifies the runtime once,
  // and leaves the vop deleted.
  labels->refuse("restore", name, unavailable);
  const auto deleted_told = runtime->committed_orgs().size();
  ASSERT_FALSE(act(true));
  EXPECT_EQ(runtime->committed_orgs().size(), deleted_told + 1);
  EXPECT_TRUE(deleted());
}

TEST_F(LifecycleTest, OnlyTheOrganisationsOwnVopIsFound) {
  // The author is checked before the vop is looked for.
  model::Author blank = author;
  blank.client = "";
  EXPECT_EQ(run(branches::lifecycle(owner.org_id, model::Uuid::v4(), store, blank, false)).error(),
            ApiError::invalid("A nonempty author ID and client of 1–128 bytes are required."));
  // Another organisation cannot find this vop.
  EXPECT_EQ(run(branches::lifecycle(new_owner().org_id, created.vop.id, store, author, false)).error(),
            ApiError::missing());
  // Recovering an unknown vop is missing, not invalid.
  EXPECT_EQ(run(branches::lifecycle(owner.org_id, model::Uuid::v4(), store, author, true)).error(),
            ApiError::missing());
  EXPECT_FALSE(deleted());
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::store
