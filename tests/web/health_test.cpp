// GET and HEAD /health against a real database, and the refusal without one.
#include <gtest/gtest.h>

#include "db/pool.h"
#include "json/strict.h"
#include "live_server.h"
#include "support/database.h"
#include "web/entry.h"

namespace brevant_vops::web {
namespace {

// Builds app state with only the pool and the host settings the router reads. Passing an empty
// db::Pool models a service with no database.
AppState state_with(db::Pool pool) {
  AppState state;
  state.pool = std::move(pool);
  state.control_host = "control.test";
  state.app_domain = "apps.test";
  state.auth_domain = "org.test";
  return state;
}

TEST(HealthTest, AnswersOkWhenTheDatabaseAnswers) {
  testing::TempDatabase database;
  // The handler is a shared slot that is filled after the server starts. The pool is connected
  // through server.run, on the server's own io context, and the router can only be built once that
  // pool exists.
  auto handler = std::make_shared<Handler>();
  testing::LiveServer server([handler](Request request) { return (*handler)(std::move(request)); });
  auto pool = server.run(db::connect(database.url()));
  ASSERT_TRUE(pool) << pool.error().message;
  *handler = router(state_with(*pool));

  // /health answers on loopback names, on the control host and on an org host under the
  // authentication domain, and the query string does not change the reply. The runtime reports
  // unconfigured because state_with sets none.
  for (const std::string host : {"localhost:4770", "127.0.0.1", "[::1]", "control.test", "acme.org.test"}) {
    auto reply = testing::exchange(server.port(), "GET /health?probe=1 HTTP/1.1\r\nhost: " + host + "\r\n\r\n");
    EXPECT_EQ(reply.status, 200) << host;
    EXPECT_EQ(reply.body, R"({"runtime":{"status":"unconfigured"},"status":"ok"})") << host;
    EXPECT_EQ(*reply.header("cache-control"), "private, no-store");
  }
  // Passing true tells the reader that a HEAD reply carries no body. The content-type is still
  // sent.
  auto head = testing::exchange(server.port(), "HEAD /health HTTP/1.1\r\nhost: localhost\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(*head.header("content-type"), "application/json");
}

TEST(HealthTest, RefusesWithoutADatabase) {
  // With no database, both GET and HEAD answer 503, and HEAD again sends no body.
  testing::LiveServer server(router(state_with(db::Pool())));
  auto reply = testing::exchange(server.port(), "GET /health HTTP/1.1\r\nhost: localhost\r\n\r\n");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body,
            R"({"error":{"code":"DATABASE_UNAVAILABLE","details":{},"message":"The database health check failed."}})");
  auto head = testing::exchange(server.port(), "HEAD /health HTTP/1.1\r\nhost: localhost\r\n\r\n", true);
  EXPECT_EQ(head.status, 503);
  EXPECT_EQ(head.body, "");
}

}  // namespace
}  // namespace brevant_vops::web
