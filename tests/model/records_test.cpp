/*
 * Pins down the JSON written for each stored record, plus two helpers on Vop: disabled() and the
 * sentence and refusal of Disabled. Output is compared as text from json::write; nlohmann objects
 * keep keys sorted, so the expected strings list members alphabetically, with unset optionals as
 * null and times in UTC with the fewest fraction digits. Uuids are built by repeating one hex
 * digit 32 times, and times from a day plus an offset, which keeps the expected text easy to read.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/strict.h"
#include "model/history.h"
#include "model/token.h"
#include "model/trigger.h"
#include "model/version.h"
#include "model/vop.h"

namespace brevant_vops::model {
namespace {
namespace BV_FILE_SCOPE {

using namespace std::chrono;

// The parse result is dereferenced unchecked, so only hex digits make sense as arguments.
Uuid id(char digit) { return *Uuid::parse(std::string(32, digit)); }

// Adds a time-of-day offset at microsecond precision to midnight of the given day.
Time at(sys_days day, microseconds time_of_day) { return Time{day} + time_of_day; }

Vop plain_vop() {
  Vop vop;
  vop.id = id('1');
  vop.org_id = id('2');
  vop.owner_member_id = id('3');
  vop.name = "hello";
  vop.audience = "members";
  vop.main_file = "index.ts";
  // created_at carries a microsecond fraction and updated_at whole seconds, so both output forms
  // are covered.
  vop.created_at = at(2026y / 3 / 5, 14h + 7min + 9s + 123456us);
  vop.updated_at = at(2026y / 3 / 5, 14h + 7min + 9s);
  return vop;
}

TEST(RecordJsonTest, VopWithNullOptionals) {
  // Every unset optional member is written as null rather than left out.
  EXPECT_EQ(json::write(nlohmann::json(plain_vop())),
            R"({"audience":"members","created_at":"2026-03-05T14:07:09.123456Z",)"
            R"("current_version_id":null,"deleted_at":null,"disabled_at":null,)"
            R"("disabled_by_id":null,"disabled_by_kind":null,"disabled_by_label":null,)"
            R"("disabled_reason":null,"id":"11111111-1111-1111-1111-111111111111",)"
            R"("last_run_at":null,"main_file":"index.ts","name":"hello",)"
            R"("org_id":"22222222-2222-2222-2222-222222222222",)"
            R"("owner_member_id":"33333333-3333-3333-3333-333333333333","recover_until":null,)"
            R"("updated_at":"2026-03-05T14:07:09Z"})");
}

TEST(RecordJsonTest, VersionFilesAndLabel) {
  Version version;
  version.id = id('a');
  version.org_id = id('b');
  version.vop_id = id('c');
  version.sequence = 2;
  version.main_file = "index.ts";
  // Files are given out of order and come out sorted by key; non-ASCII text is written as UTF-8,
  // not as escapes.
  version.files = {{"index.ts", "export {}"}, {"a/é.ts", "“x”"}};
  version.author_kind = AuthorKind::colleague;
  version.author_id = id('d');
  version.client = "chat";
  version.restored_from = id('e');
  // Half a second is written as three fraction digits, ".500".
  version.created_at = at(2026y / 3 / 5, 14h + 7min + 9s + 500ms);
  // The unset author_label is written as null.
  EXPECT_EQ(json::write(nlohmann::json(version)),
            R"({"author_id":"dddddddd-dddd-dddd-dddd-dddddddddddd","author_kind":"colleague",)"
            R"("author_label":null,"client":"chat","created_at":"2026-03-05T14:07:09.500Z",)"
            R"("files":{"a/é.ts":"“x”","index.ts":"export {}"},)"
            R"("id":"aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa","main_file":"index.ts",)"
            R"("org_id":"bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb",)"
            R"("restored_from":"eeeeeeee-eeee-eeee-eeee-eeeeeeeeeeee","sequence":2,)"
            R"("vop_id":"cccccccc-cccc-cccc-cccc-cccccccccccc"})");
}

TEST(RecordJsonTest, TriggerLeavesOutItsLease) {
  Trigger trigger;
  trigger.kind = "schedule";
  trigger.enabled = true;
  trigger.interval_seconds = 300;
  trigger.lease_id = id('f');
  trigger.lease_until = at(2026y / 3 / 5, 0us);
  auto j = nlohmann::json(trigger);
  // 15 members are written without the two lease fields; an unset created_at writes as the epoch,
  // and the default author_kind is member.
  EXPECT_EQ(j.size(), 15u);
  EXPECT_FALSE(j.contains("lease_id"));
  EXPECT_FALSE(j.contains("lease_until"));
  EXPECT_EQ(j["interval_seconds"], 300);
  EXPECT_EQ(j["cron"], nullptr);
  EXPECT_EQ(j["author_kind"], "member");
  EXPECT_EQ(j["created_at"], "1970-01-01T00:00:00Z");
}

TEST(RecordJsonTest, TokensAndHistory) {
  TokenInfo info{id('1'), "ci", at(2026y / 1 / 2, 3h), std::nullopt};
  EXPECT_EQ(json::write(nlohmann::json(std::vector<TokenInfo>{info})),
            R"([{"created_at":"2026-01-02T03:00:00Z","id":"11111111-1111-1111-1111-111111111111",)"
            R"("name":"ci","revoked_at":null}])");
  // TokenOnce writes every TokenInfo member plus the token itself.
  TokenOnce once(info, "vb_secret");
  EXPECT_EQ(json::write(nlohmann::json(once)),
            R"({"created_at":"2026-01-02T03:00:00Z","id":"11111111-1111-1111-1111-111111111111",)"
            R"("name":"ci","revoked_at":null,"token":"vb_secret"})");

  HistoryEvent event;
  event.sequence = 41;
  event.kind = "vop.created";
  event.author_kind = AuthorKind::connection;
  // Nested keys inside details are also sorted on write.
  event.details = nlohmann::json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  auto j = nlohmann::json(event);
  EXPECT_EQ(json::write(j["details"]), R"({"a":{"b":3,"y":2},"z":1})");
  EXPECT_EQ(j["author_kind"], "connection");
  EXPECT_EQ(j["sequence"], 41);
}

// Bodies of other subsystems may carry an author kind; it reads as one of the three words only.
struct KindHolder {
  AuthorKind kind = AuthorKind::member;
  // A record with one required member, so AuthorKind reading can be tested on its own.
  static constexpr auto json_fields() { return json::fields(json::required("kind", &KindHolder::kind)); }
};

TEST(RecordJsonTest, AuthorKindFromJson) {
  auto read = json::parse_whole<KindHolder>(R"({"kind":"connection"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, AuthorKind::connection);
  // Reading is case-sensitive, unknown words fail, and a number is not accepted in place of a
  // word.
  for (const char* body : {R"({"kind":"Member"})", R"({"kind":"robot"})", R"({"kind":0})"}) {
    EXPECT_FALSE(json::parse_whole<KindHolder>(body)) << body;
  }
  // The positional form reads the same member, and the error names the member and lists the three
  // accepted words.
  EXPECT_EQ(json::parse_whole<KindHolder>(R"(["robot"])").error().what,
            "kind: unknown variant `robot`, expected one of `member`, `colleague`, `connection`");
}

TEST(DisabledTest, NeedsAllFourColumns) {
  Vop vop = plain_vop();
  // disabled() yields a value only when disabled_at, disabled_reason, disabled_by_kind and
  // disabled_by_id are all set; the label stays optional.
  EXPECT_EQ(vop.disabled(), std::nullopt);
  vop.disabled_at = at(2026y / 3 / 5, 9h);
  vop.disabled_reason = "r";
  vop.disabled_by_kind = AuthorKind::member;
  EXPECT_EQ(vop.disabled(), std::nullopt) << "no disabled_by_id";
  vop.disabled_by_id = id('4');
  auto disabled = vop.disabled();
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->label, std::nullopt);
  // Without a label, who() falls back to a fixed phrase chosen by the kind.
  EXPECT_EQ(disabled->who(), "A member of your organisation");
  vop.disabled_by_label = "Ada";
  EXPECT_EQ(vop.disabled()->who(), "Ada");
}

TEST(DisabledTest, SentenceAndRefusal) {
  struct Case {
    AuthorKind kind;
    std::optional<std::string> label;
    std::string who;
  };
  const Case cases[] = {
      {AuthorKind::member, std::nullopt, "A member of your organisation"},
      {AuthorKind::colleague, std::nullopt, "One of your colleagues"},
      {AuthorKind::connection, std::nullopt, "A connected service"},
      {AuthorKind::colleague, "Helper Bot", "Helper Bot"},
  };
  for (const auto& c : cases) {
    // The reason holds quotes and braces to show that the sentence inserts it as is, while the
    // JSON details escape the quotes.
    Disabled d{"Too \"noisy\" {}", c.label, id('5'), at(2026y / 3 / 5, 9h + 3min + 59s + 999ms),
               c.kind};
    // The sentence shows the clock only to the minute, so 09:03:59.999 reads 09:03, while details
    // keep the milliseconds.
    const std::string sentence =
        "This vop is switched off. " + c.who +
        " switched it off on 05 Mar 2026 at 09:03 UTC, and gave this reason: “Too \"noisy\" {}”. "
        "Switch it back on from the vop's own screen when you want it running again.";
    EXPECT_EQ(d.sentence(), sentence);
    auto refusal = d.refusal();
    EXPECT_EQ(refusal.status, 403);
    EXPECT_EQ(refusal.body.code, "VOP_DISABLED");
    EXPECT_EQ(refusal.body.message, sentence);
    // This refusal carries no retry_after.
    EXPECT_EQ(refusal.retry_after, std::nullopt);
    EXPECT_EQ(json::write(refusal.body.details),
              R"({"action":"Switch the vop back on from its own screen, or ask whoever switched it off.",)"
              R"("disabled_at":"2026-03-05T09:03:59.999Z","disabled_by":")" + c.who +
                  R"(","disabled_by_id":"55555555-5555-5555-5555-555555555555","disabled_by_kind":")" +
                  std::string(to_string(c.kind)) + R"(","reason":"Too \"noisy\" {}"})");
  }
}

TEST(DisabledTest, DateFormat) {
  // The day is zero-padded to two digits, the month is abbreviated, and the clock is 24-hour with
  // a leading zero.
  Disabled d{"r", std::nullopt, id('5'), at(1999y / 12 / 31, 23h + 59min + 59s), AuthorKind::member};
  EXPECT_NE(d.sentence().find("on 31 Dec 1999 at 23:59 UTC,"), std::string::npos) << d.sentence();
  d.at = at(2026y / 1 / 9, 0h);
  EXPECT_NE(d.sentence().find("on 09 Jan 2026 at 00:00 UTC,"), std::string::npos) << d.sentence();
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::model
