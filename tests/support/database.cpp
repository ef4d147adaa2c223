/*
 * Gives a test suite a throwaway PostgreSQL database on the harness cluster, plus blocking SQL
 * helpers over libpq. TempDatabase creates a uniquely named database through the harness URL,
 * derives its own URL by swapping the URL path, and drops it when destroyed. Each helper opens a
 * connection, runs the SQL and closes it again, so nothing is shared between calls.
 */
#include "support/database.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "model/uuid.h"

namespace brevant_vops::testing {

namespace {
// Owns one libpq connection for one call; a failed connect is closed here before throwing, since a
// constructor that throws never reaches the destructor.
struct Conn {
  PGconn* c;
  explicit Conn(const std::string& url) : c(PQconnectdb(url.c_str())) {
    if (PQstatus(c) != CONNECTION_OK) {
      std::string msg = PQerrorMessage(c);
      PQfinish(c);
      throw std::runtime_error("cannot connect to the test cluster: " + msg);
    }
  }
  ~Conn() { PQfinish(c); }
};

std::unique_ptr<PGresult, decltype(&PQclear)> run(PGconn* c, const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(c, sql.c_str()), &PQclear);
  auto status = PQresultStatus(res.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
    throw std::runtime_error(std::string(state ? state : "?????") + ": " +
                             PQresultErrorMessage(res.get()));
  }
  return res;
}

std::string with_database(const std::string& url, const std::string& db) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw std::runtime_error("BREVANT_TEST_DATABASE_URL does not parse");
  boost::urls::url u = *parsed;
  // Only the path changes, so the host, login and query parameters of the harness URL carry over
  // to the new database.
  u.set_path("/" + db);
  return std::string(u.buffer());
}
}  // namespace

std::string harness_url() {
  const char* url = std::getenv("BREVANT_TEST_DATABASE_URL");
  if (!url || !*url) {
    ADD_FAILURE() << "BREVANT_TEST_DATABASE_URL is not set: run the tests through `make test`";
    throw std::runtime_error("BREVANT_TEST_DATABASE_URL is not set");
  }
  return url;
}

TempDatabase::TempDatabase() {
  auto id = model::Uuid::v4().str();
  name_ = "t_";
  // The 't_' prefix and the dropped dashes let the name go unquoted into CREATE DATABASE and DROP
  // DATABASE.
  for (char c : id)
    if (c != '-') name_.push_back(c);
  exec_on(harness_url(), "CREATE DATABASE " + name_);
}

TempDatabase::~TempDatabase() {
  // FORCE ends sessions still connected so the drop can go through; any failure is swallowed
  // because a destructor must not throw.
  try {
    exec_on(harness_url(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (...) {
  }
}

std::string TempDatabase::url() const { return with_database(harness_url(), name_); }

void TempDatabase::exec(const std::string& sql) const { exec_on(url(), sql); }

std::vector<std::optional<std::string>> TempDatabase::column(const std::string& sql) const {
  return column_on(url(), sql);
}

// A query with no rows and a first row holding SQL null both come back as nullopt.
std::optional<std::string> TempDatabase::scalar(const std::string& sql) const {
  auto rows = column(sql);
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

void exec_on(const std::string& url, const std::string& sql) {
  Conn conn(url);
  run(conn.c, sql);
}

std::vector<std::optional<std::string>> column_on(const std::string& url, const std::string& sql) {
  Conn conn(url);
  auto res = run(conn.c, sql);
  std::vector<std::optional<std::string>> out;
  for (int i = 0; i < PQntuples(res.get()); ++i) {
    if (PQgetisnull(res.get(), i, 0)) {
      out.emplace_back();
    } else {
      out.emplace_back(PQgetvalue(res.get(), i, 0));
    }
  }
  return out;
}

}  // namespace brevant_vops::testing
