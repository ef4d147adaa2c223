/*
 * Turns the schema listing into Store pane markup. `store_tables` validates the JSON rows into
 * tables and columns, keeps at most `store_tables_shown`, and counts the rest. `store_body`
 * renders either a note or the schema with one table per entry. `store_error_body` maps an error
 * code onto a note through `store_body`. Every reply is a single out-of-band `store-body` element.
 */
#include "ui/views/store_view.h"

#include "ui/views/html.h"

namespace brevant_vops::ui::view {

// Rows that are not objects or lack a string name are skipped before the cap is checked, so they
// never count in `left_out`. With 250 valid rows, 200 are shown and `left_out` is 50.
StoreTables store_tables(const std::vector<nlohmann::json>& rows) {
  StoreTables out;
  for (const nlohmann::json& row : rows) {
    if (!row.is_object()) continue;
    auto name = row.find("name");
    if (name == row.end() || !name->is_string()) continue;
    if (out.shown.size() == store_tables_shown) {
      ++out.left_out;
      continue;
    }
    // A missing or non-array "columns" still keeps the table with no columns; `store_body` then
    // shows "no columns".
    StoreTable table{.name = name->get<std::string>(), .columns = {}};
    auto columns = row.find("columns");
    if (columns != row.end() && columns->is_array()) {
      for (const nlohmann::json& column : *columns) {
        if (!column.is_object()) continue;
        auto cname = column.find("name");
        auto ctype = column.find("type");
        auto cnull = column.find("nullable");
        // A column needs a string name, a string type and a boolean "nullable"; any other column
        // is dropped silently.
        if (cname == column.end() || !cname->is_string() || ctype == column.end() ||
            !ctype->is_string() || cnull == column.end() || !cnull->is_boolean())
          continue;
        StoreColumn shown{.name = cname->get<std::string>(),
                          .type = ctype->get<std::string>(),
                          .default_value = std::nullopt,
                          .nullable = cnull->get<bool>()};
        // A default that is absent or not a string, such as null or a number, stays empty and is
        // shown as a dash.
        auto cdefault = column.find("default");
        if (cdefault != column.end() && cdefault->is_string())
          shown.default_value = cdefault->get<std::string>();
        table.columns.push_back(std::move(shown));
      }
    }
    out.shown.push_back(std::move(table));
  }
  return out;
}

std::string store_body(const std::optional<std::string>& schema,
                       const std::vector<StoreTable>& tables, std::size_t left_out,
                       const std::optional<std::string>& note,
                       const std::optional<std::string>& details, const std::string& vop_name) {
  // hx-swap-oob with outerHTML makes htmx replace the page element that has the same id with this
  // whole element.
  std::string out = "<div id=\"store-body\" hx-swap-oob=\"outerHTML\">";
  // A note wins: `schema`, `tables` and `left_out` are ignored, and only the note and its optional
  // details are written.
  if (note) {
    out += "<p class=\"pane-note\">";
    html::append_escaped(out, *note);
    out += "</p>";
    if (details) {
      out += "<details class=\"pane-detail\"><summary>Details</summary><code>";
      html::append_escaped(out, *details);
      out += "</code></details>";
    }
    out += "</div>";
    return out;
  }
  out += "<div class=\"pane-heading\"><h3>Schema <code>";
  html::append_escaped(out, schema ? *schema : std::string("unknown"));
  // Counts only the tables passed in: 1 gives "1 table", 0 gives "0 tables", and 200 with
  // `left_out` 50 adds "· 50 more not shown here".
  out += "</code></h3><span class=\"meta\">" + std::to_string(tables.size()) + " table";
  if (tables.size() != 1) out += 's';
  if (left_out > 0) out += " · " + std::to_string(left_out) + " more not shown here";
  out += "</span></div>";
  for (const StoreTable& table : tables) {
    out += "<h4>";
    html::append_escaped(out, table.name);
    out += "</h4>";
    if (table.columns.empty()) {
      out += "<p class=\"meta\">no columns</p>";
      continue;
    }
    out += "<table class=\"store-columns\"><thead><tr><th>Column</th><th>Type</th>"
           "<th>Presence</th><th>Default</th></tr></thead><tbody>";
    for (const StoreColumn& column : table.columns) {
      out += "<tr><td><code>";
      html::append_escaped(out, column.name);
      out += "</code></td><td>";
      html::append_escaped(out, column.type);
      out += "</td><td>";
      out += column.nullable ? "nullable" : "required";
      out += "</td><td>";
      if (column.default_value) {
        out += "<code>";
        html::append_escaped(out, *column.default_value);
        out += "</code>";
      } else {
        out += "—";
      }
      out += "</td></tr>";
    }
    out += "</tbody></table>";
  }
  out += "<p class=\"meta\">Query it from code with <code>db.query</code>, or from a terminal "
         "with <code>";
  // The vop name is joined into the command before escaping, so the whole command text is escaped
  // as one.
  html::append_escaped(out, "brevant vop db query " + vop_name);
  out += "</code>.</p></div>";
  return out;
}

// Two codes get their own wording with no details. Any other code is passed as the details, so it
// shows under "Details", while `error.body.message` is never rendered.
std::string store_error_body(const ApiError& error, const std::string& vop_name) {
  const std::string& code = error.body.code;
  const std::string command = "`brevant vop db tables " + vop_name + "`";
  if (code == "STORE_TRANSPORT_LIMIT")
    return store_body(std::nullopt, {}, 0,
                      "This schema is too large to show here. List it from a terminal with " +
                          command + ".",
                      std::nullopt, vop_name);
  if (code == "DB_QUERY_TIME_LIMIT")
    return store_body(std::nullopt, {}, 0,
                      "Reading this schema took too long. Try again in a moment, or run " +
                          command + " from a terminal.",
                      std::nullopt, vop_name);
  return store_body(std::nullopt, {}, 0,
                    "The schema could not be read just now. Try again in a moment, or run " +
                        command + " from a terminal.",
                    code, vop_name);
}

}  // namespace brevant_vops::ui::view
