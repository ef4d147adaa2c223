// The Store pane's reply: the schema's tables read defensively from the listing, the notes for
// the empty and failed states, byte for byte.
#include <gtest/gtest.h>

#include "ui/views/store_view.h"

namespace brevant_vops::ui {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;

// Turns a raw JSON listing into store tables with store_tables and renders the Store pane with
// store_body, comparing the reply byte for byte. Malformed rows and columns are dropped rather
// than failing, the count and the left-out note follow the shown list, and failures are rendered
// by store_error_body as notes chosen by error code. kClosing is the tail every successful body
// ends with; it carries the vop name and closes the store-body div.
const std::string kClosing =
    "<p class=\"meta\">Query it from code with <code>db.query</code>, or from a terminal with "
    "<code>brevant vop db query billing</code>.</p></div>";

// Uses the schema name vop_s and the vop name billing throughout, and passes the left-out count
// straight through from store_tables.
std::string rendered(const std::vector<json>& rows) {
  view::StoreTables tables = view::store_tables(rows);
  return view::store_body("vop_s", tables.shown, tables.left_out, std::nullopt, std::nullopt,
                          "billing");
}

TEST(StoreView, TablesColumnsAndTheirEscaping) {
  // A column whose nullable is the string "true" is dropped, a table with no or null columns is
  // kept as no columns, and a row with no name or one that is not an object is dropped. This
  // leaves 3 tables.
  const std::vector<json> rows = {
      json::parse(R"j({"name":"a<b","columns":[
        {"name":"id","type":"uuid","nullable":false,"default":"gen_random_uuid()"},
        {"name":"note","type":"text & \"more\"","nullable":true,"default":null},
        {"name":"skipped","type":"text","nullable":"true"}]})j"),
      json::parse(R"({"name":"bare"})"),
      json::parse(R"({"name":"nulls","columns":null})"),
      json::parse(R"({"columns":[]})"),
      json("not an object"),
  };
  // nullable false reads required and true reads nullable; a null default shows as a dash, and the
  // table and type names are escaped.
  EXPECT_EQ(rendered(rows),
            "<div id=\"store-body\" hx-swap-oob=\"outerHTML\"><div class=\"pane-heading\"><h3>"
            "Schema <code>vop_s</code></h3><span class=\"meta\">3 tables</span></div><h4>a&lt;b"
            "</h4><table class=\"store-columns\"><thead><tr><th>Column</th><th>Type</th><th>"
            "Presence</th><th>Default</th></tr></thead><tbody><tr><td><code>id</code></td><td>"
            "uuid</td><td>required</td><td><code>gen_random_uuid()</code></td></tr><tr><td><code>"
            "note</code></td><td>text &amp; &quot;more&quot;</td><td>nullable</td><td>—</td></tr>"
            "</tbody></table><h4>bare</h4><p class=\"meta\">no columns</p><h4>nulls</h4><p "
            "class=\"meta\">no columns</p>" + kClosing);
}

TEST(StoreView, CountsOneNoneAndTablesLeftOut) {
  EXPECT_NE(rendered({json{{"name", "t"}}}).find("<span class=\"meta\">1 table</span>"),
            std::string::npos);
  EXPECT_EQ(rendered({}),
            "<div id=\"store-body\" hx-swap-oob=\"outerHTML\"><div class=\"pane-heading\"><h3>"
            "Schema <code>vop_s</code></h3><span class=\"meta\">0 tables</span></div>" + kClosing);
  std::vector<json> many;
  // Adding 1000 gives names of equal width, t1000 to t1204. Of 205 tables, 200 are shown in input
  // order, so the last shown is t1199, and the other 5 are counted as left out.
  for (int i = 0; i < 205; ++i) many.push_back(json{{"name", "t" + std::to_string(1000 + i)}});
  view::StoreTables tables = view::store_tables(many);
  ASSERT_EQ(tables.shown.size(), 200u);
  EXPECT_EQ(tables.shown.back().name, "t1199");
  EXPECT_NE(rendered(many).find("<span class=\"meta\">200 tables · 5 more not shown here</span>"),
            std::string::npos);
  // A missing schema name is shown as unknown.
  EXPECT_EQ(view::store_body(std::nullopt, {}, 0, std::nullopt, std::nullopt, "b")
                .find("Schema <code>unknown</code>") != std::string::npos,
            true);
}

TEST(StoreView, NotesForFailures) {
  struct Case {
    std::string code;
    std::string markup;
  };
  const std::vector<Case> cases = {
      {"STORE_TRANSPORT_LIMIT",
       "<p class=\"pane-note\">This schema is too large to show here. List it from a terminal "
       "with `brevant vop db tables billing`.</p></div>"},
      {"DB_QUERY_TIME_LIMIT",
       "<p class=\"pane-note\">Reading this schema took too long. Try again in a moment, or run "
       "`brevant vop db tables billing` from a terminal.</p></div>"},
      {"INTERNAL_ERROR",
       "<p class=\"pane-note\">The schema could not be read just now. Try again in a moment, or "
       "run `brevant vop db tables billing` from a terminal.</p><details class=\"pane-detail\">"
       "<summary>Details</summary><code>INTERNAL_ERROR</code></details></div>"},
  };
  // The error message never appears in the note. Only INTERNAL_ERROR shows its code under Details,
  // and the status is 500 in every case, so the note is chosen by code alone.
  for (const auto& c : cases) {
    const std::string out =
        view::store_error_body(ApiError(500, c.code, "secret <message>"), "billing");
    EXPECT_EQ(out, "<div id=\"store-body\" hx-swap-oob=\"outerHTML\">" + c.markup) << c.code;
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::ui
