#include "store/dump_tool.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include <libpq-fe.h>

namespace brevant_vops::store {

namespace {

// libpq keywords of the service URL that reach the tool. The URL's own login is replaced by
// the vop's; any other parameter would change how the tool connects without it knowing, so
// the export stops instead.
struct Passed {
  std::string_view keyword;
  std::string_view variable;  // empty: not passed on
};
constexpr Passed passed[] = {
    {"host", "PGHOST"},          {"port", ""},          {"dbname", ""},
    {"user", ""},                {"password", ""},      {"sslmode", "PGSSLMODE"},
    {"sslrootcert", "PGSSLROOTCERT"}, {"sslcert", "PGSSLCERT"}, {"sslkey", "PGSSLKEY"},
};

}  // namespace

Result<std::vector<std::string>> dump_environment(const db::ConnectOptions& options,
                                                  const Database& database) {
  if (options.url.find('\0') != std::string::npos) return std::unexpected(ApiError::internal());
  char* parse_error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(options.url.c_str(), &parse_error);
  // The parser's message may quote the URL's password: it is dropped unread.
  if (parse_error) PQfreemem(parse_error);
  if (!parsed) return std::unexpected(ApiError::internal());

  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {std::string("PATH=") + (path ? path : "")};
  std::optional<std::string> port, dbname, sslmode;
  bool unexpected = false;
  for (PQconninfoOption* o = parsed; o->keyword; ++o) {
    if (!o->val) continue;
    const std::string_view keyword = o->keyword;
    const Passed* known = nullptr;
    for (const auto& p : passed)
      if (p.keyword == keyword) known = &p;
    if (!known) {
      unexpected = true;
      break;
    }
    if (keyword == "port") port = o->val;
    if (keyword == "dbname") dbname = o->val;
    if (keyword == "sslmode") sslmode = o->val;
    if (!known->variable.empty() && keyword != "sslmode")
      env.push_back(std::string(known->variable) + "=" + o->val);
  }
  PQconninfoFree(parsed);
  if (unexpected) return std::unexpected(ApiError::internal());

  env.push_back("PGPORT=" + (port && !port->empty() ? *port : std::string("5432")));
  env.push_back("PGDATABASE=" + (dbname && !dbname->empty() ? *dbname : std::string("postgres")));
  env.push_back("PGUSER=" + database.role_name);
  env.push_back("PGPASSWORD=" + database.password);
  env.push_back("PGCONNECT_TIMEOUT=5");
  env.push_back("PGSSLMODE=" + (sslmode && !sslmode->empty() ? *sslmode : std::string("prefer")));
  return env;
}

std::expected<std::unique_ptr<boundary::ChildProcess>, std::error_code> start_dump(
    boost::asio::any_io_executor executor, const std::vector<std::string>& args,
    const std::vector<std::string>& env) {
  // Without a search path of its own the service would fall back on the C library's default
  // one, which is not where an operator pointed it.
  const char* path = std::getenv("PATH");
  if (!path || !*path) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return boundary::ChildProcess::spawn(std::move(executor), std::string(dump_program), args, env);
}

}  // namespace brevant_vops::store
