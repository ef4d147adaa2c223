// Records read from rows that the real PostgreSQL returns. The adapter below is a blocking,
// text-format stand-in for the database layer's own row type: just enough to fit RowLike.
#include <gtest/gtest.h>

#include <charconv>
#include <memory>

#include <libpq-fe.h>

#include "json/strict.h"
#include "model/history.h"
#include "model/token.h"
#include "model/trigger.h"
#include "model/version.h"
#include "model/vop.h"
#include "support/database.h"

namespace brevant_vops::model {
namespace {
namespace BV_FILE_SCOPE {

// Reads columns of row 0 of a text-format libpq result by name; each failure is a DatabaseFailure
// with an empty sqlstate and a message that RefusedRows compares.
class TextRow {
 public:
  explicit TextRow(const PGresult* result) : result_(result) {}

  // Tells a missing column (an error) apart from an SQL NULL (true).
  Decoded<bool> is_null(std::string_view column) const {
    auto index = find(column);
    if (!index) return std::unexpected(index.error());
    return PQgetisnull(result_, 0, *index) == 1;
  }

  template <class T>
  Decoded<T> get(std::string_view column) const {
    auto index = find(column);
    if (!index) return std::unexpected(index.error());
    // get turns SQL NULL into the "unexpected NULL" failure, which the vop_without_name case
    // expects.
    if (PQgetisnull(result_, 0, *index)) return std::unexpected(DatabaseFailure{"", "unexpected NULL"});
    // Copied into a std::string so the Time branch can rewrite it in place.
    std::string text = PQgetvalue(result_, 0, *index);
    auto fail = [&] { return std::unexpected(DatabaseFailure{"", "cannot decode " + std::string(column)}); };
    if constexpr (std::is_same_v<T, std::string>) {
      return text;
    } else if constexpr (std::is_same_v<T, Uuid>) {
      auto id = Uuid::parse(text);
      if (!id) return fail();
      return *id;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      std::int64_t n = 0;
      // The end check refuses trailing text, so "3" reads but "3.0" fails.
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec != std::errc{} || end != text.data() + text.size()) return fail();
      return n;
    } else if constexpr (std::is_same_v<T, bool>) {
      // libpq text format writes booleans as t and f.
      if (text != "t" && text != "f") return fail();
      return text == "t";
    } else if constexpr (std::is_same_v<T, Time>) {
      // The session runs in UTC: "2026-03-05 14:07:09.123456+00".
      if (text.size() < 3 || !text.ends_with("+00")) return fail();
      // Replacing +00 with Z and the space at index 10 with T turns "YYYY-MM-DD hh:mm:ss+00" into
      // "YYYY-MM-DDThh:mm:ssZ", which parse_time accepts.
      text.replace(text.size() - 3, 3, "Z");
      text[10] = 'T';
      auto t = parse_time(text);
      if (!t) return fail();
      return *t;
    } else {
      // Any other T fails to compile rather than failing at run time.
      static_assert(std::is_same_v<T, nlohmann::json>);
      auto value = json::parse_lenient(text);
      if (!value) return fail();
      return *value;
    }
  }

 private:
  const PGresult* result_;

  Decoded<int> find(std::string_view column) const {
    // PQfnumber folds unquoted names to lower case, so the name is quoted to make the match exact.
    int index = PQfnumber(result_, ("\"" + std::string(column) + "\"").c_str());
    if (index < 0) return std::unexpected(DatabaseFailure{"", "no column " + std::string(column)});
    return index;
  }
};

// Compile-time check that TextRow fits RowLike, so from_row can take it.
static_assert(RowLike<TextRow>);

class RowTest : public ::testing::Test {
 protected:
  // One temporary database is shared by the suite, created before its first test and deleted after
  // its last.
  static void SetUpTestSuite() { db_ = new testing::TempDatabase(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  // Runs one query and reads its first row as T.
  template <class T>
  Decoded<T> first_row(const std::string& select) {
    // Each query opens its own connection, which the unique_ptr closes with PQfinish.
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(db_->url().c_str()), &PQfinish);
    EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    // UTC makes every timestamptz text end in +00, which get<Time> requires.
    PQclear(PQexec(conn.get(), "SET TIME ZONE 'UTC'"));
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), select.c_str()), &PQclear);
    // EXPECT rather than ASSERT because the function returns a value; a failure is recorded and
    // decoding still runs.
    EXPECT_EQ(PQresultStatus(result.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
    EXPECT_EQ(PQntuples(result.get()), 1);
    return T::from_row(TextRow(result.get()));
  }

  static testing::TempDatabase* db_;
};

testing::TempDatabase* RowTest::db_ = nullptr;

// Columns in an order of their own, plus one the record does not name.
constexpr const char* vop_select =
    "SELECT 'unrelated'::text AS invited, "
    "'2026-03-05 14:07:09.5+00'::timestamptz AS updated_at, "
    "'11111111-1111-1111-1111-111111111111'::uuid AS id, "
    "'22222222-2222-2222-2222-222222222222'::uuid AS org_id, "
    "'33333333-3333-3333-3333-333333333333'::uuid AS owner_member_id, "
    "'hello'::text AS name, 'members'::text AS audience, 'index.ts'::text AS main_file, "
    "NULL::uuid AS current_version_id, "
    "'2026-03-05 14:07:09.123456+00'::timestamptz AS created_at, "
    "NULL::timestamptz AS last_run_at, NULL::timestamptz AS deleted_at, "
    "NULL::timestamptz AS recover_until, "
    "'2026-03-05 09:03:59+00'::timestamptz AS disabled_at, 'budget'::text AS disabled_reason, "
    "{kind} AS disabled_by_kind, "
    "'44444444-4444-4444-4444-444444444444'::uuid AS disabled_by_id, "
    "NULL::text AS disabled_by_label";

// "{kind}" is 6 characters long, replaced with the given SQL expression.
std::string vop_query(const std::string& kind) {
  std::string q = vop_select;
  q.replace(q.find("{kind}"), 6, kind);
  return q;
}

std::string vop_without_name() {
  std::string q = vop_query("'member'::text");
  // "'hello'::text" is 13 characters long, so the name column becomes NULL.
  q.replace(q.find("'hello'::text"), 13, "NULL::text");
  return q;
}

TEST_F(RowTest, VopByColumnName) {
  // Columns come in a shuffled order and include an extra invited column, yet the row still
  // decodes because lookup is by name.
  auto vop = first_row<Vop>(vop_query("'colleague'::text"));
  ASSERT_TRUE(vop) << vop.error().message;
  EXPECT_EQ(vop->id.str(), "11111111-1111-1111-1111-111111111111");
  EXPECT_EQ(vop->current_version_id, std::nullopt);
  EXPECT_EQ(format_time(vop->created_at), "2026-03-05T14:07:09.123456Z");
  // Half a second from the row is written as ".500".
  EXPECT_EQ(format_time(vop->updated_at), "2026-03-05T14:07:09.500Z");
  EXPECT_EQ(vop->disabled_by_kind, AuthorKind::colleague);
  ASSERT_TRUE(vop->disabled());
  EXPECT_EQ(vop->disabled()->who(), "One of your colleagues");
}

TEST_F(RowTest, RefusedRows) {
  struct Case {
    std::string select;
    std::string failure;
  };
  // AuthorKind text is case-sensitive, a NULL name fails, and a row that lacks required columns
  // reports the missing one it reached, org_id here.
  const Case cases[] = {
      {vop_query("'robot'::text"), "invalid value \"robot\" for enum AuthorKind"},
      {vop_query("'Member'::text"), "invalid value \"Member\" for enum AuthorKind"},
      {vop_without_name(), "unexpected NULL"},
      {"SELECT '11111111-1111-1111-1111-111111111111'::uuid AS id", "no column org_id"},
  };
  for (const auto& c : cases) {
    auto vop = first_row<Vop>(c.select);
    ASSERT_FALSE(vop) << c.select;
    EXPECT_EQ(vop.error().sqlstate, "");
    EXPECT_EQ(vop.error().message, c.failure);
    // ApiError::from maps these decoding failures to INTERNAL_ERROR.
    EXPECT_EQ(ApiError::from(vop.error()).body.code, "INTERNAL_ERROR");
  }
}

TEST_F(RowTest, VersionFiles) {
  const std::string select =
      "SELECT '11111111-1111-1111-1111-111111111111'::uuid AS id, "
      "'22222222-2222-2222-2222-222222222222'::uuid AS org_id, "
      "'33333333-3333-3333-3333-333333333333'::uuid AS vop_id, 3::bigint AS sequence, "
      "'index.ts'::text AS main_file, {files} AS files, 'member'::text AS author_kind, "
      "'44444444-4444-4444-4444-444444444444'::uuid AS author_id, 'web'::text AS client, "
      "NULL::text AS author_label, NULL::uuid AS restored_from, "
      "'2026-03-05 14:07:09+00'::timestamptz AS created_at";
  auto with = [&](const std::string& files) {
    std::string q = select;
    // "{files}" is 7 characters long.
    q.replace(q.find("{files}"), 7, files);
    return first_row<Version>(q);
  };
  auto version = with(R"('{"z.ts":"1","index.ts":"2"}'::jsonb)");
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(version->sequence, 3);
  // jsonb keys become FileSet entries, compared as a set whatever their order in the text.
  EXPECT_EQ(version->files, (FileSet{{"index.ts", "2"}, {"z.ts", "1"}}));
  // Non-string content and an array instead of an object are both refused.
  EXPECT_FALSE(with(R"('{"index.ts":2}'::jsonb)"));
  EXPECT_FALSE(with(R"('["index.ts"]'::jsonb)"));
}

TEST_F(RowTest, TriggerKeepsItsLeaseInMemory) {
  auto trigger = first_row<Trigger>(
      "SELECT gen_random_uuid() AS id, gen_random_uuid() AS org_id, gen_random_uuid() AS vop_id, "
      "'index.ts'::text AS file_path, 'schedule'::text AS kind, true AS enabled, "
      "'member'::text AS author_kind, gen_random_uuid() AS author_id, 'web'::text AS client, "
      "now() AS created_at, now() AS updated_at, 60::bigint AS interval_seconds, "
      "NULL::text AS cron, NULL::timestamptz AS next_run_at, NULL::timestamptz AS last_run_at, "
      "'55555555-5555-5555-5555-555555555555'::uuid AS lease_id, "
      "'2026-03-05 14:08:00+00'::timestamptz AS lease_until");
  ASSERT_TRUE(trigger) << trigger.error().message;
  EXPECT_TRUE(trigger->enabled);
  EXPECT_EQ(trigger->interval_seconds, 60);
  ASSERT_TRUE(trigger->lease_id);
  EXPECT_EQ(trigger->lease_id->str(), "55555555-5555-5555-5555-555555555555");
  // The lease is read from the row but is not written to JSON.
  EXPECT_FALSE(nlohmann::json(*trigger).contains("lease_id"));
}

TEST_F(RowTest, TokenAndHistory) {
  auto token = first_row<TokenInfo>(
      "SELECT gen_random_uuid() AS id, 'ci'::text AS name, now() AS created_at, "
      "NULL::timestamptz AS revoked_at, '\\x00'::bytea AS token_hash");
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(token->name, "ci");
  EXPECT_EQ(token->revoked_at, std::nullopt);

  auto event = first_row<HistoryEvent>(
      "SELECT 9::bigint AS sequence, gen_random_uuid() AS id, gen_random_uuid() AS org_id, "
      "gen_random_uuid() AS vop_id, 'vop.created'::text AS kind, 'connection'::text AS author_kind, "
      "gen_random_uuid() AS author_id, 'api'::text AS client, "
      "'{\"b\":1,\"a\":[true]}'::jsonb AS details, now() AS created_at");
  ASSERT_TRUE(event) << event.error().message;
  EXPECT_EQ(event->author_kind, AuthorKind::connection);
  // jsonb details are written with sorted keys.
  EXPECT_EQ(json::write(event->details), R"({"a":[true],"b":1})");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::model
