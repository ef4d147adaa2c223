#pragma once
// A supervisor started from the built binary for one test, with its own state folder, and a
// client that speaks to it over loopback with the organisation's bearer token.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/client.h"
#include "model/uuid.h"
#include "support/async.h"
#include "support/child.h"

namespace brevant_vops::testing {

// The Deno binary that `make` installs; tests that need it skip with a message without it.
std::string deno_binary();
bool deno_available();
std::string supervisor_binary();

// The first line of a test that starts a vop process.
#define REQUIRE_DENO()                                                                   \
  if (!::brevant_vops::testing::deno_available())                                        \
  GTEST_SKIP() << "Deno is not installed (make installs it): "                           \
               << ::brevant_vops::testing::deno_binary()

struct SupervisorOptions {
  std::string wall_clock_ms = "60000";
  std::string idle_seconds = "300";
  std::string max_processes = "16";
  std::string start_timeout_ms = "30000";
  std::string visit_timeout_ms;  // empty: the supervisor's default
};

class SupervisorFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void start(const SupervisorOptions& options);

  // One call with the bearer token (unless `token` is given; an empty one sends none).
  http::Reply call(std::string method, std::string path, std::string body = {},
                   http::Headers headers = {}, std::optional<std::string> token = std::nullopt);
  http::Reply post(const std::string& path, const nlohmann::json& body);
  nlohmann::json json_of(const http::Reply& reply);

  // Stages `files` (path to source) of a fresh version of `vop`; returns the version id.
  model::Uuid deploy(const model::Uuid& vop, const nlohmann::json& files,
                     const std::string& entry = "main.ts", nlohmann::json env = nlohmann::json::object());
  http::Reply visit(const model::Uuid& vop, const model::Uuid& version, std::string method = "GET",
                    std::string body = {}, http::Headers headers = {});
  nlohmann::json health();
  // Pending log records (one page), in order.
  std::vector<nlohmann::json> logs();

  model::Uuid org = model::Uuid::v4();
  std::string token;
  std::filesystem::path state;
  std::unique_ptr<Child> supervisor;
  std::string base;

 private:
  std::unique_ptr<IoThreads> io_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace brevant_vops::testing
