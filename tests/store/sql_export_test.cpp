// The SQL export: the dump tool runs as the vop's own login with nothing of the service's
// environment but its PATH, its output comes through in pieces as written, a failing tool
// cuts the stream short with one warning, and a dropped stream leaves no process behind.
#include <gtest/gtest.h>

#include "log/log.h"
#include "support/dump_tool_standin.h"
#include "vop_db_fixture.h"

namespace brevant_vops::testing::vop_db {
namespace {
namespace BV_FILE_SCOPE {

using testing::DumpToolStandin;

class SqlExportTest : public VopDbTest {
 protected:
  // Every piece of the stream until its end, or the error that ended it.
  std::pair<std::string, std::optional<std::string>> drain(net::BodyStream& stream) {
    // An empty piece marks the normal end. An error from next stops the loop and is returned with
    // the text gathered so far, so tests can check both the partial output and the error.
    std::string text;
    for (;;) {
      auto piece = run(stream.next());
      if (!piece) return {text, piece.error()};
      if (piece->empty()) return {text, std::nullopt};
      text += *piece;
    }
  }

  std::shared_ptr<net::BodyStream> start(const VopIds& ids) {
    auto stream = run(vops->sql_export(ids.org_id, ids.vop_id));
    // Throwing stops the test with the error's debug text rather than dereferencing an empty
    // result.
    if (!stream) throw std::runtime_error("export refused: " + stream.error().debug());
    return *stream;
  }
};

TEST_F(SqlExportTest, DumpsTheVopsSchemaWithRowsAndLoadsBack) {
  const auto ids = live_vop();
  vop_exec(ids,
           "CREATE TABLE items (id serial PRIMARY KEY, name text NOT NULL DEFAULT 'none');"
           "INSERT INTO items (name) VALUES ('first'), ('it''s \\ second');"
           "CREATE VIEW names AS SELECT name FROM items");
  // The schema name is needed to find the schema-qualified CREATE TABLE in the dump.
  const auto database = *this->database(ids);
  auto [dump, error] = drain(*start(ids));
  ASSERT_FALSE(error) << *error;
  EXPECT_NE(dump.find("CREATE TABLE " + database.schema_name + ".items"), std::string::npos)
      << dump;
  // No OWNER TO or GRANT lines appear, which matches the --no-owner --no-privileges arguments
  // checked below.
  EXPECT_EQ(dump.find("OWNER TO"), std::string::npos);
  EXPECT_EQ(dump.find("GRANT"), std::string::npos);

  // The plain script loads into a fresh database with the same rows.
  TempDatabase fresh;
  // A random name keeps concurrent runs from overwriting each other's file.
  const std::string file = "/tmp/brevant-export-" + model::Uuid::v4().str() + ".sql";
  std::ofstream(file) << dump;
  // ON_ERROR_STOP makes psql exit nonzero on the first failed statement, so a zero exit covers
  // every statement in the dump.
  const std::string load = "psql -q -X -v ON_ERROR_STOP=1 -d '" + fresh.url() + "' -f " + file +
                           " >/dev/null 2>&1";
  EXPECT_EQ(std::system(load.c_str()), 0);
  std::filesystem::remove(file);
  // The single quote and the backslash in the second name must survive both the dump and the load.
  EXPECT_EQ(fresh.scalar("SELECT string_agg(name, '|' ORDER BY id) FROM " +
                         database.schema_name + ".items"),
            "first|it's \\ second");
}

TEST_F(SqlExportTest, RunsTheToolWithOnlyItsOwnEnvironment) {
  DumpToolStandin tool("env > {dir}/env; echo \"$@\" > {dir}/args; echo '-- dump'");
  ::setenv("BREVANT_SHOULD_NOT_LEAK", "1", 1);
  const auto ids = live_vop();
  const auto database = *this->database(ids);
  auto [dump, error] = drain(*start(ids));
  ::unsetenv("BREVANT_SHOULD_NOT_LEAK");
  ASSERT_FALSE(error) << *error;
  EXPECT_EQ(dump, "-- dump\n");
  // The tool gets only the dump options and the vop's schema; the connection comes through the
  // environment.
  EXPECT_EQ(tool.file("args"), "--no-owner --no-privileges --schema " + database.schema_name + "\n");

  std::map<std::string, std::string> env;
  std::istringstream lines(*tool.file("env"));
  for (std::string line; std::getline(lines, line);)
    if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  env.erase("PWD");  // the shell's own
  env.erase("SHLVL");
  env.erase("_");
  // The parsed view points into the text, which must outlive it.
  const std::string service_url = url();
  const auto parsed = *boost::urls::parse_uri(service_url);
  // The connection pieces come from the service URL, with the vop's own role and password in place
  // of the service's login. PGDATABASE is the URL path without its leading slash.
  const std::map<std::string, std::string> expected = {
      {"PATH", std::getenv("PATH")},
      {"PGHOST", std::string(parsed.host())},
      {"PGPORT", std::string(parsed.port())},
      {"PGDATABASE", std::string(parsed.path()).substr(1)},
      {"PGUSER", database.role_name},
      {"PGPASSWORD", database.password},
      {"PGCONNECT_TIMEOUT", "5"},
      {"PGSSLMODE", "prefer"},
  };
  EXPECT_EQ(env, expected);
}

TEST_F(SqlExportTest, PassesTlsSettingsAndRefusesOtherUrlParameters) {
  DumpToolStandin tool("env > {dir}/env");
  const auto ids = live_vop();
  (void)*this->database(ids);
  // These TLS query parameters reach the tool percent-decoded (%2F becomes /). PGSSLCERT stays
  // unset because no sslcert was given.
  const auto with_tls = make_vops(key, url() + "?sslmode=disable&sslrootcert=%2Fetc%2Froot.crt&sslkey=k");
  auto stream = run(with_tls->sql_export(ids.org_id, ids.vop_id));
  ASSERT_TRUE(stream) << stream.error();
  (void)drain(**stream);
  const auto env = *tool.file("env");
  for (const char* line : {"PGSSLMODE=disable\n", "PGSSLROOTCERT=/etc/root.crt\n", "PGSSLKEY=k\n"})
    EXPECT_NE(env.find(line), std::string::npos) << line << " in " << env;
  EXPECT_EQ(env.find("PGSSLCERT="), std::string::npos);

  // Any other URL parameter makes the export fail with the generic 500 text.
  const auto other = make_vops(key, url() + "?application_name=x");
  auto refused = run(other->sql_export(ids.org_id, ids.vop_id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(store::brief(refused.error()), "500 INTERNAL_ERROR The service could not complete this operation.");
}

TEST_F(SqlExportTest, RefusesBeforeTheStartWithoutTheToolOrAPublishedVersion) {
  const auto ids = live_vop();
  {
    // Without a dump tool, the export is refused with 503 before any stream exists.
    DumpToolStandin nothing(std::nullopt, true);
    auto refused = run(vops->sql_export(ids.org_id, ids.vop_id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(store::brief(refused.error()),
              "503 SQL_EXPORT_UNAVAILABLE Install pg_dump matching the service's PostgreSQL server.");
  }
  // A vop id with no database gives STORE_NOT_READY.
  auto missing = run(vops->sql_export(ids.org_id, model::Uuid::v4()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().body.code, "STORE_NOT_READY");
}

TEST_F(SqlExportTest, AFailingToolCutsTheStreamShortWithOneWarning) {
  DumpToolStandin tool("echo 'SET x = 1;'; exit 3");
  const auto ids = live_vop();
  log::Capture capture;
  auto [dump, error] = drain(*start(ids));
  // Output written before the failure still arrives, and the stream then ends with the error code.
  EXPECT_EQ(dump, "SET x = 1;\n");
  EXPECT_EQ(error, "SQL_EXPORT_FAILED");
  auto warned = capture.find("brevant_vops::store",
                             "SQL_EXPORT_FAILED: export stream incomplete; PostgreSQL details withheld");
  // Exactly one warning is logged, naming the org and the vop but holding no PostgreSQL output.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("org"), ids.org_id.str());
  EXPECT_EQ(*warned[0].field("vop"), ids.vop_id.str());
}

TEST_F(SqlExportTest, StreamsInBoundedPiecesAndKillsTheToolWhenDropped) {
  // exec replaces the shell with yes, so the pid written by $$ is the pid of the endless writer
  // itself.
  DumpToolStandin tool("echo $$ > {dir}/pid; exec yes 'INSERT INTO t VALUES (1);'");
  const auto ids = live_vop();
  auto stream = start(ids);
  std::size_t seen = 0;
  for (int i = 0; i < 50; ++i) {
    auto piece = run(stream->next());
    ASSERT_TRUE(piece);
    ASSERT_FALSE(piece->empty());
    // Each piece is at most 65,536 bytes, however fast the tool writes.
    EXPECT_LE(piece->size(), 65'536u);
    seen += piece->size();
  }
  EXPECT_GT(seen, 0u);
  const int pid = tool.pid();
  ASSERT_GT(pid, 0);
  // Dropping the only reference held here must kill the tool.
  stream.reset();
  EXPECT_TRUE(testing::process_gone(pid));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::vop_db
