// The table listing and the row operations of a vop's database: statements built here and run
// through `VopStore::query`, so its one-statement rule, binding, bounds and error mapping hold.
// Names reach the SQL text only through `quote`; values only as parameters.
#include <fmt/format.h>

#include "store/vop_store.h"

namespace brevant_vops::store {

namespace {

// Lists one row per ordinary ('r') or partitioned ('p') table in current_schema(). Each row's
// columns value is a JSON array of {name, type, nullable, default} in attnum order. A table with
// no live columns gets '[]' rather than null. System columns (attnum <= 0) and dropped columns are
// left out.
constexpr std::string_view TABLE_LISTING =
    "SELECT c.relname AS name,(SELECT COALESCE(jsonb_agg(jsonb_build_object('name',a.attname,"
    "'type',format_type(a.atttypid,a.atttypmod),'nullable',NOT a.attnotnull,'default',"
    "pg_get_expr(d.adbin,d.adrelid)) ORDER BY a.attnum),'[]'::jsonb) FROM pg_attribute a LEFT "
    "JOIN pg_attrdef d ON d.adrelid=a.attrelid AND d.adnum=a.attnum WHERE a.attrelid=c.oid AND "
    "a.attnum>0 AND NOT a.attisdropped) AS columns FROM pg_class c JOIN pg_namespace n ON "
    "n.oid=c.relnamespace WHERE n.nspname=current_schema() AND c.relkind IN ('r','p') ORDER BY "
    "c.relname";
// Matches the schema and relation names exactly as bound parameters, so the lookup is
// case-sensitive and no quoting applies. The oid is cast to bigint so it can be read as
// std::int64_t.
constexpr std::string_view FIND_TABLE =
    "SELECT c.oid::bigint FROM pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace WHERE "
    "n.nspname=$1 AND c.relname=$2 AND c.relkind IN ('r','p')";
// Takes the table oid back as a bigint and casts it to oid. The rows give the live column names in
// column-number order.
constexpr std::string_view TABLE_COLUMNS =
    "SELECT attname::text FROM pg_attribute WHERE attrelid=$1::bigint::oid AND attnum>0 AND NOT "
    "attisdropped ORDER BY attnum";
// Yields one row per column of the primary key, ordered by attnum rather than by position in the
// key. No rows means the table has no primary key.
constexpr std::string_view PRIMARY_KEY =
    "SELECT a.attname::text FROM pg_index i JOIN pg_attribute a ON a.attrelid=i.indrelid AND "
    "a.attnum=ANY(i.indkey) WHERE i.indrelid=$1::bigint::oid AND i.indisprimary ORDER BY "
    "a.attnum";

ApiError unsupported_operation() { return ApiError::invalid("Unsupported row operation."); }

}  // namespace

// Doubles each double quote inside the name and wraps the result in double quotes. For example,
// the name a"b becomes "a""b", which the SQL text can then carry as one identifier.
Result<std::string> quote(std::string_view name) {
  if (name.empty() || name.size() > 63 || name.find('\0') != std::string_view::npos)
    return std::unexpected(
        ApiError::invalid("Database identifiers must contain 1–63 bytes without NUL."));
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

boost::asio::awaitable<Result<QueryResult>> VopStore::tables(model::Uuid org_id,
                                                             model::Uuid vop_id) const {
  Query listing;
  listing.sql = std::string(TABLE_LISTING);
  // Each row object's members, and those of its columns, come out in byte order of their
  // names, which is the declared order of the listing.
  co_return co_await query(org_id, vop_id, std::move(listing));
}

boost::asio::awaitable<Result<TableInfo>> VopStore::table(model::Uuid org_id, model::Uuid vop_id,
                                                          std::string name) const {
  BV_CO_TRY(VopConnection opened, co_await connection(org_id, vop_id));
  db::Connection& conn = opened.connection;
  // The schema and table name travel as parameters here. Quoting is needed only later, where the
  // names are spliced into statement text.
  auto found = co_await conn.query_opt(FIND_TABLE, opened.database.schema_name, name);
  if (!found) co_return std::unexpected(sql_error(std::move(found).error()));
  // No matching ordinary or partitioned table in the vop's schema gives 404, the same as an
  // unknown name.
  if (!*found) co_return std::unexpected(ApiError::missing());
  auto table_oid = (*found)->try_get<std::int64_t>(0);
  if (!table_oid) co_return std::unexpected(sql_error(std::move(table_oid).error()));

  TableInfo info;
  auto columns = co_await conn.query(TABLE_COLUMNS, *table_oid);
  if (!columns) co_return std::unexpected(sql_error(std::move(columns).error()));
  for (const auto& row : *columns) {
    auto column = row.try_get<std::string>(0);
    if (!column) co_return std::unexpected(sql_error(std::move(column).error()));
    info.columns.push_back(std::move(*column));
  }
  auto key = co_await conn.query(PRIMARY_KEY, *table_oid);
  if (!key) co_return std::unexpected(sql_error(std::move(key).error()));
  // The key column is set only for a primary key of exactly one column. A composite key or no key
  // leaves it empty, so `rows` refuses keyed operations with 422 ROW_KEY_UNSUPPORTED.
  if (key->size() == 1) {
    auto column = (*key)[0].try_get<std::string>(0);
    if (!column) co_return std::unexpected(sql_error(std::move(column).error()));
    info.key_column = std::move(*column);
  }
  // qualified_name is built only from quoted parts, so `rows` can insert it into statement text
  // with fmt::format.
  BV_CO_TRY(std::string schema, quote(opened.database.schema_name));
  BV_CO_TRY(std::string quoted, quote(name));
  info.qualified_name = schema + "." + quoted;
  co_return info;
}

boost::asio::awaitable<Result<QueryResult>> VopStore::rows(model::Uuid org_id, model::Uuid vop_id,
                                                           std::string method, std::string table,
                                                           std::optional<std::string> key,
                                                           std::optional<json::Value> row) const {
  // Checks the name before `table` opens a connection, so a malformed name gets 400 without
  // touching the database.
  BV_CO_TRY_VOID(quote(table));
  BV_CO_TRY(TableInfo info, co_await this->table(org_id, vop_id, table));

  // Without a key the condition matches every row, so a GET returns the whole table, subject to
  // `query`'s bounds.
  std::string condition = "true";
  std::vector<json::Value> params;
  if (key) {
    if (!info.key_column)
      co_return std::unexpected(ApiError(
          422, "ROW_KEY_UNSUPPORTED",
          "Row operations need one primary-key column. Use db.query for this table."));
    // Renders the key column's name as an SQL string literal with single quotes doubled. For
    // example, o'id becomes 'o''id'.
    std::string literal = "'";
    for (char c : *info.key_column) {
      if (c == '\'') literal.push_back('\'');
      literal.push_back(c);
    }
    literal.push_back('\'');
    // Compares the key column's JSON text rendering with the key as text. For example, the key
    // "42" matches an integer column holding 42, whatever the column's type.
    condition = fmt::format("to_jsonb(t)->>{} = $1::text", literal);
    params.emplace_back(*key);
  }

  std::string sql;
  if (method == "GET") {
    sql = fmt::format("SELECT to_jsonb(t) AS row FROM {} t WHERE {}", info.qualified_name,
                      condition);
  } else if (method == "DELETE") {
    // DELETE requires a key, so this path never deletes a whole table.
    if (!key) co_return std::unexpected(unsupported_operation());
    sql = fmt::format(
        "WITH changed AS (DELETE FROM {} t WHERE {} RETURNING t.*) SELECT to_jsonb(changed) AS "
        "row FROM changed",
        info.qualified_name, condition);
  } else if (method == "POST" || method == "PUT") {
    if (!row || !row->is_object())
      co_return std::unexpected(ApiError::invalid("Supply a row object."));
    std::vector<std::string> names;
    // Checks every member against the live columns before any is quoted, so an unknown column is
    // refused with 400 no matter where it appears. The comparison is exact and case-sensitive.
    for (const auto& [member, value] : row->items()) {
      (void)value;
      bool known = false;
      for (const auto& column : info.columns) known = known || column == member;
      if (!known) co_return std::unexpected(ApiError::invalid("A row contains an unknown column."));
    }
    for (const auto& [member, value] : row->items()) {
      (void)value;
      BV_CO_TRY(std::string quoted, quote(member));
      names.push_back(std::move(quoted));
    }
    // The row object becomes the last parameter. Its number is params.size(), which is $2 after a
    // key parameter and $1 without one.
    params.push_back(*row);
    // jsonb_populate_record converts each member to its column's type. Only the named columns are
    // read from it, so omitted columns keep their defaults on insert and their current values on
    // update.
    const std::string source =
        fmt::format("jsonb_populate_record(NULL::{},${}::jsonb)", info.qualified_name,
                    params.size());
    if (method == "POST") {
      // An empty object inserts a row of defaults. The parameters are cleared because this
      // statement has no placeholder.
      if (names.empty()) {
        params.clear();
        sql = fmt::format(
            "WITH changed AS (INSERT INTO {} DEFAULT VALUES RETURNING *) SELECT "
            "to_jsonb(changed) AS row FROM changed",
            info.qualified_name);
      } else {
        // For example, members a and b give the column list "a","b" and the values
        // (source)."a",(source)."b".
        std::string columns, values;
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (i) {
            columns += ",";
            values += ",";
          }
          columns += names[i];
          values += fmt::format("({}).{}", source, names[i]);
        }
        sql = fmt::format(
            "WITH changed AS (INSERT INTO {} ({}) VALUES ({}) RETURNING *) SELECT "
            "to_jsonb(changed) AS row FROM changed",
            info.qualified_name, columns, values);
      }
    } else {
      // PUT updates only the row its key selects, and only with at least one column to set.
      if (!key || names.empty())
        co_return std::unexpected(ApiError::invalid("Update one row with a nonempty object."));
      std::string assignments;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) assignments += ",";
        assignments += fmt::format("{}=({}).{}", names[i], source, names[i]);
      }
      sql = fmt::format(
          "WITH changed AS (UPDATE {} t SET {} WHERE {} RETURNING t.*) SELECT to_jsonb(changed) "
          "AS row FROM changed",
          info.qualified_name, assignments, condition);
    }
  } else {
    co_return std::unexpected(unsupported_operation());
  }

  Query statement;
  statement.sql = std::move(sql);
  statement.params = std::move(params);
  BV_CO_TRY(QueryResult result, co_await query(org_id, vop_id, std::move(statement)));
  // Each result object is {"row": {...}}. It is replaced by the inner row, or by a null value when
  // "row" is absent.
  for (auto& object : result.rows) {
    json::Value whole = object.contains("row") ? std::move(object["row"]) : json::Value();
    object = std::move(whole);
  }
  // A request with a key that returns no row is reported as 404 rather than an empty result.
  if (key && result.rows.empty()) co_return std::unexpected(ApiError::missing());
  co_return result;
}

}  // namespace brevant_vops::store
