// Row operations and the table listing of a vop's database on the real server: rows addressed
// by the JSON text of a single-column primary key, values spread by PostgreSQL's own
// JSON-to-record rules, names only ever quoted into the SQL, and every refusal in its order.
#include <gtest/gtest.h>

#include "store/vop_db_fixture.h"

namespace brevant_vops::store {
namespace {
namespace BV_FILE_SCOPE {

using brevant_vops::testing::store::brief;
using brevant_vops::testing::vop_db::VopIds;

// Refusals are compared as the one-line text that brief makes of an error: status, code, then
// message. A missing table and a missing row give this same text, so a caller cannot tell which of
// the two was absent.
const std::string missing = "404 NOT_FOUND This vop or record was not found in your organisation.";
const std::string no_key =
    "422 ROW_KEY_UNSUPPORTED Row operations need one primary-key column. Use db.query for this "
    "table.";
const std::string bad_identifier =
    "400 INVALID_REQUEST Database identifiers must contain 1–63 bytes without NUL.";
const std::string unknown_column = "400 INVALID_REQUEST A row contains an unknown column.";
const std::string unsupported = "400 INVALID_REQUEST Unsupported row operation.";
const std::string failed =
    "400 DB_QUERY_FAILED The database refused this statement. Check SQL, parameter types, "
    "permissions and constraints; values are withheld.";

// Each test gets a freshly made live vop with the same tables and rows, so serial ids and row
// counts start from the same state in every test.
class VopRows : public brevant_vops::testing::vop_db::VopDbTest {
 protected:
  void SetUp() override {
    ids = live_vop();
    // The tables and the view each serve a check. notes has a serial key and column defaults.
    // loose (no key) and pair (two-column key) give the no_key refusal. tagged keys on a uuid. The
    // quoted table and column names hold both kinds of quote. The view must not be reachable as a
    // table. The two inserts give 'first' id 1 and 'second' id 2.
    vop_exec(ids,
             "CREATE TABLE notes (id serial PRIMARY KEY, body text NOT NULL DEFAULT '', done "
             "boolean DEFAULT false, price numeric(8,2));"
             "CREATE TABLE loose (a int, b text);"
             "CREATE TABLE pair (a int, b int, PRIMARY KEY (a, b));"
             "CREATE TABLE tagged (id uuid PRIMARY KEY, n int);"
             "CREATE TABLE \"odd\"\"name\" (\"it's\" text PRIMARY KEY);"
             "CREATE VIEW note_view AS SELECT * FROM notes;"
             "INSERT INTO notes (body) VALUES ('first'), ('second');"
             "INSERT INTO loose VALUES (1, 'x'), (2, 'y');"
             "INSERT INTO pair VALUES (1, 2);"
             "INSERT INTO \"odd\"\"name\" VALUES ('k''ey');"
             "INSERT INTO tagged VALUES ('0ec3a9f2-1b2c-4d5e-8f90-a1b2c3d4e5f6', 1)");
  }

  // Flattens one row operation to a string: the result's JSON text on success, or brief's text of
  // the error. That lets success and refusal be checked with one EXPECT_EQ. An absent row sends no
  // body at all, which is a different case from the text "{}".
  std::string op(std::string method, std::string table, std::optional<std::string> key = {},
                 std::optional<std::string> row = {}) {
    std::optional<json::Value> body;
    // nlohmann's parse throws on malformed text, so every row given to op must be valid JSON.
    if (row) body = nlohmann::json::parse(*row);
    auto result = run(vops->rows(ids.org_id, ids.vop_id, std::move(method), std::move(table),
                                 std::move(key), std::move(body)));
    return result ? result->write() : brief(result.error());
  }

  VopIds ids;
};

TEST_F(VopRows, ReadsWritesAndDeletesByKey) {
  EXPECT_EQ(op("GET", "notes", "1"),
            R"({"rows":[{"body":"first","done":false,"id":1,"price":null}],"row_count":1})");
  // "01" is missing although it reads as the number 1, so a key is not matched numerically.
  EXPECT_EQ(op("GET", "notes", "01"), missing);
  // "1.50" fills the numeric(8,2) column and comes back as the JSON number 1.5. The serial
  // sequence continues from 2 and gives id 3.
  EXPECT_EQ(op("POST", "notes", {}, R"({"body":"third","price":"1.50"})"),
            R"({"rows":[{"body":"third","done":false,"id":3,"price":1.5}],"row_count":1})");
  // PostgreSQL's JSON-to-record rules: a string holding a number fills an integer column.
  EXPECT_EQ(op("POST", "notes", {}, R"({"id":"12","body":"str"})"),
            R"({"rows":[{"body":"str","done":false,"id":12,"price":null}],"row_count":1})");
  // "twelve" cannot become an integer, so the statement fails inside the database and only the
  // generic text comes back.
  EXPECT_EQ(op("POST", "notes", {}, R"({"id":"twelve"})"), failed);
  // Giving id 12 explicitly did not advance the sequence, so this all-defaults row gets id 4, not
  // 13.
  EXPECT_EQ(op("POST", "notes", {}, "{}"),
            R"({"rows":[{"body":"","done":false,"id":4,"price":null}],"row_count":1})");
  // PUT changes only the columns it is given; body keeps "first".
  EXPECT_EQ(op("PUT", "notes", "1", R"({"done":true})"),
            R"({"rows":[{"body":"first","done":true,"id":1,"price":null}],"row_count":1})");
  EXPECT_EQ(op("PUT", "notes", "99", R"({"done":true})"), missing);
  EXPECT_EQ(op("DELETE", "notes", "2"),
            R"({"rows":[{"body":"second","done":false,"id":2,"price":null}],"row_count":1})");
  // The first DELETE returns the removed row; deleting the same key again is a missing record, not
  // zero rows.
  EXPECT_EQ(op("DELETE", "notes", "2"), missing);
  auto listed = run(vops->rows(ids.org_id, ids.vop_id, "GET", "notes", std::nullopt, std::nullopt));
  ASSERT_TRUE(listed);
  // Ids 1, 3, 12 and 4 remain after id 2 was deleted: four rows.
  EXPECT_EQ(listed->row_count, 4u);

  EXPECT_EQ(op("GET", "tagged", "0ec3a9f2-1b2c-4d5e-8f90-a1b2c3d4e5f6"),
            R"({"rows":[{"id":"0ec3a9f2-1b2c-4d5e-8f90-a1b2c3d4e5f6","n":1}],"row_count":1})");
  // The uppercase form of the same uuid is missing, so the key must equal the column's own text
  // form exactly.
  EXPECT_EQ(op("GET", "tagged", "0EC3A9F2-1B2C-4D5E-8F90-A1B2C3D4E5F6"), missing);
}

// Each case passes the checks before the one it fails. An empty name, 64 bytes, and an embedded
// NUL fail the identifier check before any lookup. The view, the sequence, "vops" and "Notes" are
// missing, since only the vop's own tables count and names are not case-folded. PATCH on loose
// gives no_key, so the key check comes before the method check.
TEST_F(VopRows, RefusalsComeInTheirOrder) {
  struct Case {
    std::string method, table;
    std::optional<std::string> key, row;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"GET", "", {}, {}, bad_identifier},
      {"GET", std::string(64, 'a'), {}, {}, bad_identifier},
      {"GET", std::string("a\0b", 3), {}, {}, bad_identifier},
      {"GET", "note_view", {}, {}, missing},
      {"GET", "notes_id_seq", {}, {}, missing},
      {"GET", "vops", {}, {}, missing},
      {"GET", "Notes", {}, {}, missing},
      {"GET", "loose", "1", {}, no_key},
      {"DELETE", "pair", "1", {}, no_key},
      {"PATCH", "loose", "1", {}, no_key},
      {"PATCH", "notes", "1", {}, unsupported},
      {"DELETE", "notes", {}, {}, unsupported},
      {"POST", "notes", {}, {}, "400 INVALID_REQUEST Supply a row object."},
      {"PUT", "notes", "1", {}, "400 INVALID_REQUEST Supply a row object."},
      {"POST", "notes", {}, R"({"ID":1})", unknown_column},
      {"POST", "notes", {}, R"({"body":"x","nope\"":1})", unknown_column},
      {"PUT", "notes", "1", "{}", "400 INVALID_REQUEST Update one row with a nonempty object."},
      {"PUT", "notes", {}, R"({"done":true})",
       "400 INVALID_REQUEST Update one row with a nonempty object."},
  };
  // The method and table are streamed to name the failing case.
  for (const auto& c : cases)
    EXPECT_EQ(op(c.method, c.table, c.key, c.row), c.expected) << c.method << " " << c.table;
}

// A GET without a key lists every row, even on tables that refuse keyed operations.
TEST_F(VopRows, TablesWithoutASingleKeyListWhole) {
  EXPECT_EQ(op("GET", "loose"), R"({"rows":[{"a":1,"b":"x"},{"a":2,"b":"y"}],"row_count":2})");
  EXPECT_EQ(op("GET", "pair"), R"({"rows":[{"a":1,"b":2}],"row_count":1})");
}

TEST_F(VopRows, NamesWithQuotesAreQuotedNeverSpliced) {
  // A table and a key column whose names hold a double and a single quote.
  EXPECT_EQ(op("GET", "odd\"name", "k'ey"), R"({"rows":[{"it's":"k'ey"}],"row_count":1})");
  // The key column itself can be updated, and the row comes back under its new key.
  EXPECT_EQ(op("PUT", "odd\"name", "k'ey", R"({"it's":"new"})"),
            R"({"rows":[{"it's":"new"}],"row_count":1})");
  // A name that would end the identifier early is only ever a name.
  EXPECT_EQ(op("GET", "notes\" t; DROP TABLE loose; --"), missing);
  // loose still lists its rows, so the DROP in the name above never ran.
  EXPECT_EQ(op("GET", "loose", {}, {}).substr(0, 9), "{\"rows\":[");
}

TEST_F(VopRows, AListingOverTheResultBoundIsRefused) {
  // 25 rows of 100,000 bytes each make about 2.5 MB of values, which is more than the transport
  // bound allows.
  vop_exec(ids, "CREATE TABLE big (id int PRIMARY KEY, v text);"
                "INSERT INTO big SELECT g, repeat('x', 100000) FROM generate_series(1, 25) g");
  // The listing is refused whole with 413 rather than cut short.
  EXPECT_EQ(op("GET", "big"),
            "413 STORE_TRANSPORT_LIMIT This response exceeds the store transport bound. Read a "
            "smaller selection.");
}

TEST_F(VopRows, TheTableListingDescribesOnlyTheVopsTables) {
  auto listed = run(vops->tables(ids.org_id, ids.vop_id));
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> names;
  for (const auto& t : listed->rows) names.push_back(t.at("name"));
  // Names come back sorted, the view is left out, and odd"name appears unquoted.
  EXPECT_EQ(names, (std::vector<std::string>{"loose", "notes", "odd\"name", "pair", "tagged"}));
  // Index 1 is notes because of that sorted order.
  const auto& notes = listed->rows[1];
  // Columns follow their declared order, each default is PostgreSQL's printed expression, and a
  // column with no default has null.
  EXPECT_EQ(json::write(notes),
            R"({"columns":[)"
            R"j({"default":"nextval('notes_id_seq'::regclass)","name":"id","nullable":false,"type":"integer"},)j"
            R"({"default":"''::text","name":"body","nullable":false,"type":"text"},)"
            R"({"default":"false","name":"done","nullable":true,"type":"boolean"},)"
            R"j({"default":null,"name":"price","nullable":true,"type":"numeric(8,2)"}],"name":"notes"})j");

  // A fresh vop with no tables gives an empty listing in the same rows/row_count shape that row
  // results use.
  const VopIds empty = live_vop();
  auto none = run(vops->tables(empty.org_id, empty.vop_id));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->write(), R"({"rows":[],"row_count":0})");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::store
