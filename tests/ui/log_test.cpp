// The live-log reader over real log lines: pages, cursors and their digests, the refusals, and
// the JSON batch.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "auth/base64.h"
#include "db/store_fixture.h"
#include "log/log.h"
#include "ui/log.h"

namespace brevant_vops::testing::store {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;

// Exercises the live-log reader against a database fixture. Log lines are inserted straight into
// vop_logs and read back through ui::log::read, and each batch's lines, cursor, has_more flag,
// status and message are checked. sha256_hex rebuilds a cursor's digest from the ids it should
// cover, so tests can compare the two. The fixture's SetUp creates an owner and a vop that the
// helpers' inserts and reads are scoped to. Tests cover 200-line pages, continuing within one
// instant by event id, cursors refused as changed or invalid, a dropped log view, a failing read,
// and the JSON batch's field order.
std::string sha256_hex(const std::vector<model::Uuid>& ids) {
  std::string bytes;
  // The raw 16 bytes of each id are appended in list order, so the digest changes if any id is
  // added, removed or reordered.
  for (const auto& id : ids) bytes.append(reinterpret_cast<const char*>(id.bytes.data()), 16);
  unsigned char out[SHA256_DIGEST_LENGTH];
  // One-shot OpenSSL hash of the concatenated bytes into a SHA256_DIGEST_LENGTH-byte buffer.
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  // Each byte becomes two lower-case hex digits, high nibble first: 0xA7 gives 0xA7 >> 4 = 10 →
  // 'a' and 0xA7 & 15 = 7 → '7'. The case matters, because an upper-cased digest is refused.
  for (unsigned char c : out) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

// Each test gets a fresh owner and vop; the helpers below write lines for that vop and read them
// back as its owner.
class LiveLogTest : public StoreTest {
 protected:
  void SetUp() override {
    owner = new_owner();
    // create needs the owner made on the line above, so the order of these two steps is fixed.
    created = create(owner);
  }

  // `count` lines one second apart from `start` (an SQL timestamptz expression); their ids in
  // log order.
  std::vector<model::Uuid> lines(int count, const std::string& start = "'2026-09-14T03:00:00Z'") {
    // The first line is one second after start: with the default start and count 5, lines fall at
    // 03:00:01Z to 03:00:05Z. Ids come back sorted by created_at and then event_id, the order the
    // reader pages in, so they can be compared directly with a batch.
    auto ids = column(
        "WITH n AS (SELECT g, gen_random_uuid() AS id FROM generate_series(1, " +
        std::to_string(count) +
        ") g), ins AS (INSERT INTO vop_logs (org_id, vop_id, event_id, run_id, version_id, "
        "stream, message, created_at) SELECT '" +
        owner.org_id.str() + "', '" + created.vop.id.str() + "', id, gen_random_uuid(), '" +
        created.version.id.str() + "', 'stdout', 'line ' || g, " + start +
        "::timestamptz + g * interval '1 second' FROM n RETURNING event_id, created_at) "
        "SELECT event_id FROM ins ORDER BY created_at, event_id");
    std::vector<model::Uuid> out;
    for (auto& id : ids) out.push_back(model::Uuid::parse(id.value()).value());
    return out;
  }

  // Writes one stderr line with a chosen event id and timestamp text, so tests can place lines at
  // the same instant or before an existing cursor.
  void line(const std::string& id, const std::string& at, const std::string& message = "x") {
    service()->exec("INSERT INTO vop_logs (org_id, vop_id, event_id, run_id, version_id, stream, "
                    "message, created_at) VALUES ('" +
                    owner.org_id.str() + "', '" + created.vop.id.str() + "', '" + id +
                    "', gen_random_uuid(), '" + created.version.id.str() + "', 'stderr', '" +
                    message + "', '" + at + "')");
  }

  // An empty after is the first poll; otherwise it is a cursor text from an earlier batch or one
  // built by a test.
  Result<ui::log::Batch> poll(std::string after = {}) {
    return run(ui::log::read(store, owner.org_id, created.vop.id, std::move(after)));
  }

  // Event ids in batch order, the shape lines() returns.
  static std::vector<model::Uuid> ids(const ui::log::Batch& b) {
    std::vector<model::Uuid> out;
    for (const auto& l : b.lines) out.push_back(l.event_id);
    return out;
  }

  db::Owner owner;
  db::Created created;
};

TEST_F(LiveLogTest, FirstPollsOfAnEmptyAndAShortLog) {
  // With no lines the batch has no cursor, is ready, and carries the waiting-for-first-request
  // message.
  auto empty = poll().value();
  EXPECT_TRUE(empty.lines.empty());
  EXPECT_EQ(empty.next_cursor, "");
  EXPECT_FALSE(empty.has_more);
  EXPECT_EQ(empty.status, "ready");
  EXPECT_EQ(empty.message, "No log yet. Waiting for the first request.");

  // Five lines at 03:00:01Z to 03:00:05Z.
  auto five = lines(5);
  auto batch = poll().value();
  EXPECT_EQ(ids(batch), five);
  EXPECT_FALSE(batch.has_more);
  EXPECT_EQ(batch.message, "Log up to date. Checks every 2 seconds.");
  // The cursor names the last line returned, and its digest covers every id up to that line in log
  // order.
  auto cursor = ui::log::cursor(batch.next_cursor).value();
  EXPECT_EQ(cursor.event_id, five.back());
  EXPECT_EQ(cursor.created_at, batch.lines.back().created_at);
  EXPECT_EQ(cursor.digest, sha256_hex(five));
  // The cursor text is base64url over a compact JSON array of the last line's time (the fifth
  // line, 03:00:05Z), its id and the digest.
  EXPECT_EQ(json::parse(auth::base64url_decode(batch.next_cursor).value()),
            (json{"2026-09-14T03:00:05Z", five.back().str(), sha256_hex(five)}));

  // A poll at the end of the log returns no lines and hands back the same cursor text.
  auto again = poll(batch.next_cursor).value();
  EXPECT_TRUE(again.lines.empty());
  EXPECT_EQ(again.next_cursor, batch.next_cursor);
  EXPECT_EQ(again.message, "Log up to date. Checks every 2 seconds.");

  // The same position written with another offset is the same cursor; it is echoed unchanged.
  const std::string shifted = auth::base64url_encode(
      json::array({"2026-09-14T05:00:05+02:00", five.back().str(), sha256_hex(five)}).dump());
  // 05:00:05+02:00 is the instant 03:00:05Z, so this cursor is accepted, and the reply echoes the
  // offset form as sent.
  auto same = poll(shifted).value();
  EXPECT_TRUE(same.lines.empty());
  EXPECT_EQ(same.next_cursor, shifted);
  // Starting at 03:00:05Z, the new line lands at 03:00:06Z, after the cursor's position, so the
  // shifted cursor now picks it up.
  lines(1, "'2026-09-14T03:00:05Z'");
  EXPECT_EQ(poll(shifted).value().lines.size(), 1u);
}

TEST_F(LiveLogTest, MovesThroughALongLogTwoHundredLinesAPoll) {
  auto all = lines(450);
  std::string cursor;
  std::vector<std::pair<std::size_t, bool>> shape;
  std::vector<model::Uuid> seen;
  // The cursor starts empty and each poll continues from the previous batch's cursor: 450 lines
  // give pages of 200, 200 and 50.
  for (int i = 0; i < 3; ++i) {
    auto batch = poll(cursor).value();
    shape.emplace_back(batch.lines.size(), batch.has_more);
    auto got = ids(batch);
    seen.insert(seen.end(), got.begin(), got.end());
    EXPECT_EQ(batch.message, batch.has_more ? "More log lines are queued for the next poll."
                                            : "Log up to date. Checks every 2 seconds.");
    cursor = batch.next_cursor;
  }
  EXPECT_EQ(shape, (std::vector<std::pair<std::size_t, bool>>{{200, true}, {200, true}, {50, false}}));
  EXPECT_EQ(seen, all);

  // Exactly 200 waiting lines fill a page without "more".
  auto more = lines(200, "'2026-09-15T00:00:00Z'");
  // 200 new lines after the end fill the page exactly, and has_more stays false.
  auto full = poll(cursor).value();
  EXPECT_EQ(ids(full), more);
  EXPECT_FALSE(full.has_more);
}

TEST_F(LiveLogTest, LinesOfOneInstantContinueByEventId) {
  const std::string at = "2026-09-14T03:00:00.123456Z";
  // Two lines at the same microsecond, written in descending id order, come back in ascending id
  // order.
  line("00000000-0000-4000-8000-000000000003", at);
  line("00000000-0000-4000-8000-000000000001", at);
  auto first = poll().value();
  ASSERT_EQ(first.lines.size(), 2u);
  EXPECT_EQ(first.lines[0].event_id.str(), "00000000-0000-4000-8000-000000000001");
  // A later line at that same instant with a greater id sorts after the cursor, so the next poll
  // returns only it.
  line("00000000-0000-4000-8000-000000000005", at);
  auto next = poll(first.next_cursor).value();
  ASSERT_EQ(next.lines.size(), 1u);
  EXPECT_EQ(next.lines[0].event_id.str(), "00000000-0000-4000-8000-000000000005");
  // The JSON keeps all six fraction digits of the stored time.
  EXPECT_EQ(json::parse(ui::log::to_json(next))["lines"][0]["created_at"], at);
}

TEST_F(LiveLogTest, ACursorWhoseEarlierLinesChangedIsRefused) {
  const auto changed = ApiError(409, "LOG_CURSOR_CHANGED",
                                "Earlier log lines changed or expired. Reload the log to see all "
                                "retained lines; your code and drafts stay here.");
  auto ids = lines(3);
  // The cursor covers the three lines just written.
  const auto cursor = poll().value().next_cursor;
  auto decoded = ui::log::cursor(cursor).value();

  // Upper-case digits are another text.
  auto upper = decoded;
  // Only the digest's letter case changes, yet the cursor is refused as changed rather than
  // invalid, so the digest is compared as exact text.
  for (auto& c : upper.digest) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(poll(ui::log::cursor_text(upper)).error(), changed);

  // A late line before the cursor's position.
  line(model::Uuid::v4().str(), "2026-09-14T02:00:00Z");
  // A line at 02:00:00Z sorts before the covered lines, so the ids up to the cursor no longer hash
  // to its digest.
  EXPECT_EQ(poll(cursor).error(), changed);
  service()->exec("DELETE FROM vop_logs WHERE created_at < '2026-09-14T03:00:00Z'");
  // Deleting that line restores the covered set, and the same cursor is accepted again.
  EXPECT_TRUE(poll(cursor));

  // The oldest line trimmed, then the cursor's own line.
  service()->exec("DELETE FROM vop_logs WHERE event_id = '" + ids.front().str() + "'");
  // With the oldest covered line gone, the ids up to the cursor differ from those hashed into it.
  EXPECT_EQ(poll(cursor).error(), changed);
  // A cursor taken now covers the two remaining lines, and deleting its own last line also leads
  // to refusal.
  auto fresh = poll().value().next_cursor;
  service()->exec("DELETE FROM vop_logs WHERE event_id = '" + ids.back().str() + "'");
  EXPECT_EQ(poll(fresh).error(), changed);
}

TEST_F(LiveLogTest, BadCursorsAndVopsThatAreGone) {
  const auto invalid = ApiError::invalid("The log cursor is invalid. Reload the log.");
  // A well-formed cursor, used here only as a base for the trailing-padding case.
  auto valid = ui::log::cursor_text(
      {model::parse_time("2026-09-14T03:00:00Z").value(), model::Uuid::v4(), "00"});
  // Too long at 513 characters, trailing '=' padding, an object instead of an array, four
  // elements, a numeric digest, and text after the array: each must be refused as invalid, not as
  // changed.
  for (std::string bad :
       {std::string(513, 'A'), valid + "=", auth::base64url_encode(R"({"a":1})"),
        auth::base64url_encode(R"(["2026-09-14T03:00:00Z","8d7f2ac4-52a1-4bc1-9d1b-3f1b9a1e7c01","x","y"])"),
        auth::base64url_encode(R"(["2026-09-14T03:00:00Z","8d7f2ac4-52a1-4bc1-9d1b-3f1b9a1e7c01",1])"),
        auth::base64url_encode(R"(["2026-09-14T03:00:00Z","8d7f2ac4-52a1-4bc1-9d1b-3f1b9a1e7c01","x"] x)")})
    EXPECT_EQ(poll(bad).error(), invalid) << bad;
  // Another org asking with a malformed cursor gets missing, not invalid, so the vop is looked up
  // before the cursor is parsed.
  EXPECT_EQ(run(ui::log::read(store, new_owner().org_id, created.vop.id, "bad")).error(),
            ApiError::missing());
  // A soft-deleted vop still inside its recovery window is treated as missing.
  service()->exec("UPDATE vops SET deleted_at = now(), recover_until = now() + interval '1 day' "
                  "WHERE id = '" + created.vop.id.str() + "'");
  EXPECT_EQ(poll("bad").error(), ApiError::missing());
}

TEST_F(LiveLogTest, WithoutLogStorageTheReaderWaits) {
  const std::string view_sql = "SELECT pg_get_viewdef('vop_log_lines'::regclass)";
  // The view's definition is saved so it can be rebuilt after it is dropped.
  const auto definition = scalar(view_sql).value();
  const auto sent = ui::log::cursor_text(
      {model::parse_time("2026-09-14T03:00:00Z").value(), model::Uuid::v4(), "00"});
  service()->exec("DROP VIEW vop_log_lines");
  auto batch = poll(sent);
  // The view is rebuilt before any assertion, so an ASSERT that returns early cannot leave it
  // dropped.
  service()->exec("CREATE VIEW vop_log_lines AS " + definition);
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_TRUE(batch->lines.empty());
  EXPECT_FALSE(batch->has_more);
  // Without the view, the reader reports waiting with no lines and echoes the sent cursor
  // unchanged.
  EXPECT_EQ(batch->next_cursor, sent);
  EXPECT_EQ(batch->status, "waiting");
  EXPECT_EQ(batch->message, "No log yet. Runtime log storage arrives with ITEM-2c.");
}

TEST_F(LiveLogTest, AFailedReadIsUnavailableAndLoggedWithoutRowData) {
  const std::string view_sql = "SELECT pg_get_viewdef('vop_log_lines'::regclass)";
  const auto definition = scalar(view_sql).value();
  // The row text is checked below against every captured log field.
  line(model::Uuid::v4().str(), "2026-09-14T03:00:00Z", "secret row text");
  // A view that fails while reading rows, as a broken storage would.
  service()->exec("CREATE OR REPLACE VIEW vop_log_lines AS SELECT org_id, vop_id, event_id, "
                  "run_id, version_id, stream, (message || (1 / 0)::text) AS message, created_at "
                  "FROM vop_logs");
  brevant_vops::log::Capture capture;
  auto refused = poll();
  // Restored before asserting, as in the test above.
  service()->exec("CREATE OR REPLACE VIEW vop_log_lines AS " + definition);
  EXPECT_EQ(refused.error(),
            ApiError(503, "LOG_UNAVAILABLE",
                     "The log could not be read. Your code is safe; the log will retry."));
  // Exactly one event is logged for the failed read, and the client gets a 503.
  auto events = capture.find("brevant_vops::ui::log", "Log storage could not be read; no row data logged.");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("kind"), "ui_log_read");
  // No field of any captured event contains the row's message text.
  for (const auto& event : capture.events())
    for (const auto& field : event.fields) EXPECT_EQ(field.value.find("secret"), std::string::npos);
}

TEST_F(LiveLogTest, TheJsonBatchIsWrittenInDeclaredOrder) {
  line("8d7f2ac4-52a1-4bc1-9d1b-3f1b9a1e7c01", "2026-09-14T03:04:00.5Z", "a <b> & \"c\"");
  auto batch = poll().value();
  // Keys come out in declared order. Only the double quote is escaped, as JSON requires, while < >
  // & are left as they are. A .5Z time is written as .500Z, so fractions get at least three
  // digits.
  EXPECT_EQ(ui::log::to_json(batch),
            R"({"lines":[{"event_id":"8d7f2ac4-52a1-4bc1-9d1b-3f1b9a1e7c01","version_id":")" +
                created.version.id.str() +
                R"(","stream":"stderr","message":"a <b> & \"c\"","created_at":"2026-09-14T03:04:00.500Z"}],"next_cursor":")" +
                batch.next_cursor +
                R"(","has_more":false,"status":"ready","message":"Log up to date. Checks every 2 seconds."})");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::store
