// A vop's receipt routes through the real router on a loopback server: pages across their
// boundary (ties included) and under concurrent change, the cursor's refusals, one receipt with
// the e-mail it ran on, and the acknowledgement.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "web/control/control_fixture.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
using testing::control_host;
using testing::ControlTest;
using testing::parsed;
using testing::refusal;
using testing::Reply;

// Expected refusal texts in the one-line status, code and message form that `refusal` returns. A
// cursor or record id from another vop or organisation gets the same not_found as an id that
// exists nowhere.
const std::string not_found = "404 NOT_FOUND This vop or record was not found in your organisation.";
const std::string bad_id = "400 INVALID_REQUEST Record IDs must be UUIDs.";
const std::string bad_query = "400 INVALID_REQUEST Unknown or duplicate query parameter.";

// The helpers build trigger-runs paths for a created vop, send as an organisation member, and
// write trigger_runs rows straight through SQL so that tests choose each receipt's timestamp,
// status and id.
class TriggerRunRoutesTest : public ControlTest {
 protected:
  // The path uses the vop's own org and id. `rest` defaults to the list route; tests pass
  // "trigger-runs/<id>" or "trigger-runs/<id>/acknowledge" to reach the single-receipt routes.
  std::string at(const db::Created& c, const std::string& rest = "trigger-runs") const {
    return "/v1/orgs/" + c.vop.org_id.str() + "/vops/" + c.vop.id.str() + "/" + rest;
  }

  Reply get(const std::string& target) { return send("GET", target, control_host, member_headers()); }
  Reply post(const std::string& target, std::string_view body = {}) {
    return send("POST", target, control_host, member_headers(), body);
  }

  // The service-role setting and the statement go in one exec call, so the setting is in place
  // when the statement runs. The rows reach the tables without passing through any route.
  void sql(const std::string& text) { database().exec("SET app.service_role = 'service'; " + text); }

  // A receipt of the vop created at `created_at`; its id, or `id` when given.
  std::string receipt(const db::Created& c, const std::string& created_at,
                      const std::string& status = "failed", std::string id = {},
                      const std::string& message_id = "NULL") {
    // An empty id means a fresh random v4 UUID. Tests pass fixed ids only when they need a known
    // order between receipts that share a timestamp.
    if (id.empty()) id = model::Uuid::v4().str();
    // `message_id` is spliced into the SQL as written, so callers pass either a quoted id or the
    // literal NULL. Anything but NULL makes the receipt an inbox one rather than a schedule one.
    const std::string kind = message_id == "NULL" ? "schedule" : "inbox";
    // due_at, created_at and lease_until all take the same given time, and expires_at is three
    // days past the database clock.
    sql("INSERT INTO trigger_runs (id, org_id, vop_id, kind, source, due_at, created_at, status, "
        "lease_until, expires_at, message_id) VALUES ('" + id + "', '" + c.vop.org_id.str() +
        "', '" + c.vop.id.str() + "', '" + kind + "', '" + kind + "', '" + created_at + "', '" +
        created_at + "', '" + status + "', '" + created_at + "', now() + interval '3 days', " +
        message_id + ")");
    return id;
  }

  // `count` receipts one second apart, the newest at 2026-09-01T00:00:00Z.
  void receipts(const db::Created& c, int count) {
    // A single INSERT ... SELECT over generate_series(0, count - 1) creates the rows. Row g sits g
    // seconds before the fixed newest time, so no two share a timestamp; with count 150 the oldest
    // is 149 seconds older than the newest. Each row gets a random id and status succeeded.
    sql("INSERT INTO trigger_runs (id, org_id, vop_id, kind, source, due_at, created_at, status, "
        "lease_until, expires_at) SELECT gen_random_uuid(), '" + c.vop.org_id.str() + "', '" +
        c.vop.id.str() + "', 'schedule', 'schedule', t, t, 'succeeded', t, now() + interval '3 "
        "days' FROM (SELECT timestamptz '2026-09-01T00:00:00Z' - g * interval '1 second' AS t "
        "FROM generate_series(0, " + std::to_string(count - 1) + ") g) s");
  }

  // The ids of every page from the first on, in order, checking each page's cursor.
  std::vector<std::string> all_pages(const db::Created& c) {
    std::vector<std::string> ids;
    std::string target = at(c);
    // The guard allows at most 10 requests, so a cursor chain that never ends fails the test
    // instead of hanging it. At 100 per page that covers up to 1000 receipts.
    for (int guard = 0; guard < 10; ++guard) {
      json page = parsed(get(target));
      for (const auto& run : page["runs"]) ids.push_back(run["id"]);
      // A page without more receipts must carry a null cursor. Seeing that page ends the walk.
      if (!page["has_more"].get<bool>()) {
        EXPECT_TRUE(page["next_cursor"].is_null());
        break;
      }
      // Every page that does have more must be full, and its cursor is the id of its last, oldest
      // run. The next request passes that id as `before`.
      EXPECT_EQ(page["runs"].size(), 100u);
      EXPECT_EQ(page["next_cursor"], page["runs"][99]["id"]);
      target = at(c) + "?before=" + page["next_cursor"].get<std::string>();
    }
    return ids;
  }
};

TEST_F(TriggerRunRoutesTest, PagesAreNewestFirstAcrossTheBoundary) {
  // A vop with no receipts still answers 200. The body is compared byte for byte: keys in sorted
  // order, a false has_more, a null cursor and an empty array.
  auto empty = create_vop(acme());
  auto reply = get(at(empty));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"has_more":false,"next_cursor":null,"runs":[]})");

  auto hundred = create_vop(acme());
  // Exactly 100 receipts fill one page with has_more false, so all_pages stops after one request
  // and never asks for an empty second page.
  receipts(hundred, 100);
  EXPECT_EQ(all_pages(hundred).size(), 100u);

  // 101 receipts whose 100th and 101st share their time: the boundary falls between the two,
  // ordered by id, and neither page loses or repeats one.
  auto tied = create_vop(acme());
  // There are 99 distinct newer times, then two receipts sharing an older time. Newest first with
  // the higher id ahead on a tie gives page one as the 99 plus `high`, and page two as `low`
  // alone.
  receipts(tied, 99);
  const std::string low = "00000000-0000-4000-8000-000000000001";
  const std::string high = "ffffffff-ffff-4fff-bfff-ffffffffffff";
  receipt(tied, "2026-08-01T00:00:00Z", "succeeded", low);
  receipt(tied, "2026-08-01T00:00:00Z", "succeeded", high);
  auto first = parsed(get(at(tied)));
  EXPECT_EQ(first["has_more"], true);
  EXPECT_EQ(first["next_cursor"], high);
  auto ids = all_pages(tied);
  ASSERT_EQ(ids.size(), 101u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 101u);
  EXPECT_EQ(ids.back(), low);
  // `before=high` still finds `low` although both share a created_at. The cursor therefore
  // compares the id as well as the time.
  auto last = parsed(get(at(tied) + "?before=" + high));
  EXPECT_EQ(last["runs"].size(), 1u);
  EXPECT_EQ(last["has_more"], false);
  EXPECT_TRUE(last["next_cursor"].is_null());

  // Form encoding is decoded before the id is read; HEAD answers like GET without a body.
  std::string encoded = high;
  // `i` is assigned in the loop condition before any use. Each pass turns one '-' into %2D until
  // none remain.
  for (std::size_t i; (i = encoded.find('-')) != std::string::npos;) encoded.replace(i, 1, "%2D");
  EXPECT_EQ(parsed(get(at(tied) + "?before=" + encoded))["runs"][0]["id"], low);
  // The HEAD request goes to the plain list route with the same member headers.
  auto head = send("HEAD", at(tied), control_host, member_headers());
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(TriggerRunRoutesTest, PagesStayConsistentWhileReceiptsChange) {
  auto c = create_vop(acme());
  // With 150 receipts, the first page holds the 100 newest, its cursor is the 100th id, and the
  // page it points to holds the other 50.
  receipts(c, 150);
  json first = parsed(get(at(c)));
  const std::string cursor = first["next_cursor"];
  // Index 50 is the 51st run of the first page. It is kept to probe a cursor from the middle of a
  // page after rows around it are deleted.
  const std::string doomed = first["runs"][50]["id"];

  // A newer receipt appears only on a new first page; one deleted from the next page is just
  // absent; a cursor whose receipt went is refused.
  receipt(c, "2026-09-02T00:00:00Z");
  json older = parsed(get(at(c) + "?before=" + cursor));
  const std::string gone = older["runs"][10]["id"];
  // The deleted run came from inside page two. Re-reading with the same cursor now gives 49 runs
  // and still no more.
  sql("DELETE FROM trigger_runs WHERE id IN ('" + gone + "')");
  older = parsed(get(at(c) + "?before=" + cursor));
  EXPECT_EQ(older["runs"].size(), 49u);
  EXPECT_EQ(older["has_more"], false);
  for (const auto& run : older["runs"]) EXPECT_NE(run["id"], gone);
  // The added receipt is newest, so only a fresh first page starts with it.
  EXPECT_EQ(parsed(get(at(c)))["runs"][0]["created_at"], "2026-09-02T00:00:00Z");

  // Once the cursor's own receipt is deleted, that cursor is refused with not_found instead of
  // paging from where it stood.
  sql("DELETE FROM trigger_runs WHERE id='" + cursor + "'");
  EXPECT_EQ(refusal(get(at(c) + "?before=" + cursor)), not_found);
  // Strictly older than the 51st of the first page: the 99 after it, less the two deleted.
  EXPECT_EQ(parsed(get(at(c) + "?before=" + doomed))["runs"].size(), 97u);
}

TEST_F(TriggerRunRoutesTest, CursorsAreThisVopsReceiptsOnly) {
  // `mine` and `other` belong to one organisation and `foreign` to another. Each needs at least
  // one receipt so that a real id from elsewhere can be tried as a cursor.
  auto mine = create_vop(acme());
  auto other = create_vop(acme());
  auto foreign = create_vop(globex());
  receipt(mine, "2026-09-01T00:00:00Z");
  const std::string others = receipt(other, "2026-09-03T00:00:00Z");
  const std::string globex_run = receipt(foreign, "2026-09-03T00:00:00Z");
  // An empty value, a non-UUID and a decoded leading space (which is not trimmed) are all bad ids.
  // Real ids from another vop or organisation are not found. A repeated parameter, a differently
  // cased name or an unknown name are all bad queries.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"before=", bad_id},
      {"before=nope", bad_id},
      {"before=%20" + others, bad_id},
      {"before=" + others, not_found},
      {"before=" + globex_run, not_found},
      {"before=" + others + "&before=" + others, bad_query},
      {"Before=" + others, bad_query},
      {"cursor=" + others, bad_query},
  };
  // Each failing case prints its query next to the mismatch.
  for (const auto& [query, expected] : cases)
    EXPECT_EQ(refusal(get(at(mine) + "?" + query)), expected) << query;
  // No pieces at all: the first page.
  EXPECT_EQ(parsed(get(at(mine) + "?&&"))["runs"].size(), 1u);
}

TEST_F(TriggerRunRoutesTest, OneReceiptShowsTheMailItRanOn) {
  auto c = create_vop(acme());
  // The lambda writes an inbox message for this vop with the given payload SQL and expired flag.
  // It returns the id already quoted so it can be passed as receipt's message_id.
  auto message = [&](const std::string& payload_sql, bool expired) {
    const std::string id = model::Uuid::v4().str();
    sql("INSERT INTO inbox_messages (org_id, vop_id, id, payload, digest, received_at, expires_at, "
        "payload_expired) VALUES ('" + c.vop.org_id.str() + "', '" + c.vop.id.str() + "', '" + id +
        "', " + payload_sql + ", '\\x00', now(), now() + interval '3 days', " +
        (expired ? "true" : "false") + ")");
    return "'" + id + "'";
  };
  const std::string when = "2026-09-01T00:00:00Z";
  // For each receipt, the case holds the message text expected (JSON null when there is none) and
  // the payload_expired flag expected.
  struct Case {
    std::string run_id;
    json message;
    bool expired;
  };
  // The JSON payload comes back as a plain string holding the raw text, not as a parsed object. A
  // message whose payload is NULL yields a null message whether expired is true or false, and only
  // the flag tells the two apart.
  const std::vector<Case> cases = {
      {receipt(c, when), nullptr, false},
      {receipt(c, when, "succeeded", {}, message(R"('{"subject":"hi"}'::bytea)", false)),
       R"({"subject":"hi"})", false},
      // Invalid UTF-8 comes back with replacement characters, the rest unchanged.
      {receipt(c, when, "succeeded", {}, message("'\\x61ff62'::bytea", false)), "a\xEF\xBF\xBD" "b",
       false},
      {receipt(c, when, "succeeded", {}, message("NULL", true)), nullptr, true},
      {receipt(c, when, "succeeded", {}, message("NULL", false)), nullptr, false},
  };
  for (const auto& [run_id, text, expired] : cases) {
    auto reply = get(at(c, "trigger-runs/" + run_id));
    ASSERT_EQ(reply.status, 200) << reply.body;
    json body = parsed(reply);
    // The body has exactly these three keys and no others.
    EXPECT_EQ(testing::keys(body), (std::vector<std::string>{"message", "payload_expired", "run"}));
    EXPECT_EQ(body["message"], text) << run_id;
    EXPECT_EQ(body["payload_expired"], expired) << run_id;
    EXPECT_EQ(body["run"]["id"], run_id);
  }

  // A receipt that exists under a sibling vop is not found through this vop's path.
  auto other = create_vop(acme());
  const std::string elsewhere = receipt(other, when);
  EXPECT_EQ(refusal(get(at(c, "trigger-runs/" + elsewhere))), not_found);
  EXPECT_EQ(refusal(get(at(c, "trigger-runs/" + model::Uuid::v4().str()))), not_found);
  EXPECT_EQ(refusal(get(at(c, "trigger-runs/nope"))), bad_id);
  // A braced upper-case id is one of the four forms.
  std::string braced = "{" + cases[0].run_id + "}";
  // Upper-casing every character leaves the braces as they are and turns the hex digits upper
  // case.
  for (auto& ch : braced) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(get(at(c, "trigger-runs/" + braced)).status, 200);
}

TEST_F(TriggerRunRoutesTest, AcknowledgesFailedAndMissedRunsOnce) {
  auto c = create_vop(acme());
  const std::string when = "2026-09-01T00:00:00Z";
  const std::string failed = receipt(c, when, "failed");
  const std::string missed = receipt(c, when, "missed");
  const std::string succeeded = receipt(c, when, "succeeded");
  const std::string leased = receipt(c, when, "leased");
  // The lambda POSTs to the acknowledge route for `id`, with an optional body.
  auto ack = [&](const std::string& id, std::string_view body = {}) {
    return post(at(c, "trigger-runs/" + id + "/acknowledge"), body);
  };

  // The first acknowledgement sets acknowledged_at and leaves status failed.
  auto first = ack(failed);
  ASSERT_EQ(first.status, 200) << first.body;
  json settled = parsed(first)["run"];
  EXPECT_TRUE(settled["acknowledged_at"].is_string());
  EXPECT_EQ(settled["status"], "failed");
  // A second acknowledgement still answers 200 and keeps the first timestamp, yet the history
  // check below counts it as a second event.
  auto again = ack(failed);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(parsed(again)["run"]["acknowledged_at"], settled["acknowledged_at"]);
  EXPECT_EQ(ack(missed).status, 200);

  // Succeeded and leased receipts are refused exactly as an unknown id is. Only failed and missed
  // receipts can be acknowledged.
  EXPECT_EQ(refusal(ack(succeeded)), not_found);
  EXPECT_EQ(refusal(ack(leased)), not_found);
  EXPECT_EQ(refusal(ack(model::Uuid::v4().str())), not_found);
  // With the invalid id "nope", the body refusal comes first, and bad_id appears only once the
  // body is gone. The body is therefore checked before the id.
  EXPECT_EQ(refusal(ack("nope", "{}")), "400 INVALID_REQUEST This operation does not accept a request body.");
  EXPECT_EQ(refusal(ack("nope")), bad_id);

  std::vector<std::string> acknowledged;
  // The history is read from the store directly. The expected list shows events in the order the
  // acknowledgements were sent: failed twice, then missed.
  const auto history = run(store->history(acme().id, c.vop.id));
  ASSERT_TRUE(history.has_value());
  for (const auto& event : *history)
    if (event.kind == "trigger.run_acknowledged") acknowledged.push_back(event.details["run_id"]);
  EXPECT_EQ(acknowledged, (std::vector<std::string>{failed, failed, missed}));
}

TEST_F(TriggerRunRoutesTest, DeletedVopsKeepTheirReceiptsReadable) {
  auto c = create_vop(acme());
  const std::string failed = receipt(c, "2026-09-01T00:00:00Z", "failed");
  // The soft delete is set directly in SQL with a one-day recovery window.
  sql("UPDATE vops SET deleted_at=now(), recover_until=now()+interval '1 day' WHERE id='" + c.vop.id.str() + "'");
  // On a deleted vop, listing and reading a single receipt still work, while acknowledging is
  // refused as not found.
  EXPECT_EQ(parsed(get(at(c)))["runs"].size(), 1u);
  EXPECT_EQ(get(at(c, "trigger-runs/" + failed)).status, 200);
  EXPECT_EQ(refusal(post(at(c, "trigger-runs/" + failed + "/acknowledge"))), not_found);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
