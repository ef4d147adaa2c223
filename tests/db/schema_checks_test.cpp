// The schema's own checks on what may be written: each case writes one row (or makes one change)
// next to a seeded organisation and expects the server's answer, "" for accepted.
#include <gtest/gtest.h>

#include "db/schema_fixture.h"

namespace brevant_vops::testing::schema {
namespace {
namespace BV_FILE_SCOPE {

using Row = std::map<std::string, std::string>;

// A valid row of each table, as SQL expressions; a case replaces some of them.
const std::map<std::string, Row>& base_rows() {
  // Every value is SQL text, spliced in rather than bound; placeholders such as '{org}', '{vop}',
  // '{version}', '{group}' and '{b_org}' stay in the text until run() passes the case through
  // fill() with the seeded values. Keys come from gen_random_uuid() and the orgs slug from
  // md5(random()), so a case that inserts into one table twice gets distinct keys and slugs, and
  // only an overridden column can make the rows clash. The map is a function-local static, built
  // once on first use.
  static const std::map<std::string, Row> rows = {
      {"versions",
       {{"id", "gen_random_uuid()"}, {"org_id", "'{org}'"}, {"vop_id", "'{vop}'"},
        {"sequence", "2"}, {"main_file", "'main.ts'"}, {"files", "'{\"main.ts\": \"\"}'"},
        {"author_kind", "'member'"}, {"author_id", "'{member}'"}, {"client", "'test'"}}},
      {"history_events",
       {{"id", "gen_random_uuid()"}, {"org_id", "'{org}'"}, {"vop_id", "'{vop}'"},
        {"kind", "'vop.saved'"}, {"author_kind", "'member'"}, {"author_id", "'{member}'"},
        {"client", "'test'"}}},
      {"orgs", {{"id", "gen_random_uuid()"}, {"slug", "'org-' || substr(md5(random()::text), 1, 10)"}}},
      {"triggers",
       {{"id", "gen_random_uuid()"}, {"org_id", "'{org}'"}, {"vop_id", "'{vop}'"},
        {"file_path", "'job.ts'"}, {"kind", "'request'"}, {"author_kind", "'member'"},
        {"author_id", "'{member}'"}, {"client", "'test'"}}},
      {"trigger_runs",
       {{"id", "gen_random_uuid()"}, {"org_id", "'{org}'"}, {"vop_id", "'{vop}'"},
        {"kind", "'schedule'"}, {"source", "'schedule'"}, {"due_at", "now()"},
        {"created_at", "now()"}, {"status", "'leased'"}, {"lease_until", "now()"},
        {"expires_at", "now()"}}},
      {"bypass_tokens",
       {{"id", "gen_random_uuid()"}, {"org_id", "'{org}'"}, {"vop_id", "'{vop}'"},
        {"name", "'hook'"}, {"token_hash", "sha256(convert_to(gen_random_uuid()::text, 'UTF8'))"}}},
      {"vop_logs",
       {{"org_id", "'{org}'"}, {"vop_id", "'{vop}'"}, {"event_id", "gen_random_uuid()"},
        {"run_id", "gen_random_uuid()"}, {"version_id", "'{version}'"}, {"stream", "'stdout'"},
        {"message", "'x'"}, {"created_at", "now()"}}},
      {"org_limits",
       {{"org_id", "'{org}'"}, {"name", "'wall_clock_ms'"}, {"value", "1000"},
        {"set_by_kind", "'member'"}, {"set_by_id", "'{member}'"}}},
      {"org_usage_daily",
       {{"org_id", "'{org}'"}, {"day", "current_date - 1"}, {"vop_id", "'{vop}'"}}},
      {"vop_secrets",
       {{"org_id", "'{org}'"}, {"vop_id", "'{vop}'"}, {"name", "'NEW_SECRET'"},
        {"encrypted_value", "'\\x01'"}, {"author_kind", "'member'"},
        {"author_id", "'{member}'"}, {"client", "'test'"}}},
      {"org_group_secrets",
       {{"org_id", "'{org}'"}, {"group_id", "'{group}'"}, {"name", "'NEW_SECRET'"},
        {"encrypted_value", "'\\x01'"}, {"author_kind", "'member'"},
        {"author_id", "'{member}'"}, {"client", "'test'"}}},
      {"org_secret_groups", {{"org_id", "'{org}'"}, {"id", "gen_random_uuid()"}, {"name", "'group'"}}},
      {"secret_recovery",
       {{"id", "gen_random_uuid()"}, {"org_id", "'{org}'"}, {"scope_id", "'{vop}'"},
        {"scope_kind", "'vop'"}, {"name", "'OLD'"}, {"encrypted_value", "'\\x01'"},
        {"recover_until", "now()"}}},
      {"inbox_blobs",
       {{"org_id", "'{org}'"}, {"vop_id", "'{vop}'"}, {"delivery_id", "gen_random_uuid()"},
        {"id", "gen_random_uuid()"}, {"key", "gen_random_uuid()::text"}, {"size_bytes", "0"},
        {"digest", "'\\x00'"}, {"content_type", "'text/plain'"}, {"expires_at", "now()"}}},
      {"vop_branches",
       {{"org_id", "'{org}'"}, {"vop_id", "'{vop}'"}, {"name", "'next'"}, {"parent", "'main'"},
        {"preview_label", "'{vop_name}--next'"}}},
      {"vop_change_requests",
       {{"org_id", "'{org}'"}, {"vop_id", "'{vop}'"}, {"id", "gen_random_uuid()"},
        {"target_branch", "'main'"}, {"originating_org_id", "'{org}'"},
        {"originating_vop_id", "'{vop}'"}, {"originating_branch", "'feature'"},
        {"originating_version_id", "'{version}'"}, {"base_version_id", "'{version}'"},
        {"title", "'A change'"}, {"main_file", "'main.ts'"}, {"files", "'{}'"},
        {"author_kind", "'member'"}, {"author_id", "'{member}'"}, {"client", "'test'"}}},
      {"colleague_creates",
       {{"id", "gen_random_uuid()"}, {"org_id", "'{org}'"}, {"colleague_id", "gen_random_uuid()"},
        {"run_id", "gen_random_uuid()"}, {"room_id", "gen_random_uuid()"},
        {"asked_by_member_id", "'{member}'"}, {"request_body", "'{}'"}, {"name", "'proposed'"},
        {"main_file", "'main.ts'"}, {"files", "'{}'"}, {"approval_required", "false"},
        {"approval_request", "''"}, {"diff_summary", "''"}}},
      {"request_run_quota",
       {{"org_id", "'{b_org}'"}, {"vop_id", "'{b_vop}'"}, {"day", "current_date"},
        {"successes", "0"}, {"minute", "now()"}, {"failures_in_minute", "0"}}},
      {"endpoint_request_quota",
       {{"org_id", "'{b_org}'"}, {"vop_id", "'{b_vop}'"}, {"minute", "now()"},
        {"requests_in_minute", "0"}}},
  };
  // Callers get the one shared map; insert copies the row it needs before changing it.
  return rows;
}

// Builds one INSERT from a table's base row with `with` laid over it. Both lists come from one
// walk over a std::map, so columns are in key order and each value stays beside its column. For
// example insert("orgs", {{"slug", "'Acme'"}}) gives INSERT INTO orgs (id, slug) VALUES
// (gen_random_uuid(), 'Acme').
std::string insert(const std::string& table, const Row& with) {
  // at() throws std::out_of_range for a table with no base row, so a misspelt table fails the test
  // instead of producing SQL.
  Row row = base_rows().at(table);
  // A key already present is replaced and a new one, such as runtime_state or restored_from, adds
  // a column; a value of NULL is written as an explicit NULL, which is how cases such as "no
  // reason" test an optional column.
  for (const auto& [column, value] : with) row[column] = value;
  std::string columns, values;
  for (const auto& [column, value] : row) {
    columns += (columns.empty() ? "" : ", ") + column;
    values += (values.empty() ? "" : ", ") + value;
  }
  return "INSERT INTO " + table + " (" + columns + ") VALUES (" + values + ")";
}

// One expected outcome; sql may hold several statements joined by "; ", all sent in one attempt
// inside the case's transaction, and `what` appears only in the failure message.
struct Case {
  std::string what;
  std::string sql;
  std::string state;  // "" when the write is accepted
};

// PostgreSQL's SQLSTATE codes for check, unique, foreign key and not-null violations; run compares
// the reported state against them.
const std::string CHECK = "23514";
const std::string UNIQUE = "23505";
const std::string FOREIGN_KEY = "23503";
const std::string NOT_NULL = "23502";
// Compared against when attempt reports no failure, so an accepted case passes only if every
// statement in it succeeded.
const std::string ACCEPTED;

// Every test here hands its whole list of cases to run(), except the commit test, which needs the
// deferred check that run makes immediate.
class SchemaChecksTest : public SchemaTest {
 protected:
  // Each case in a transaction of its own that is rolled back, with deferred keys checked at
  // once, against organisation `a`; `b` is a second organisation for cross references.
  void run(const std::vector<Case>& cases) {
    // Seeded once per run() call and shared by all its cases, which rely on the seeded rows: a
    // version with sequence 1, a group, and a branch named feature beside main.
    auto a = seeded();
    auto b = seeded();
    auto values = a.values();
    // b's values get a b_ prefix, so '{b_vop}' or '{b_version}' in a case names the second
    // organisation while unprefixed placeholders stay with a.
    for (const auto& [key, value] : b.values()) values["b_" + key] = value;
    auto s = service();
    for (const auto& c : cases) {
      // SET CONSTRAINTS ALL IMMEDIATE makes deferrable constraints fire at each statement, so a
      // deferred foreign key is reported by the attempt itself; run never commits, so without it
      // such a case would read as accepted. CurrentVersionOfAnotherVopFailsAtCommit shows the
      // deferred behaviour.
      s->exec("BEGIN; SET CONSTRAINTS ALL IMMEDIATE");
      auto failure = s->attempt(fill(c.sql, values));
      // An accepted case is rolled back so the next case starts from the seeded rows again.
      if (!failure) s->exec("ROLLBACK");
      // The message carries the case's name, its SQL before filling and the server's full error
      // text.
      EXPECT_EQ(failure ? failure->state : ACCEPTED, c.state)
          << c.what << "\n" << c.sql << "\n" << (failure ? failure->full : "");
    }
  }
};

// Slugs must be lower case and not end in a hyphen, and 63 characters pass. Two NULL containers do
// not clash but one shared name does. A vop name of 64 is refused. Deletion and a recovery time
// come together or not at all. Invitations need audience 'invited' and a JSON array. Switching off
// needs a reason and who did it, while the label may be missing; the reason may not be empty,
// longer than 500 or end in a space. Vop names stay unique in an organisation even after deletion,
// but not across organisations.
TEST_F(SchemaChecksTest, OrganisationsAndVops) {
  run({
      {"slug with a capital", insert("orgs", {{"slug", "'Acme'"}}), CHECK},
      {"slug ending in a hyphen", insert("orgs", {{"slug", "'acme-'"}}), CHECK},
      {"slug of 63 characters", insert("orgs", {{"slug", "repeat('a', 63)"}}), ACCEPTED},
      {"unknown runtime state", insert("orgs", {{"runtime_state", "'running'"}}), CHECK},
      {"two organisations without a container",
       insert("orgs", {}) + "; " + insert("orgs", {}), ACCEPTED},
      {"two organisations with one container",
       insert("orgs", {{"runtime_container", "'c1'"}}) + "; " +
           insert("orgs", {{"runtime_container", "'c1'"}}),
       UNIQUE},
      {"vop name of 64 characters", "UPDATE vops SET name = repeat('a', 64) WHERE id = '{vop}'", CHECK},
      {"unknown audience", "UPDATE vops SET audience = 'everyone' WHERE id = '{vop}'", CHECK},
      {"deleted without recovery time", "UPDATE vops SET deleted_at = now() WHERE id = '{vop}'", CHECK},
      {"recovery time without deletion", "UPDATE vops SET recover_until = now() WHERE id = '{vop}'", CHECK},
      {"invitations for members", "UPDATE vops SET audience_invited = '[\"a@b.test\"]' WHERE id = '{vop}'", CHECK},
      {"invitations for the invited",
       "UPDATE vops SET audience = 'invited', audience_invited = '[\"a@b.test\"]' WHERE id = '{vop}'", ACCEPTED},
      {"invitations not an array", "UPDATE vops SET audience = 'invited', audience_invited = '{}' WHERE id = '{vop}'", CHECK},
      {"negative audience revision", "UPDATE vops SET audience_revision = -1 WHERE id = '{vop}'", CHECK},
      {"unknown source visibility", "UPDATE vops SET source_visibility = 'secret' WHERE id = '{vop}'", CHECK},
      {"off without a reason",
       "UPDATE vops SET disabled_at = now(), disabled_by_kind = 'member', disabled_by_id = '{member}' WHERE id = '{vop}'",
       CHECK},
      {"off without an author",
       "UPDATE vops SET disabled_at = now(), disabled_reason = 'Broken' WHERE id = '{vop}'", CHECK},
      {"off with everything but a label",
       "UPDATE vops SET disabled_at = now(), disabled_reason = 'Broken', disabled_by_kind = 'member', "
       "disabled_by_id = '{member}' WHERE id = '{vop}'",
       ACCEPTED},
      {"reason of 501 characters",
       "UPDATE vops SET disabled_at = now(), disabled_reason = repeat('x', 501), disabled_by_kind = 'member', "
       "disabled_by_id = '{member}' WHERE id = '{vop}'",
       CHECK},
      {"reason with a trailing space",
       "UPDATE vops SET disabled_at = now(), disabled_reason = 'Broken ', disabled_by_kind = 'member', "
       "disabled_by_id = '{member}' WHERE id = '{vop}'",
       CHECK},
      {"empty reason",
       "UPDATE vops SET disabled_at = now(), disabled_reason = '', disabled_by_kind = 'member', "
       "disabled_by_id = '{member}' WHERE id = '{vop}'",
       CHECK},
      {"unknown kind of who switched off",
       "UPDATE vops SET disabled_at = now(), disabled_reason = 'Broken', disabled_by_kind = 'robot', "
       "disabled_by_id = '{member}' WHERE id = '{vop}'",
       CHECK},
      {"a deleted vop's name again",
       "UPDATE vops SET deleted_at = now(), recover_until = now() WHERE id = '{vop}'; "
       "INSERT INTO vops (id, org_id, owner_member_id, name, main_file) "
       "VALUES (gen_random_uuid(), '{org}', '{member}', '{vop_name}', 'main.ts')",
       UNIQUE},
      {"the same name in another organisation",
       "INSERT INTO vops (id, org_id, owner_member_id, name, main_file) "
       "VALUES (gen_random_uuid(), '{b_org}', '{member}', '{vop_name}', 'main.ts')",
       ACCEPTED},
  });
}

// Files must be a JSON object holding the main file. Sequences start at 1 and the seeded version
// holds 1, so the base row uses 2. Author ids may not be the nil uuid. Clients are measured after
// trimming: 128 characters between spaces pass, 129 fail, and spaces alone count as empty. Labels
// are counted in characters, so 200 two-byte 'é' pass; they may not hold a line break or start
// with a space. Restoring b's version, or a history event for b's vop, fails as a foreign key.
TEST_F(SchemaChecksTest, VersionsAndHistory) {
  run({
      {"files without the main file", insert("versions", {{"files", "'{\"other.ts\": \"\"}'"}}), CHECK},
      {"files as an array", insert("versions", {{"files", "'[\"main.ts\"]'"}}), CHECK},
      {"sequence 0", insert("versions", {{"sequence", "0"}}), CHECK},
      {"sequence taken", insert("versions", {{"sequence", "1"}}), UNIQUE},
      {"unknown author kind", insert("versions", {{"author_kind", "'robot'"}}), CHECK},
      {"nil author", insert("versions", {{"author_id", "'00000000-0000-0000-0000-000000000000'"}}), CHECK},
      {"client of spaces", insert("versions", {{"client", "'   '"}}), CHECK},
      {"client of 129 after trimming", insert("versions", {{"client", "' ' || repeat('c', 129) || ' '"}}), CHECK},
      {"client of 128 after trimming", insert("versions", {{"client", "' ' || repeat('c', 128) || ' '"}}), ACCEPTED},
      {"label with a line break", insert("versions", {{"author_label", "E'Ada\\nBot'"}}), CHECK},
      {"label with a leading space", insert("versions", {{"author_label", "' Ada'"}}), CHECK},
      {"label of 201 characters", insert("versions", {{"author_label", "repeat('é', 201)"}}), CHECK},
      {"label of 200 characters", insert("versions", {{"author_label", "repeat('é', 200)"}}), ACCEPTED},
      {"restoring a version of another vop",
       insert("versions", {{"restored_from", "'{b_version}'"}}), FOREIGN_KEY},
      {"restoring a version of the same vop",
       insert("versions", {{"restored_from", "'{version}'"}}), ACCEPTED},
      {"history client of spaces", insert("history_events", {{"client", "' '"}}), CHECK},
      {"history client of 129", insert("history_events", {{"client", "repeat('c', 129)"}}), CHECK},
      {"history nil author",
       insert("history_events", {{"author_id", "'00000000-0000-0000-0000-000000000000'"}}), CHECK},
      {"history of a vop of another organisation", insert("history_events", {{"vop_id", "'{b_vop}'"}}), FOREIGN_KEY},
  });
}

// run() makes constraints immediate; here the update runs in a plain transaction, so pointing a's
// vop at b's version is taken by the statement and refused only at COMMIT.
TEST_F(SchemaChecksTest, CurrentVersionOfAnotherVopFailsAtCommit) {
  auto a = seeded();
  auto b = seeded();
  auto s = service();
  s->exec("BEGIN");
  // EXPECT_FALSE on attempt: no failure yet, since the reference is checked later.
  EXPECT_FALSE(s->attempt("UPDATE vops SET current_version_id = '" + b.version + "' WHERE id = '" + a.vop + "'"));
  auto failure = s->attempt("COMMIT");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->state, FOREIGN_KEY);
  // The failed COMMIT undid the update, so the vop still points at its seeded version.
  EXPECT_EQ(s->scalar("SELECT current_version_id FROM vops WHERE id = '" + a.vop + "'"), a.version);
}

// Schedules need exactly one of interval and cron, a due time, and an interval above 0; request
// triggers may not carry an interval; a trigger may name a file the vop lacks. A file takes one
// inbox trigger but may have an inbox and a schedule. A run's trigger_id need not exist, so the
// vop's id serves as one. Two 'schedule' runs for one trigger and time clash, but a 'run_now' at
// that time does not. Receipts may not point at b's message; sizes and quota counters are
// non-negative.
TEST_F(SchemaChecksTest, TriggersRunsAndInbox) {
  run({
      {"schedule with interval and calendar",
       insert("triggers", {{"kind", "'schedule'"}, {"interval_seconds", "900"}, {"cron", "'0 * * * *'"},
                           {"next_run_at", "now()"}}),
       CHECK},
      {"schedule with neither", insert("triggers", {{"kind", "'schedule'"}, {"next_run_at", "now()"}}), CHECK},
      {"schedule without a due time", insert("triggers", {{"kind", "'schedule'"}, {"interval_seconds", "900"}}), CHECK},
      {"schedule with an interval",
       insert("triggers", {{"kind", "'schedule'"}, {"interval_seconds", "900"}, {"next_run_at", "now()"}}),
       ACCEPTED},
      {"interval of 0",
       insert("triggers", {{"kind", "'schedule'"}, {"interval_seconds", "0"}, {"next_run_at", "now()"}}), CHECK},
      {"request trigger with an interval", insert("triggers", {{"interval_seconds", "900"}}), CHECK},
      {"unknown trigger kind", insert("triggers", {{"kind", "'webhook'"}}), CHECK},
      {"trigger client of spaces", insert("triggers", {{"client", "'  '"}}), CHECK},
      {"trigger on a file the vop does not hold", insert("triggers", {{"file_path", "'gone.ts'"}}), ACCEPTED},
      {"second inbox trigger on one file",
       insert("triggers", {{"kind", "'inbox'"}}) + "; " + insert("triggers", {{"kind", "'inbox'"}}), UNIQUE},
      {"inbox and schedule on one file",
       insert("triggers", {{"kind", "'inbox'"}}) + "; " +
           insert("triggers", {{"kind", "'schedule'"}, {"cron", "'* * * * *'"}, {"next_run_at", "now()"}}),
       ACCEPTED},
      {"unknown run status", insert("trigger_runs", {{"status", "'running'"}}), CHECK},
      {"unknown run kind", insert("trigger_runs", {{"kind", "'manual'"}}), CHECK},
      {"unknown run source", insert("trigger_runs", {{"source", "'cron'"}}), CHECK},
      {"request run", insert("trigger_runs", {{"kind", "'request'"}, {"source", "'request'"}}), ACCEPTED},
      {"run of a trigger that does not exist", insert("trigger_runs", {{"trigger_id", "gen_random_uuid()"}}), ACCEPTED},
      {"second receipt of one occurrence",
       insert("trigger_runs", {{"trigger_id", "'{vop}'"}, {"due_at", "'2030-01-01Z'"}}) + "; " +
           insert("trigger_runs", {{"trigger_id", "'{vop}'"}, {"due_at", "'2030-01-01Z'"}}),
       UNIQUE},
      {"manual run at an occurrence's time",
       insert("trigger_runs", {{"trigger_id", "'{vop}'"}, {"due_at", "'2030-01-01Z'"}}) + "; " +
           insert("trigger_runs", {{"trigger_id", "'{vop}'"}, {"due_at", "'2030-01-01Z'"}, {"source", "'run_now'"}}),
       ACCEPTED},
      {"receipt of another vop's message",
       insert("trigger_runs", {{"kind", "'inbox'"}, {"source", "'inbox'"}, {"message_id", "'{b_message}'"}}),
       FOREIGN_KEY},
      {"negative attachment size", insert("inbox_blobs", {{"size_bytes", "-1"}}), CHECK},
      {"two attachments with one key",
       insert("inbox_blobs", {{"key", "'k'"}}) + "; " + insert("inbox_blobs", {{"key", "'k'"}}), UNIQUE},
      {"negative successes", insert("request_run_quota", {{"successes", "-1"}}), CHECK},
      {"negative failures", insert("request_run_quota", {{"failures_in_minute", "-1"}}), CHECK},
      {"negative endpoint requests", insert("endpoint_request_quota", {{"requests_in_minute", "-1"}}), CHECK},
  });
}

// Token names are 1 to 64 characters without spaces, and hashes exactly 32 bytes, the size of the
// base row's sha256. A hash is unique across kinds and organisations. Two unrevoked bypass tokens
// may not share a name, but a bypass token and an endpoint secret may, and revocation frees a
// name. Limits must be known names above 0, with a reason absent or not blank and a non-nil
// setter. Log lines are limited in bytes: 4096 'é' make 8192 and pass, 4097 make 8194 and fail.
// Logs need no existing vop or version.
TEST_F(SchemaChecksTest, TokensLimitsUsageAndLogs) {
  run({
      {"token name of 65", insert("bypass_tokens", {{"name", "repeat('a', 65)"}}), CHECK},
      {"empty token name", insert("bypass_tokens", {{"name", "''"}}), CHECK},
      {"token name with a space", insert("bypass_tokens", {{"name", "'web hook'"}}), CHECK},
      {"digest of 31 bytes", insert("bypass_tokens", {{"token_hash", "decode(repeat('ab', 31), 'hex')"}}), CHECK},
      {"digest of 33 bytes", insert("bypass_tokens", {{"token_hash", "decode(repeat('ab', 33), 'hex')"}}), CHECK},
      {"unknown credential kind", insert("bypass_tokens", {{"kind", "'api'"}}), CHECK},
      {"one digest twice across kinds and organisations",
       insert("bypass_tokens", {{"token_hash", "decode(repeat('cd', 32), 'hex')"}}) + "; " +
           insert("bypass_tokens", {{"token_hash", "decode(repeat('cd', 32), 'hex')"}, {"kind", "'endpoint'"},
                                    {"org_id", "'{b_org}'"}, {"vop_id", "'{b_vop}'"}}),
       UNIQUE},
      {"two active bypass tokens of one name",
       insert("bypass_tokens", {{"name", "'webhook'"}}) + "; " + insert("bypass_tokens", {{"name", "'webhook'"}}),
       UNIQUE},
      {"a bypass token and an endpoint secret of one name",
       insert("bypass_tokens", {{"name", "'webhook'"}}) + "; " +
           insert("bypass_tokens", {{"name", "'webhook'"}, {"kind", "'endpoint'"}}),
       ACCEPTED},
      {"a name again after revocation",
       insert("bypass_tokens", {{"name", "'webhook'"}, {"revoked_at", "now()"}}) + "; " +
           insert("bypass_tokens", {{"name", "'webhook'"}}),
       ACCEPTED},
      {"limit of 0", insert("org_limits", {{"name", "'vops_per_org'"}, {"value", "0"}}), CHECK},
      {"unknown limit", insert("org_limits", {{"name", "'cpu_ms'"}}), CHECK},
      {"endpoint limit", insert("org_limits", {{"name", "'endpoint_requests_per_minute'"}}), ACCEPTED},
      {"reason of spaces", insert("org_limits", {{"reason", "'   '"}}), CHECK},
      {"no reason", insert("org_limits", {{"reason", "NULL"}}), ACCEPTED},
      {"limit set by nobody",
       insert("org_limits", {{"set_by_id", "'00000000-0000-0000-0000-000000000000'"}}), CHECK},
      {"negative runs", insert("org_usage_daily", {{"runs", "-1"}}), CHECK},
      {"negative runtime", insert("org_usage_daily", {{"runtime_ms", "-1"}}), CHECK},
      {"log line of 8193 bytes", insert("vop_logs", {{"message", "repeat('x', 8193)"}}), CHECK},
      {"log line of 8192 bytes in 4096 characters", insert("vop_logs", {{"message", "repeat('é', 4096)"}}), ACCEPTED},
      {"log line of 4097 two-byte characters", insert("vop_logs", {{"message", "repeat('é', 4097)"}}), CHECK},
      {"unknown stream", insert("vop_logs", {{"stream", "'debug'"}}), CHECK},
      {"log line of an unknown vop and version",
       insert("vop_logs", {{"vop_id", "gen_random_uuid()"}, {"version_id", "gen_random_uuid()"}}), ACCEPTED},
  });
}

// Secret names start with a capital and go on with capitals, digits and underscores, up to 128:
// 'A' plus 128 B makes 129 and fails, 'A' plus 127 makes 128 and passes. A vop secret may lack a
// value, but a group secret may not. Group names are compared exactly, so ' ops' and 'ops' coexist
// while 'ops' twice clashes, and names of spaces fail. Recovery refuses the scope kind 'org'. The
// group history insert leaves out a column the table requires.
TEST_F(SchemaChecksTest, SecretsAndGroups) {
  run({
      {"secret name in lower case", insert("vop_secrets", {{"name", "'api_key'"}}), CHECK},
      {"secret name starting with a digit", insert("vop_secrets", {{"name", "'1KEY'"}}), CHECK},
      {"secret name starting with an underscore", insert("vop_secrets", {{"name", "'_KEY'"}}), CHECK},
      {"secret name with a hyphen", insert("vop_secrets", {{"name", "'API-KEY'"}}), CHECK},
      {"secret name of 129", insert("vop_secrets", {{"name", "'A' || repeat('B', 128)"}}), CHECK},
      {"secret name of 128", insert("vop_secrets", {{"name", "'A' || repeat('B', 127)"}}), ACCEPTED},
      {"secret name of one capital", insert("vop_secrets", {{"name", "'A'"}}), ACCEPTED},
      {"secret name of capitals, digits and underscores", insert("vop_secrets", {{"name", "'A1_B2'"}}), ACCEPTED},
      {"vop secret without a value", insert("vop_secrets", {{"encrypted_value", "NULL"}}), ACCEPTED},
      {"vop secret client of spaces", insert("vop_secrets", {{"client", "'  '"}}), CHECK},
      {"group secret without a value", insert("org_group_secrets", {{"encrypted_value", "NULL"}}), NOT_NULL},
      {"group secret name in lower case", insert("org_group_secrets", {{"name", "'token'"}}), CHECK},
      {"group secret by nobody",
       insert("org_group_secrets", {{"author_id", "'00000000-0000-0000-0000-000000000000'"}}), CHECK},
      {"group name of spaces", insert("org_secret_groups", {{"name", "'   '"}}), CHECK},
      {"group names that differ by a leading space",
       insert("org_secret_groups", {{"name", "'ops'"}}) + "; " + insert("org_secret_groups", {{"name", "' ops'"}}),
       ACCEPTED},
      {"one group name twice",
       insert("org_secret_groups", {{"name", "'ops'"}}) + "; " + insert("org_secret_groups", {{"name", "'ops'"}}),
       UNIQUE},
      {"recovery of an unknown scope", insert("secret_recovery", {{"scope_kind", "'org'"}}), CHECK},
      {"group history without details",
       "INSERT INTO org_secret_history (org_id, group_id, kind, author_kind, author_id, client) "
       "VALUES ('{org}', '{group}', 'group.created', 'member', '{member}', 'test')",
       NOT_NULL},
  });
}

// Main may have no parent, and every other branch needs one that is a branch of the same vop.
// Branch names are lower case without a leading hyphen; names and preview labels of 64 fail.
// Preview labels are unique in an organisation and against its vop names, so a vop named
// '{vop_name}--feature' clashes with the seeded feature branch. A link with an approver needs its
// client. Titles are trimmed, then 1 to 200 long. Proposals need a label-like name, a non-nil
// asker, and a vop and version together or neither.
TEST_F(SchemaChecksTest, BranchesChangeRequestsAndProposals) {
  run({
      {"main with a parent",
       "UPDATE vop_branches SET parent = 'feature' WHERE vop_id = '{vop}' AND name = 'main'",
       CHECK},
      {"a branch without a parent", insert("vop_branches", {{"parent", "NULL"}}), CHECK},
      {"branch name with a capital", insert("vop_branches", {{"name", "'Next'"}}), CHECK},
      {"branch name with a leading hyphen", insert("vop_branches", {{"name", "'-next'"}}), CHECK},
      {"branch name of 64", insert("vop_branches", {{"name", "repeat('n', 64)"}}), CHECK},
      {"preview label of 64", insert("vop_branches", {{"preview_label", "repeat('p', 64)"}}), CHECK},
      {"a parent that is no branch of the vop", insert("vop_branches", {{"parent", "'nowhere'"}}), FOREIGN_KEY},
      {"a preview label taken in the organisation",
       insert("vop_branches", {{"preview_label", "'{vop_name}--feature'"}, {"name", "'other'"}}), UNIQUE},
      {"a preview label of another organisation",
       insert("vop_branches", {{"preview_label", "'{b_vop_name}--feature'"}}), ACCEPTED},
      {"a vop named like a preview label",
       "INSERT INTO vops (id, org_id, owner_member_id, name, main_file) "
       "VALUES (gen_random_uuid(), '{org}', '{member}', '{vop_name}--feature', 'main.ts')",
       UNIQUE},
      {"a branch at a version of another vop",
       insert("vop_branches", {{"current_version_id", "'{b_version}'"}}), FOREIGN_KEY},
      {"link with an approver and no client",
       "INSERT INTO vop_version_links (org_id, vop_id, version_id, branch, approver_id) "
       "VALUES ('{org}', '{vop}', '{version}', 'main', '{member}')",
       CHECK},
      {"title of spaces", insert("vop_change_requests", {{"title", "'   '"}}), CHECK},
      {"title of 201 after trimming", insert("vop_change_requests", {{"title", "repeat('t', 201)"}}), CHECK},
      {"title of 200 within spaces", insert("vop_change_requests", {{"title", "'  ' || repeat('t', 200) || ' '"}}), ACCEPTED},
      {"change request by an unknown author kind", insert("vop_change_requests", {{"author_kind", "'robot'"}}), CHECK},
      {"change request on a branch the vop lacks", insert("vop_change_requests", {{"target_branch", "'nowhere'"}}), FOREIGN_KEY},
      {"change request based on another vop's version",
       insert("vop_change_requests", {{"base_version_id", "'{b_version}'"}}), FOREIGN_KEY},
      {"proposed name not a label", insert("colleague_creates", {{"name", "'My Vop'"}}), CHECK},
      {"proposal asked by nobody",
       insert("colleague_creates", {{"asked_by_member_id", "'00000000-0000-0000-0000-000000000000'"}}), CHECK},
      {"proposal with a vop and no version", insert("colleague_creates", {{"vop_id", "'{vop}'"}}), CHECK},
      {"proposal with a version and no vop", insert("colleague_creates", {{"version_id", "'{version}'"}}), CHECK},
      {"applied proposal", insert("colleague_creates", {{"vop_id", "'{vop}'"}, {"version_id", "'{version}'"}}), ACCEPTED},
  });
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::schema
