// Switching a vop off and on, and changing its request trigger.
#include <gtest/gtest.h>

#include "db/store_fixture.h"

namespace brevant_vops::testing::store {
namespace {
namespace BV_FILE_SCOPE {

// Drives the store's set_disabled, change_trigger and triggers against a database and checks both
// the returned vop or trigger and the rows and history events it leaves behind. run() gives a
// result whose error() is an ApiError, compared whole or through brief() as status, code and
// message. disabled_columns and last_details read the raw vops row and the newest history event,
// so a test can see what was written beyond the returned model. Vops come from create(owner),
// whose first listed trigger is the request trigger on main.ts; the deletion cases soft-delete a
// vop directly through a service session.
class StoreChangesTest : public StoreTest {
 protected:
  // concat_ws skips NULLs, so an enabled vop gives just "false" and a member, who has no label,
  // gives four fields instead of five.
  std::string disabled_columns(const model::Uuid& vop_id) {
    return scalar(
               "SELECT concat_ws('|', (disabled_at IS NOT NULL)::text, disabled_reason, "
               "disabled_by_kind, "
               "disabled_by_id, disabled_by_label) FROM vops WHERE id = '" +
               vop_id.str() + "'")
        .value_or("");
  }
  // The newest event by sequence; value() throws if the vop has no history at all.
  nlohmann::json last_details(const model::Uuid& vop_id) {
    return nlohmann::json::parse(
        scalar("SELECT details::text FROM history_events WHERE vop_id = '" + vop_id.str() +
               "' ORDER BY sequence DESC LIMIT 1")
            .value());
  }
};

TEST_F(StoreChangesTest, SwitchingOffAndOnRecordsWhoWhenAndWhy) {
  auto owner = new_owner();
  auto c = create(owner);
  auto helper = colleague("Helper");
  // The reason is trimmed: "  too many emails \n" is stored as "too many emails". The colleague's
  // label "Helper" is recorded as well.
  auto off = run(store.set_disabled(owner.org_id, c.vop.id, "  too many emails \n", helper));
  ASSERT_TRUE(off) << off.error().debug();
  auto disabled = off->disabled();
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->reason, "too many emails");
  EXPECT_EQ(disabled_columns(c.vop.id),
            "true|too many emails|colleague|" + helper.id.str() + "|Helper");
  EXPECT_EQ(history_kinds(c.vop.id).back(), "vop.disabled");
  EXPECT_EQ(last_details(c.vop.id),
            (nlohmann::json{{"disabled_at", model::format_time(disabled->at)},
                            {"reason", "too many emails"}}));
  // Nothing else of the vop moved.
  EXPECT_EQ(off->current_version_id, c.version.id);
  EXPECT_EQ(off->main_file, "main.ts");

  // Off again: unchanged, the first reason and author stay, no second event.
  const auto events = history_kinds(c.vop.id).size();
  // A different reason and author on a vop that is already off return the vop unchanged and write
  // no event.
  auto again = run(store.set_disabled(owner.org_id, c.vop.id, "other reason", author));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *off);
  EXPECT_EQ(history_kinds(c.vop.id).size(), events);

  // A blank reason is refused even for a vop that is already off.
  auto blank = run(store.set_disabled(owner.org_id, c.vop.id, "   ", author));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().body.code, "DISABLE_REASON_REQUIRED");
  EXPECT_EQ(blank.error().status, 422);

  // std::nullopt switches the vop on; the event details carry the time and reason it had been off.
  auto on = run(store.set_disabled(owner.org_id, c.vop.id, std::nullopt, author));
  ASSERT_TRUE(on);
  EXPECT_FALSE(on->disabled());
  EXPECT_EQ(disabled_columns(c.vop.id), "false");
  EXPECT_EQ(last_details(c.vop.id),
            (nlohmann::json{{"was_disabled_at", model::format_time(disabled->at)},
                            {"was_disabled_reason", "too many emails"}}));
  EXPECT_EQ(history_kinds(c.vop.id).back(), "vop.enabled");

  // On again: nothing written.
  const auto after = history_kinds(c.vop.id).size();
  ASSERT_TRUE(run(store.set_disabled(owner.org_id, c.vop.id, std::nullopt, author)));
  EXPECT_EQ(history_kinds(c.vop.id).size(), after);

  // A member has no label.
  ASSERT_TRUE(run(store.set_disabled(owner.org_id, c.vop.id, "why", author)));
  EXPECT_EQ(disabled_columns(c.vop.id), "true|why|member|" + author.id.str());
}

TEST_F(StoreChangesTest, SwitchingRefusals) {
  auto owner = new_owner();
  auto c = create(owner);
  // 501 characters are refused as invalid.
  auto long_reason = run(store.set_disabled(owner.org_id, c.vop.id, std::string(501, 'x'), author));
  ASSERT_FALSE(long_reason);
  EXPECT_EQ(long_reason.error().body.code, "DISABLE_REASON_INVALID");
  EXPECT_EQ(run(store.set_disabled(owner.org_id, model::Uuid::v4(), "x", author)).error(),
            ApiError::missing());
  // A soft-deleted vop, still within its recovery window, is missing for both switching off and
  // on, and its columns stay untouched.
  service()->exec(
      "UPDATE vops SET deleted_at = now(), recover_until = now() + interval '1 day' "
      "WHERE id = '" +
      c.vop.id.str() + "'");
  EXPECT_EQ(run(store.set_disabled(owner.org_id, c.vop.id, "x", author)).error(),
            ApiError::missing());
  EXPECT_EQ(run(store.set_disabled(owner.org_id, c.vop.id, std::nullopt, author)).error(),
            ApiError::missing());
  EXPECT_EQ(disabled_columns(c.vop.id), "false");
}

TEST_F(StoreChangesTest, TheRequestTriggerCanBePausedAndResumed) {
  auto owner = new_owner();
  auto c = create(owner, {}, {{"main.ts", "1"}, {"other.ts", "2"}});
  auto trigger = run(store.triggers(owner.org_id, c.vop.id)).value().at(0);
  auto changer = member("changer");
  // The body is file path, kind and enabled flag. Id and created_at stay, while author and client
  // follow the member who changed it.
  auto paused = run(store.change_trigger(owner.org_id, c.vop.id, trigger.id,
                                         {"main.ts", "request", false}, changer));
  ASSERT_TRUE(paused) << paused.error().debug();
  EXPECT_FALSE(paused->enabled);
  EXPECT_EQ(paused->id, trigger.id);
  EXPECT_EQ(paused->author_id, changer.id);
  EXPECT_EQ(paused->client, "changer");
  EXPECT_EQ(paused->created_at, trigger.created_at);
  EXPECT_EQ(last_details(c.vop.id),
            (nlohmann::json{
                {"enabled", false}, {"file_path", "main.ts"}, {"trigger_id", trigger.id.str()}}));
  EXPECT_FALSE(run(store.get(owner.org_id, c.vop.id)).value().disabled())
      << "pausing the trigger does not switch the vop off";

  // The same change again is written and recorded again.
  const auto events = history_kinds(c.vop.id).size();
  // Unlike switching off and on, an identical trigger change is not skipped: it writes again and
  // adds another event.
  auto repeated = run(store.change_trigger(owner.org_id, c.vop.id, trigger.id,
                                           {"main.ts", "request", false}, changer));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(history_kinds(c.vop.id).size(), events + 1);
  // Greater or equal, because the clock may not move between the two writes.
  EXPECT_GE(repeated->updated_at, paused->updated_at);
}

TEST_F(StoreChangesTest, TriggerChangeRefusalsInTheirOrder) {
  auto owner = new_owner();
  auto c = create(owner, {}, {{"main.ts", "1"}, {"other.ts", "2"}});
  auto request = run(store.triggers(owner.org_id, c.vop.id)).value().at(0);
  const auto schedule = model::Uuid::v4();
  // A schedule trigger on main.ts, inserted directly with a one-hour interval and due now.
  service()->exec(
      "INSERT INTO triggers (id, org_id, vop_id, file_path, kind, author_kind, author_id, "
      "client, interval_seconds, next_run_at) VALUES ('" +
      schedule.str() + "', '" + owner.org_id.str() + "', '" + c.vop.id.str() +
      "', 'main.ts', 'schedule', "
      "'member', '" +
      author.id.str() + "', 'test', 3600, now())");
  const std::string not_in_item2 = "501 NOT_IN_ITEM_2 This feature is not available in ITEM-2.";
  const std::string subpath =
      "501 SUBPATH_TRIGGER_UNSETTLED Non-main request triggers await the D5 handler-decline "
      "contract.";
  struct Case {
    model::Uuid trigger;
    model::ChangeTrigger body;
    std::string expected;
  } cases[] = {
      {request.id, {"main.ts", "schedule", true}, not_in_item2},
      {request.id, {"main.ts", "inbox", true}, not_in_item2},
      {request.id, {"main.ts", "Request", true}, not_in_item2},
      {request.id, {"other.ts", "request", true}, subpath},
      {schedule,
       {"main.ts", "request", false},
       "404 NOT_FOUND This vop or record was not found in your organisation."},
      {model::Uuid::v4(),
       {"main.ts", "request", false},
       "404 NOT_FOUND This vop or record was not found in your organisation."},
  };
  const auto before = history_kinds(c.vop.id).size();
  for (const auto& k : cases) {
    auto got = run(store.change_trigger(owner.org_id, c.vop.id, k.trigger, k.body, author));
    ASSERT_FALSE(got) << k.body.kind << " " << k.body.file_path;
    EXPECT_EQ(brief(got.error()), k.expected) << k.body.kind << " " << k.body.file_path;
    // The refusal of unsupported kinds names the feature in its details.
    if (k.expected == not_in_item2) {
      EXPECT_EQ(got.error().body.details,
                (nlohmann::json{{"feature", "schedule or inbox triggers"}}));
    }
  }
  // No refusal wrote history, and the schedule trigger is still enabled.
  EXPECT_EQ(history_kinds(c.vop.id).size(), before);
  EXPECT_EQ(scalar("SELECT enabled::text FROM triggers WHERE id = '" + schedule.str() + "'"),
            "true");

  // A deleted vop is looked up first: 404 whatever the body says.
  service()->exec(
      "UPDATE vops SET deleted_at = now(), recover_until = now() + interval '1 day' "
      "WHERE id = '" +
      c.vop.id.str() + "'");
  EXPECT_EQ(
      run(store.change_trigger(owner.org_id, c.vop.id, request.id, {"x", "schedule", true}, author))
          .error(),
      ApiError::missing());
  // Listing the triggers of a deleted vop is missing as well.
  EXPECT_EQ(run(store.triggers(owner.org_id, c.vop.id)).error(), ApiError::missing());
}

TEST_F(StoreChangesTest, TriggersAreListedOldestFirstWithIdBreakingTies) {
  auto owner = new_owner();
  auto c = create(owner);
  std::vector<std::string> ids = {model::Uuid::v4().str(), model::Uuid::v4().str()};
  // Both inserts run in one transaction, so their created_at values are equal and only the id can
  // order them.
  service()->exec(
      "BEGIN; INSERT INTO triggers (id, org_id, vop_id, file_path, kind, author_kind, "
      "author_id, client) VALUES ('" +
      ids[0] + "', '" + owner.org_id.str() + "', '" + c.vop.id.str() +
      "', 'main.ts', 'inbox', 'member', '" + author.id.str() +
      "', 't'); INSERT INTO triggers (id, org_id, vop_id, file_path, kind, author_kind, "
      "author_id, client, interval_seconds, next_run_at) VALUES ('" +
      ids[1] + "', '" + owner.org_id.str() + "', '" + c.vop.id.str() +
      "', 'main.ts', 'schedule', 'member', '" + author.id.str() + "', 't', 60, now()); COMMIT");
  std::sort(ids.begin(), ids.end());
  auto listed = run(store.triggers(owner.org_id, c.vop.id)).value();
  ASSERT_EQ(listed.size(), 3u);
  // The request trigger created with the vop is older and comes first; the two inserted ones
  // follow in sorted id order.
  EXPECT_EQ(listed[0].kind, "request");
  EXPECT_EQ(listed[1].id.str(), ids[0]);
  EXPECT_EQ(listed[2].id.str(), ids[1]);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::store
