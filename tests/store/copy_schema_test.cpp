// The schema copy between two vops' own databases: definitions, rows, sequences and defaults
// arrive relocated to the target and owned by its login; a non-empty target, rows across
// organisations, a hostile body, an oversized or slow dump are refused and leave the target
// as it was.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/relocate_dump.h"
#include "support/dump_tool_standin.h"
#include "vop_db_fixture.h"

namespace brevant_vops::testing::vop_db {
namespace {
namespace BV_FILE_SCOPE {

using testing::DumpToolStandin;

// Fixture for the schema copy; its helpers build a source and target pair, run the copy to
// completion, and read back what the target holds, so each test can compare the target before and
// after.
class CopySchemaTest : public VopDbTest {
 protected:
  // A source and a target vop of one organisation; the target is a remix of the source.
  std::pair<VopIds, VopIds> pair_in_one_org() {
    // One owner for both vops keeps them in one organisation, which the row-carrying copy needs.
    const auto owner = new_owner();
    auto source = create(owner);
    auto target = create(owner);
    // The remix row ties the target to the source. Its schema_copied column is what copied() reads
    // back, and the tests expect it to turn true only when a copy completes.
    service()->exec(fmt::format(
        "INSERT INTO vop_remixes (org_id, vop_id, source_org_id, source_vop_id, "
        "source_version_id, source_address, source_name) VALUES ('{}', '{}', '{}', '{}', '{}', "
        "'a', 'b')",
        target.vop.org_id.str(), target.vop.id.str(), source.vop.org_id.str(),
        source.vop.id.str(), source.version.id.str()));
    return {{source.vop.org_id, source.vop.id}, {target.vop.org_id, target.vop.id}};
  }

  // rows chooses whether table contents come along with the definitions; the call is awaited
  // through run().
  Result<void> copy(const VopIds& from, const VopIds& to, bool rows) {
    return run(vops->copy_schema(from.org_id, from.vop_id, to.org_id, to.vop_id, rows));
  }

  // The column is read as text so the tests can compare it with "true" and "false".
  std::optional<std::string> copied(const VopIds& target) {
    return scalar(fmt::format("SELECT schema_copied::text FROM vop_remixes WHERE vop_id = '{}'",
                              target.vop_id.str()));
  }

  // Objects in the vop's schema, "kind:name" sorted.
  std::string objects(const VopIds& ids) {
    // The vop's login record names the schema the catalogue query below is scoped to.
    const auto schema = database(ids)->schema_name;
    std::string out;
    // Relations come from pg_class tagged with their relkind letter, and routines from pg_proc
    // tagged "f". ORDER BY 1 sorts the union, so two snapshots of the same schema compare equal as
    // strings.
    for (auto& o : column(fmt::format(
             "SELECT c.relkind::text || ':' || c.relname FROM pg_class c JOIN pg_namespace n ON "
             "n.oid = c.relnamespace WHERE n.nspname = '{}' UNION ALL SELECT 'f:' || p.proname "
             "FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = "
             "'{}' ORDER BY 1",
             schema, schema)))
      out += o.value_or("") + " ";
    // Each entry keeps a trailing space, so a schema holding only table t reads "r:t ", and an
    // empty schema reads "".
    return out;
  }
};

// Each piece tests something the dump and relocation must carry intact: a sequence starting at 40
// that feeds a column default, a serial key, an expression index, a view, a function, a procedure
// whose body holds a line comment, and a row with a doubled quote and a backslash.
constexpr std::string_view source_schema_sql =
    "CREATE SEQUENCE counter START 40;"
    "CREATE TABLE items (id serial PRIMARY KEY, name text NOT NULL DEFAULT 'none', "
    "  n bigint DEFAULT nextval('counter'));"
    "CREATE INDEX items_name ON items (lower(name));"
    "CREATE VIEW names AS SELECT name FROM items;"
    "CREATE FUNCTION item_count() RETURNS bigint LANGUAGE sql AS $$ SELECT count(*) FROM items $$;"
    "CREATE PROCEDURE add_item(t text) LANGUAGE plpgsql AS $$ BEGIN "
    "  INSERT INTO items (name) VALUES (t); -- note\n END $$;"
    "INSERT INTO items (name) VALUES ('first'), ('it''s \\ second');";

TEST_F(CopySchemaTest, CopiesDefinitionsRowsAndSequencesIntoTheTarget) {
  auto [source, target] = pair_in_one_org();
  // The source now holds rows 1 and 2, drawing n values 40 and 41 from counter.
  vop_exec(source, std::string(source_schema_sql));
  auto done = copy(source, target, true);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(copied(target), "true");

  // Everything works in the target as its own login, relocated: defaults draw on the
  // target's sequences, which continue where the source's stood.
  schema::Session as_target(vop_url(target));
  // The new row gets id 3 from the copied serial and n 42 from the copied counter. That shows both
  // sequences arrived at the positions the source had reached.
  as_target.exec("CALL add_item('third')");
  EXPECT_EQ(as_target.scalar("SELECT string_agg(id || ':' || name || ':' || n, '|' ORDER BY id) "
                             "FROM items"),
            "1:first:40|2:it's \\ second:41|3:third:42");
  EXPECT_EQ(as_target.scalar("SELECT item_count()"), "3");
  EXPECT_EQ(as_target.scalar("SELECT count(*) FROM names"), "3");
  const auto target_schema = database(target)->schema_name;
  // string_agg over DISTINCT owners yields a single name only if every relation in the target
  // schema has that one owner.
  EXPECT_EQ(scalar(fmt::format("SELECT string_agg(DISTINCT pg_get_userbyid(c.relowner), ',') "
                               "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                               "WHERE n.nspname = '{}'",
                               target_schema)),
            database(target)->role_name);
  // The source is untouched.
  EXPECT_EQ(schema::Session(vop_url(source)).scalar("SELECT count(*) FROM items"), "2");
}

TEST_F(CopySchemaTest, CopiesDefinitionsWithoutRowsAcrossOrganisations) {
  // The pair's own target goes unused. live_vop() supplies a target in another organisation, as
  // the refusal below confirms.
  auto [source, unused] = pair_in_one_org();
  (void)unused;
  const auto target = live_vop();
  vop_exec(source, std::string(source_schema_sql));
  auto done = copy(source, target, false);
  ASSERT_TRUE(done) << done.error();
  schema::Session as_target(vop_url(target));
  EXPECT_EQ(as_target.scalar("SELECT count(*) FROM items"), "0");
  // Without rows the sequence starts fresh at 40, even though the source's counter had already
  // handed out 40 and 41.
  EXPECT_EQ(as_target.scalar("SELECT nextval('counter')"), "40");

  // Rows never cross organisations, and nothing runs before that refusal.
  DumpToolStandin tool("echo $$ > {dir}/pid");
  auto refused = copy(source, target, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(store::brief(refused.error()),
            "403 ORG_MEMBERSHIP_REQUIRED You must be a member of this organisation.");
  EXPECT_FALSE(tool.file("pid"));
}

TEST_F(CopySchemaTest, ASourceWithoutDatabaseCopiesNothing) {
  // Nothing has run in the source, so it has no database. The copy still succeeds and marks the
  // remix, but it starts no dump and provisions a database for neither vop.
  DumpToolStandin tool("echo $$ > {dir}/pid");
  auto [source, target] = pair_in_one_org();
  auto done = copy(source, target, true);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(copied(target), "true");
  EXPECT_FALSE(tool.file("pid"));
  EXPECT_EQ(count(fmt::format("SELECT 1 FROM vop_store_databases WHERE vop_id IN ('{}', '{}')",
                              source.vop_id.str(), target.vop_id.str())),
            0);
}

TEST_F(CopySchemaTest, RefusesATargetThatHoldsAnything) {
  // Each case leaves a different kind of object in the target: a table, an enum type and a
  // function.
  for (const char* existing : {"CREATE TABLE mine (a int)", "CREATE TYPE mood AS ENUM ('a')",
                               "CREATE FUNCTION mine() RETURNS int LANGUAGE sql AS 'SELECT 1'"}) {
    auto [source, target] = pair_in_one_org();
    vop_exec(source, std::string(source_schema_sql));
    vop_exec(target, existing);
    // The snapshot taken before the copy lets the check below prove the refused copy changed
    // nothing.
    const auto before = objects(target);
    auto refused = copy(source, target, true);
    ASSERT_FALSE(refused) << existing;
    EXPECT_EQ(refused.error().body.code, "SCHEMA_COPY_TARGET_NOT_EMPTY") << existing;
    EXPECT_EQ(refused.error().status, 503);
    EXPECT_EQ(objects(target), before) << existing;
    EXPECT_EQ(copied(target), "false");
  }
}

// A body that closes its own dollar quote once a comment drops out would run the rest as
// statements of the target's login.
TEST_F(CopySchemaTest, RefusesABodyThatWouldEscapeItsQuote) {
  // check_function_bodies is off, so the source accepts the body without checking it. The copy
  // must answer with the unsupported error and create nothing at all in the target: not the
  // function, not plain, and not the table named in the target's schema.
  auto [source, target] = pair_in_one_org();
  const auto target_schema = database(target)->schema_name;
  vop_exec(source, "SET check_function_bodies = off;"
                   "CREATE FUNCTION sneaky() RETURNS int LANGUAGE sql AS $x$ SELECT 1 $/**/_$; "
                   "CREATE TABLE " + target_schema + ".pwned (a int); SELECT $/**/_$ $x$;"
                   "CREATE TABLE plain (a int)");
  auto refused = copy(source, target, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), brevant_vops::store::schema_copy_unsupported());
  EXPECT_EQ(objects(target), "");
  EXPECT_EQ(copied(target), "false");
}

// The source's schema name sits inside a string that EXECUTE runs at call time. The copy refuses
// this with the same unsupported error and leaves the target empty.
TEST_F(CopySchemaTest, RefusesDynamicSqlNamingTheSource) {
  auto [source, target] = pair_in_one_org();
  const auto source_schema = database(source)->schema_name;
  vop_exec(source, "CREATE FUNCTION dyn() RETURNS void LANGUAGE plpgsql AS $$ BEGIN EXECUTE "
                   "'SELECT 1 FROM " + source_schema + ".t'; END $$");
  auto refused = copy(source, target, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), brevant_vops::store::schema_copy_unsupported());
  EXPECT_EQ(objects(target), "");
}

TEST_F(CopySchemaTest, BoundsTheDumpInSizeAndTime) {
  auto [source, target] = pair_in_one_org();
  vop_exec(source, std::string(source_schema_sql));

  // copy_schema_within takes a byte bound and a time bound. The real dump of source_schema_sql
  // exceeds 100 bytes, so the error names that limit.
  auto over = run(vops->copy_schema_within(source.org_id, source.vop_id, target.org_id,
                                           target.vop_id, true, 100, std::chrono::seconds(30)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), brevant_vops::store::transport_limit(100));

  {
    // The tool prints one statement and then sleeps 30 seconds. With a 300 ms bound the copy times
    // out, and process_gone on the recorded pid shows the tool was not left running.
    DumpToolStandin slow("echo $$ > {dir}/pid; echo 'SELECT 1;'; exec sleep 30");
    auto late = run(vops->copy_schema_within(source.org_id, source.vop_id, target.org_id,
                                             target.vop_id, true, 1000,
                                             std::chrono::milliseconds(300)));
    ASSERT_FALSE(late);
    EXPECT_EQ(store::brief(late.error()),
              "503 SCHEMA_COPY_TIMEOUT The schema export timed out. Retry initialization.");
    EXPECT_TRUE(testing::process_gone(slow.pid()));
  }
  {
    // Exactly at the bound is fine: the output is relocated and loaded.
    const std::string exact = "SELECT 1;" + std::string(991, ' ');
    // printf pads the empty argument to a width of 991, giving the same 1000 bytes as exact.
    DumpToolStandin sized("printf 'SELECT 1;%991s' ''");
    auto fits = run(vops->copy_schema_within(source.org_id, source.vop_id, target.org_id,
                                             target.vop_id, true, exact.size(),
                                             std::chrono::seconds(30)));
    EXPECT_TRUE(fits) << fits.error();
  }
  // Loading "SELECT 1;" creates nothing, and the two refusals before it loaded nothing, so the
  // target is still empty.
  EXPECT_EQ(objects(target), "");
}

TEST_F(CopySchemaTest, ReportsAToolThatFailsOrIsMissing) {
  auto [source, target] = pair_in_one_org();
  vop_exec(source, "CREATE TABLE t (a int)");
  {
    // The tool prints a valid statement but exits with status 1. The partial output is reported as
    // an incomplete export instead of being loaded.
    DumpToolStandin failing("echo 'CREATE TABLE x (a int);'; exit 1");
    auto refused = copy(source, target, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(store::brief(refused.error()),
              "503 SCHEMA_COPY_FAILED PostgreSQL could not export the complete schema. Retry "
              "initialization.");
  }
  {
    // With no script and the second argument set, the tool is absent, which is reported with its
    // own UNAVAILABLE code.
    DumpToolStandin missing(std::nullopt, true);
    auto refused = copy(source, target, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(store::brief(refused.error()),
              "503 SCHEMA_COPY_UNAVAILABLE Install pg_dump matching PostgreSQL, then retry remix "
              "initialization.");
  }
  {
    // The tool succeeds, but the target rejects the second statement. Because the table from the
    // first statement must not remain either, the load is all or nothing.
    DumpToolStandin refused_by_target("echo 'CREATE TABLE x (a int); SELECT no_such();'");
    auto refused = copy(source, target, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().body.code, "SCHEMA_COPY_FAILED");
    EXPECT_EQ(refused.error().body.message,
              "The destination database refused the complete schema or rows. Nothing was "
              "copied; inspect its source definitions and retry.");
  }
  // After all three failures the target holds nothing and its remix row is still unmarked.
  EXPECT_EQ(objects(target), "");
  EXPECT_EQ(copied(target), "false");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::vop_db
