#pragma once
// The schema under test: its migration files applied to a fresh database the way the runner
// applies them (version order, each file as one simple-protocol text in its own transaction, on
// a session that declared the service role), a blocking session for statements that must share
// one connection, and a seed of one organisation with a row in every table.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "model/uuid.h"
#include "support/database.h"

namespace brevant_vops::testing::schema {

struct Migration {
  long version;
  std::string file;
  std::string text;
};

// The migration files of the source tree, in version order.
inline std::vector<Migration> migrations() {
  const char* root = std::getenv("BREVANT_SOURCE_DIR");
  if (!root || !*root) throw std::runtime_error("BREVANT_SOURCE_DIR is not set");
  std::vector<Migration> out;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(root) / "src/db/migrations")) {
    if (entry.path().extension() != ".sql") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto file = entry.path().filename().string();
    out.push_back({std::stol(file.substr(0, file.find('_'))), file, text.str()});
  }
  std::sort(out.begin(), out.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });
  return out;
}

// A failed statement: its SQLSTATE and primary message; `full` is the whole report the server
// sent (context lines included).
struct Failure {
  std::string state;
  std::string message;
  std::string full;
};

inline std::string with_login(const std::string& url, const std::string& user,
                              const std::string& password) {
  boost::urls::url u = *boost::urls::parse_uri(url);
  u.set_user(user);
  u.set_password(password);
  return std::string(u.buffer());
}

// One connection, kept for the session's life, so settings and transactions carry over from
// one call to the next.
class Session {
 public:
  explicit Session(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string msg = PQerrorMessage(conn_);
      PQfinish(conn_);
      throw std::runtime_error("cannot connect: " + msg);
    }
    exec("SET client_min_messages = error");
  }
  ~Session() { PQfinish(conn_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the text and returns the first column of the last result; throws on failure.
  std::vector<std::optional<std::string>> column(const std::string& sql) {
    PGresult* res = PQexec(conn_, sql.c_str());
    if (auto failure = failure_of(res)) {
      PQclear(res);
      throw std::runtime_error(failure->state + ": " + failure->full + "\nwhile running: " + sql);
    }
    std::vector<std::optional<std::string>> out;
    if (PQnfields(res) > 0) {
      for (int i = 0; i < PQntuples(res); ++i)
        out.push_back(PQgetisnull(res, i, 0) ? std::nullopt
                                             : std::optional<std::string>(PQgetvalue(res, i, 0)));
    }
    PQclear(res);
    return out;
  }
  void exec(const std::string& sql) { column(sql); }
  std::optional<std::string> scalar(const std::string& sql) {
    auto rows = column(sql);
    return rows.empty() ? std::nullopt : rows.front();
  }
  long count(const std::string& sql) { return std::stol(scalar(sql).value_or("0")); }

  // Runs the text; nothing when it succeeds, else its failure. A transaction that the failure
  // left aborted is rolled back, so the session stays usable.
  std::optional<Failure> attempt(const std::string& sql) {
    PGresult* res = PQexec(conn_, sql.c_str());
    auto failure = failure_of(res);
    PQclear(res);
    if (failure && PQtransactionStatus(conn_) == PQTRANS_INERROR) PQclear(PQexec(conn_, "ROLLBACK"));
    return failure;
  }

 private:
  static std::optional<Failure> failure_of(PGresult* res) {
    auto status = PQresultStatus(res);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return std::nullopt;
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    return Failure{state ? state : "?????", primary ? primary : "", PQresultErrorMessage(res)};
  }

  PGconn* conn_;
};

// Applies the migrations whose versions lie in [from, to].
inline void migrate(const std::string& url, long from = 0, long to = 1L << 40) {
  Session s(url);
  s.exec("SET app.service_role = 'service'");
  for (const auto& m : migrations()) {
    if (m.version < from || m.version > to) continue;
    s.exec("BEGIN");
    if (auto failure = s.attempt(m.text))
      throw std::runtime_error("migration " + m.file + " failed: " + failure->state + ": " +
                               failure->full);
    s.exec("COMMIT");
  }
}

inline std::string new_id() { return model::Uuid::v4().str(); }

// A DNS label unique enough for one test run.
inline std::string new_label(const std::string& prefix) {
  auto id = new_id();
  return prefix + "-" + id.substr(0, 8) + id.substr(9, 4);
}

// Replaces every {key} of the text.
inline std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    const std::string mark = "{" + key + "}";
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  }
  return text;
}

// One organisation with one vop at version 1 and a row in every other table of the schema.
struct Org {
  std::string id = new_id();
  std::string slug = new_label("org");
  std::string vop = new_id();
  std::string vop_name = new_label("vop");
  std::string version = new_id();
  std::string member = new_id();
  std::string group = new_id();
  std::string message = new_id();

  std::map<std::string, std::string> values() const {
    return {{"org", id},           {"slug", slug},   {"vop", vop},     {"vop_name", vop_name},
            {"version", version}, {"member", member}, {"group", group}, {"message", message}};
  }
  std::string operator()(const std::string& text) const { return fill(text, values()); }
};

// Written by a session with the service role; every id of the text comes from `org`.
inline const char* const SEED = R"SQL(
INSERT INTO orgs (id, slug) VALUES ('{org}', '{slug}');
INSERT INTO vops (id, org_id, owner_member_id, name, main_file)
  VALUES ('{vop}', '{org}', '{member}', '{vop_name}', 'main.ts');
INSERT INTO versions (id, org_id, vop_id, sequence, main_file, files, author_kind, author_id, client)
  VALUES ('{version}', '{org}', '{vop}', 1, 'main.ts', '{"main.ts": "export default 1"}',
          'member', '{member}', 'test');
UPDATE vops SET current_version_id = '{version}' WHERE id = '{vop}';
INSERT INTO files (org_id, vop_id, path, content) VALUES ('{org}', '{vop}', 'main.ts', 'export default 1');
INSERT INTO triggers (id, org_id, vop_id, file_path, kind, author_kind, author_id, client)
  VALUES (gen_random_uuid(), '{org}', '{vop}', 'main.ts', 'request', 'member', '{member}', 'test');
INSERT INTO bypass_tokens (id, org_id, vop_id, name, token_hash)
  VALUES (gen_random_uuid(), '{org}', '{vop}', 'default', sha256(convert_to('{vop}', 'UTF8')));
INSERT INTO history_events (id, org_id, vop_id, kind, author_kind, author_id, client)
  VALUES (gen_random_uuid(), '{org}', '{vop}', 'vop.created', 'member', '{member}', 'test');
INSERT INTO vop_logs (org_id, vop_id, event_id, run_id, version_id, stream, message, created_at)
  VALUES ('{org}', '{vop}', gen_random_uuid(), gen_random_uuid(), '{version}', 'stdout', 'hello', now());
INSERT INTO vop_store_databases (org_id, vop_id, schema_name, role_name, encrypted_password)
  VALUES ('{org}', '{vop}', 'vop_' || replace('{vop}', '-', ''), 'vop_' || replace('{vop}', '-', ''), '\x00');
INSERT INTO vop_secrets (org_id, vop_id, name, encrypted_value, author_kind, author_id, client)
  VALUES ('{org}', '{vop}', 'API_KEY', '\x01', 'member', '{member}', 'test');
INSERT INTO org_secret_groups (org_id, id, name) VALUES ('{org}', '{group}', 'shared');
INSERT INTO org_group_secrets (org_id, group_id, name, encrypted_value, author_kind, author_id, client)
  VALUES ('{org}', '{group}', 'TOKEN', '\x02', 'member', '{member}', 'test');
INSERT INTO org_secret_group_memberships (org_id, group_id, vop_id) VALUES ('{org}', '{group}', '{vop}');
INSERT INTO org_secret_history (org_id, group_id, kind, author_kind, author_id, client, details)
  VALUES ('{org}', '{group}', 'group.created', 'member', '{member}', 'test', '{}');
INSERT INTO secret_recovery (id, org_id, scope_id, scope_kind, name, encrypted_value, recover_until)
  VALUES (gen_random_uuid(), '{org}', '{vop}', 'vop', 'OLD', '\x03', now() + interval '30 days');
INSERT INTO vop_secret_refresh (org_id, vop_id) VALUES ('{org}', '{vop}');
INSERT INTO colleague_saves (id, org_id, vop_id, colleague_id, run_id, room_id, request_body,
                             base_version_id, main_file, files, approval_required,
                             approval_request, diff_summary)
  VALUES (gen_random_uuid(), '{org}', '{vop}', gen_random_uuid(), gen_random_uuid(), gen_random_uuid(),
          '{}', '{version}', 'main.ts', '{}', true, 'May I?', '1 file');
INSERT INTO colleague_creates (id, org_id, colleague_id, run_id, room_id, asked_by_member_id,
                               request_body, name, main_file, files, approval_required,
                               approval_request, diff_summary)
  VALUES (gen_random_uuid(), '{org}', gen_random_uuid(), gen_random_uuid(), gen_random_uuid(), '{member}',
          '{}', 'proposed', 'main.ts', '{}', true, 'May I?', '1 file');
INSERT INTO inbox_messages (org_id, vop_id, id, payload, digest, received_at, expires_at)
  VALUES ('{org}', '{vop}', '{message}', '\x04', '\x05', now(), now() + interval '1 day');
INSERT INTO inbox_blobs (org_id, vop_id, delivery_id, id, key, size_bytes, digest, content_type, expires_at)
  VALUES ('{org}', '{vop}', '{message}', gen_random_uuid(), 'blob/{message}', 1, '\x06', 'text/plain',
          now() + interval '1 day');
INSERT INTO trigger_runs (id, org_id, vop_id, kind, source, due_at, created_at, message_id, status,
                          lease_until, expires_at)
  VALUES (gen_random_uuid(), '{org}', '{vop}', 'inbox', 'inbox', now(), now(), '{message}', 'leased',
          now(), now() + interval '3 days');
INSERT INTO vop_branches (org_id, vop_id, name, parent, preview_label, current_version_id)
  VALUES ('{org}', '{vop}', 'feature', 'main', '{vop_name}--feature', '{version}');
INSERT INTO vop_remixes (org_id, vop_id, source_org_id, source_vop_id, source_version_id,
                         source_address, source_name)
  VALUES ('{org}', '{vop}', '{org}', '{vop}', '{version}', 'https://example.test', 'source');
INSERT INTO vop_change_requests (org_id, vop_id, id, target_branch, originating_org_id,
                                 originating_vop_id, originating_branch, originating_version_id,
                                 base_version_id, title, main_file, files, author_kind, author_id, client)
  VALUES ('{org}', '{vop}', gen_random_uuid(), 'main', '{org}', '{vop}', 'feature', '{version}',
          '{version}', 'A change', 'main.ts', '{}', 'member', '{member}', 'test');
INSERT INTO org_limits (org_id, name, value, set_by_kind, set_by_id)
  VALUES ('{org}', 'vops_per_org', 5, 'member', '{member}');
INSERT INTO org_usage_daily (org_id, day, vop_id, runs, runtime_ms)
  VALUES ('{org}', current_date, '{vop}', 1, 10);
INSERT INTO request_run_quota (org_id, vop_id, day, successes, minute, failures_in_minute)
  VALUES ('{org}', '{vop}', current_date, 1, date_trunc('minute', now()), 0);
INSERT INTO endpoint_request_quota (org_id, vop_id, minute, requests_in_minute)
  VALUES ('{org}', '{vop}', date_trunc('minute', now()), 1);
INSERT INTO endpoint_refusal_notice (org_id, vop_id, code, hour)
  VALUES ('{org}', '{vop}', 'ENDPOINT_RATE_LIMITED', date_trunc('hour', now()));
)SQL";

// One migrated database per test suite; each test seeds organisations of its own, so tests
// never see each other's rows through their own ids.
class SchemaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new TempDatabase();
    migrate(db_->url());
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  static std::string url() { return db_->url(); }

  // A session that declared the service role, as every pooled connection of the service does.
  static std::unique_ptr<Session> service() {
    auto s = std::make_unique<Session>(url());
    s->exec("SET app.service_role = 'service'");
    return s;
  }
  // A session that only names an organisation, as a session without the service role would.
  static std::unique_ptr<Session> tenant(const std::string& org_id) {
    auto s = std::make_unique<Session>(url());
    s->exec("SET app.current_org_id = '" + org_id + "'");
    return s;
  }
  static std::unique_ptr<Session> bare() { return std::make_unique<Session>(url()); }

  static Org seeded() {
    Org org;
    service()->exec(org(SEED));
    return org;
  }

  inline static TempDatabase* db_ = nullptr;
};

}  // namespace brevant_vops::testing::schema
