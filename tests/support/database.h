#pragma once
// A fresh database for a test suite, made from the harness's cluster (scripts/test.sh sets
// BREVANT_TEST_DATABASE_URL). The login owns it, holds CREATEROLE and is not a superuser.
// Set-up and checks in tests may use the blocking helpers here; the service itself never does.
#include <optional>
#include <string>
#include <vector>

namespace brevant_vops::testing {

// postgres://… of the harness's own database; fails the test when unset.
std::string harness_url();

class TempDatabase {
 public:
  TempDatabase();
  ~TempDatabase();
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  const std::string& name() const { return name_; }
  // Connection URL of this database as the harness login.
  std::string url() const;

  // Blocking helpers for tests: run SQL (several statements allowed), or read the first column
  // of every row as text (null as nothing). They throw std::runtime_error with the server's
  // message and SQLSTATE on failure.
  void exec(const std::string& sql) const;
  std::vector<std::optional<std::string>> column(const std::string& sql) const;
  std::optional<std::string> scalar(const std::string& sql) const;

 private:
  std::string name_;
};

// Runs SQL on any URL (blocking, tests only).
void exec_on(const std::string& url, const std::string& sql);
std::vector<std::optional<std::string>> column_on(const std::string& url, const std::string& sql);

}  // namespace brevant_vops::testing
