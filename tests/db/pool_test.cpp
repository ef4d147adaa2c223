// The pool against the harness's PostgreSQL, as the non-superuser login, on an io_context with
// several threads: settings of every handed-out connection, time-out, FIFO order, clean
// hand-backs, cancellation on the server, typed values both ways, and connect failures.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "db/deadline.h"
#include "db/pool.h"
#include "pool_helpers.h"
#include "error/result.h"
#include "log/log.h"
#include "support/async.h"
#include "support/database.h"

namespace brevant_vops::db {
namespace {
namespace BV_FILE_SCOPE {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TempDatabase;

// One coroutine to completion on an io_context served by several threads.
template <class F>
auto run_async(F make, int threads = 4) {
  return testing::run_sync(make(), threads);
}

using testing::eventually;
using testing::note_peak;
using testing::sleep_for;

std::string with_port(const std::string& url, std::uint16_t port) {
  boost::urls::url u = *boost::urls::parse_uri(url);
  u.set_port_number(port);
  return std::string(u.buffer());
}

std::string with_host(const std::string& url, const std::string& host) {
  boost::urls::url u = *boost::urls::parse_uri(url);
  u.set_host(host);
  return std::string(u.buffer());
}

std::string with_database(const std::string& url, const std::string& name) {
  boost::urls::url u = *boost::urls::parse_uri(url);
  u.set_path("/" + name);
  return std::string(u.buffer());
}

// A loopback port where nobody listens.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string text(const DbResult<Row>& row, std::string_view column = "v") {
  if (!row) return "error: " + row.error().message;
  auto v = row->try_get<std::optional<std::string>>(column);
  if (!v) return "error: " + v.error().message;
  return v->value_or("<null>");
}

class PoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new TempDatabase(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  static std::string url() { return db_->url(); }
  static PoolOptions small(std::size_t max) { return testing::small_pool(max); }

  static TempDatabase* db_;
};
TempDatabase* PoolTest::db_ = nullptr;

TEST_F(PoolTest, EveryConnectionDeclaresTheServiceRoleAlsoAfterIdleOnesWereClosed) {
  run_async([]() -> asio::awaitable<void> {
    auto options = small(3);
    options.idle_timeout = 100ms;
    CO_ASSERT_OK(pool, co_await connect(url(), options));
    EXPECT_EQ(pool->status().size, 1u);  // db::connect opens exactly one, and leaves it idle
    EXPECT_EQ(pool->status().idle, 1u);

    std::vector<Connection> held;
    std::vector<int> pids;
    for (int i = 0; i < 3; ++i) {
      CO_ASSERT_OK(c, co_await pool->acquire());
      EXPECT_EQ(text(co_await c->query_one(
                    "SELECT current_setting('app.service_role', true) AS v")),
                "service");
      pids.push_back(c->backend_pid());
      held.push_back(std::move(*c));
    }
    held.clear();
    EXPECT_TRUE(co_await eventually([&]() -> asio::awaitable<bool> {
      co_return pool->status().size == 0;
    }));
    CO_ASSERT_OK(later, co_await pool->acquire());
    EXPECT_EQ(std::count(pids.begin(), pids.end(), later->backend_pid()), 0);
    EXPECT_EQ(text(co_await later->query_one(
                  "SELECT current_setting('app.service_role', true) AS v")),
              "service");
  });
}

TEST_F(PoolTest, AConnectionPastItsLifetimeIsClosedInsteadOfReused) {
  run_async([]() -> asio::awaitable<void> {
    auto options = small(1);
    options.max_lifetime = 1ms;
    CO_ASSERT_OK(pool, co_await connect(url(), options));
    int pid = 0;
    {
      CO_ASSERT_OK(c, co_await pool->acquire());
      pid = c->backend_pid();
      EXPECT_TRUE(co_await c->query("SELECT pg_sleep(0.01)"));  // now older than its lifetime
    }
    EXPECT_EQ(pool->status().size, 0u);
    auto next = co_await pool->acquire();
    EXPECT_TRUE(next);
    if (next) {
      EXPECT_NE(next->backend_pid(), pid);
    }
  });
}

TEST_F(PoolTest, AWaitingCallerTimesOutWithTheClientsText) {
  run_async([]() -> asio::awaitable<void> {
    auto options = small(1);
    options.acquire_timeout = 300ms;
    CO_ASSERT_OK(pool, co_await connect(url(), options));
    auto held = co_await pool->acquire();
    EXPECT_TRUE(held);
    auto second = co_await pool->acquire();
    EXPECT_FALSE(second);
    if (second) co_return;
    EXPECT_EQ(second.error().message, "pool timed out while waiting for an open connection");
    EXPECT_EQ(second.error().sqlstate, "");
    EXPECT_EQ(second.error().api().body.code, "INTERNAL_ERROR");
    EXPECT_EQ(pool->status().waiting, 0u);
    // The slot is still usable once the holder lets go.
    held->release();
    EXPECT_TRUE(co_await pool->query("SELECT 1"));
  });
}

// Waiters share one deadline timer: each expiry must time out only the waiters whose own
// deadline has come, and the timer must come back for the later ones.
TEST_F(PoolTest, EachWaiterTimesOutAtItsOwnDeadlineWhileLaterOnesKeepWaiting) {
  run_async([]() -> asio::awaitable<void> {
    auto options = small(1);
    options.acquire_timeout = 1500ms;
    CO_ASSERT_OK(pool, co_await connect(url(), options));
    CO_ASSERT_OK(held, co_await pool->acquire());

    std::mutex mu;
    std::vector<std::string> outcomes(3);
    std::atomic<int> finished{0};
    auto ex = co_await asio::this_coro::executor;
    // Waiters start 700 ms apart, so each deadline is well apart from the next.
    for (int i = 0; i < 3; ++i) {
      if (i > 0) co_await sleep_for(700ms);
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            auto c = co_await pool->acquire();
            {
              std::lock_guard lock(mu);
              outcomes[i] = c ? "served" : c.error().message;
            }
            ++finished;
          },
          asio::detached);
    }
    auto outcome = [&](int i) {
      std::lock_guard lock(mu);
      return outcomes[i];
    };
    EXPECT_TRUE(co_await eventually([&]() -> asio::awaitable<bool> { co_return finished >= 1; }));
    EXPECT_EQ(outcome(0), pool_timed_out);
    EXPECT_EQ(outcome(1), "");
    EXPECT_TRUE(co_await eventually([&]() -> asio::awaitable<bool> { co_return finished >= 2; }));
    EXPECT_EQ(outcome(1), pool_timed_out);
    EXPECT_EQ(pool->status().waiting, 1u);
    held->release();  // the last waiter is served, well before its own deadline
    EXPECT_TRUE(co_await eventually([&]() -> asio::awaitable<bool> { co_return finished == 3; }));
    EXPECT_EQ(outcome(2), "served");
    EXPECT_EQ(pool->status().waiting, 0u);
  });
}

TEST_F(PoolTest, ACallerThatGivesUpWhileWaitingLeavesNeitherQueueEntryNorLostSlot) {
  run_async([]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(url(), small(1)));
    CO_ASSERT_OK(held, co_await pool->acquire());
    for (int i = 0; i < 3; ++i) {
      auto gave_up = co_await with_deadline(pool->acquire(), 50ms);
      EXPECT_FALSE(gave_up);
      if (!gave_up) {
        EXPECT_EQ(gave_up.error().message, deadline_reached);
      }
      EXPECT_EQ(pool->status().waiting, 0u);
    }
    held->release();
    EXPECT_EQ(pool->status().size, 1u);
    auto again = co_await pool->acquire();
    EXPECT_TRUE(again);
    EXPECT_EQ(pool->status().size, 1u);
  });
}

TEST_F(PoolTest, WaitersAreServedInTheOrderTheyBeganToWait) {
  run_async([]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(url(), small(1)));
    auto held = co_await pool->acquire();
    EXPECT_TRUE(held);

    std::mutex mu;
    std::vector<int> served;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 6; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            auto c = co_await pool->acquire();
            EXPECT_TRUE(c);
            std::lock_guard lock(mu);
            served.push_back(i);
          },
          asio::detached);
      // The next waiter starts only once this one is queued.
      EXPECT_TRUE(co_await eventually([&]() -> asio::awaitable<bool> {
        co_return pool->status().waiting == static_cast<std::size_t>(i + 1);
      }));
    }
    held->release();
    EXPECT_TRUE(co_await eventually([&]() -> asio::awaitable<bool> {
      std::lock_guard lock(mu);
      co_return served.size() == 6;
    }));
    std::lock_guard lock(mu);
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  });
}

TEST_F(PoolTest, AConnectionGivenBackMidTransactionIsNeverReusedDirty) {
  db_->exec("CREATE TABLE IF NOT EXISTS handback (x int)");
  run_async([]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(url(), small(1)));

    int pid = 0;
    {
      CO_ASSERT_OK(c, co_await pool->acquire());
      pid = c->backend_pid();
      EXPECT_TRUE(co_await c->simple("BEGIN"));
      EXPECT_TRUE(co_await c->query("SELECT set_config('app.current_org_id', 'leaked', true)"));
      EXPECT_TRUE(co_await c->execute("INSERT INTO handback VALUES (1)"));
      EXPECT_EQ(c->transaction_status(), TxStatus::in_transaction);
    }  // dropped inside the transaction
    {
      CO_ASSERT_OK(tx, co_await pool->begin());
      EXPECT_TRUE(co_await tx->execute("INSERT INTO handback VALUES (2)"));
    }  // a transaction dropped without commit

    CO_ASSERT_OK(next, co_await pool->acquire());
    EXPECT_EQ(next->backend_pid(), pid);  // rolled back and reused, not discarded
    EXPECT_EQ(next->transaction_status(), TxStatus::idle);
    EXPECT_EQ(text(co_await next->query_one(
                  "SELECT coalesce(current_setting('app.current_org_id', true), '') AS v")),
              "");
    EXPECT_EQ(text(co_await next->query_one("SELECT count(*)::text AS v FROM handback")), "0");
  });
}

TEST_F(PoolTest, OrganisationTransactionSetsTheOrganisationAndForgetsItAtTheEnd) {
  run_async([]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(url(), small(1)));
    auto org = *model::Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    const char* read = "SELECT current_setting('app.current_org_id', true) AS v";
    for (bool commit : {true, false}) {
      CO_ASSERT_OK(tx, co_await pool->begin_org(org));
      EXPECT_EQ(text(co_await tx->query_one(read)), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
      // (No co_await inside ?: — g++ 12 destroys the wrong temporary.)
      if (commit) {
        EXPECT_TRUE(co_await tx->commit());
      } else {
        EXPECT_TRUE(co_await tx->rollback());
      }
      EXPECT_FALSE(tx->is_open());
      EXPECT_FALSE(co_await tx->query("SELECT 1"));  // an ended transaction runs nothing
      auto after = text(co_await pool->query_one(read));
      EXPECT_TRUE(after == "<null>" || after.empty()) << after;
    }
  });
}

TEST_F(PoolTest, CommitOfATransactionWithAFailedStatementIsAnError) {
  run_async([]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(url(), small(1)));
    CO_ASSERT_OK(tx, co_await pool->begin());
    auto failed = co_await tx->query("SELECT 1/0");
    EXPECT_FALSE(failed);
    if (!failed) {
      EXPECT_EQ(failed.error().sqlstate, "22012");
    }
    auto committed = co_await tx->commit();
    EXPECT_FALSE(committed);  // the server answers ROLLBACK, not an error
  });
}

TEST_F(PoolTest, ADeadlineCancelsTheStatementOnTheServerAndDiscardsTheConnection) {
  run_async([]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(url(), small(2)));
    auto r = co_await with_deadline(pool->query("SELECT pg_sleep(60), 'deadline-probe'"), 200ms);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().message, deadline_reached);
    }

    {
      // Inside a transaction: the transaction can only be dropped afterwards.
      CO_ASSERT_OK(tx, co_await pool->begin());
      auto slow =
          co_await with_deadline(tx->query("SELECT pg_sleep(60), 'deadline-probe'"), 200ms);
      EXPECT_FALSE(slow);
      EXPECT_FALSE(co_await tx->query("SELECT 1"));
    }

    EXPECT_TRUE(co_await eventually([&] { return testing::sleep_probe_gone(*pool, "deadline-probe"); }));
    // Both discarded connections gave their slots back.
    EXPECT_TRUE(co_await eventually([&]() -> asio::awaitable<bool> {
      co_return pool->status().size <= 1;
    }));
    EXPECT_TRUE(co_await pool->query("SELECT 1"));
  });
}

TEST_F(PoolTest, ABrokenIdleConnectionIsReplacedBeforeItIsHandedOut) {
  run_async([]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(url(), small(1)));
    int pid = 0;
    {
      CO_ASSERT_OK(c, co_await pool->acquire());
      pid = c->backend_pid();
    }
    CO_ASSERT_OK(side, co_await open(ConnectOptions(url())));
    EXPECT_TRUE(co_await side->query("SELECT pg_terminate_backend($1)", pid));
    EXPECT_TRUE(co_await eventually([&]() -> asio::awaitable<bool> {
      auto n = co_await side->query_one(
          "SELECT count(*) AS n FROM pg_stat_activity WHERE pid = $1", pid);
      co_return n && n->get<std::int64_t>("n") == 0;
    }));
    CO_ASSERT_OK(c, co_await pool->acquire());
    EXPECT_NE(c->backend_pid(), pid);
    EXPECT_TRUE(co_await c->query("SELECT 1"));
  });
}

TEST_F(PoolTest, ManyTasksOnManyThreadsShareAtMostTheMaximum) {
  run_async(
      []() -> asio::awaitable<void> {
        CO_ASSERT_OK(pool, co_await connect(url(), small(4)));
        std::atomic<int> ok{0}, done{0};
        std::atomic<std::size_t> most{0};
        auto ex = co_await asio::this_coro::executor;
        for (int t = 0; t < 40; ++t) {
          asio::co_spawn(
              ex,
              [&, t]() -> asio::awaitable<void> {
                for (int i = 0; i < 10; ++i) {
                  auto r = co_await pool->query_one("SELECT $1::int4 + $2 AS n", t, i);
                  if (r && r->get<std::int32_t>("n") == t + i) ++ok;
                  note_peak(most, pool->status().size);
                }
                ++done;
              },
              asio::detached);
        }
        EXPECT_TRUE(co_await eventually([&]() -> asio::awaitable<bool> { co_return done == 40; }));
        EXPECT_EQ(ok, 400);
        EXPECT_LE(most, 4u);
      },
      8);
}

TEST_F(PoolTest, ServerErrorsExposeTheirSqlstateAndConstraint) {
  db_->exec("CREATE TABLE IF NOT EXISTS names (name text CONSTRAINT names_unique UNIQUE)");
  run_async([]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(url(), small(2)));
    EXPECT_TRUE(co_await pool->execute("INSERT INTO names VALUES ($1)", "taken"));
    auto again = co_await pool->execute("INSERT INTO names VALUES ($1)", "taken");
    EXPECT_FALSE(again);
    if (again) co_return;
    EXPECT_TRUE(again.error().unique_violation());
    EXPECT_EQ(again.error().constraint, "names_unique");
    EXPECT_EQ(again.error().api().status, 409);
    EXPECT_EQ(again.error().api().body.code, "ALREADY_EXISTS");

    auto syntax = co_await pool->query("SELEC 1");
    EXPECT_FALSE(syntax);
    if (!syntax) {
      EXPECT_EQ(syntax.error().sqlstate, "42601");
      EXPECT_EQ(syntax.error().sqlstate_or_none(), "42601");
      EXPECT_EQ(syntax.error().api().status, 500);
    }
    // The converted error crosses into Result<T> through BV_CO_TRY unchanged in meaning.
    auto into_api = [&]() -> asio::awaitable<Result<std::uint64_t>> {
      BV_CO_TRY(auto n, co_await pool->execute("INSERT INTO names VALUES ($1)", "taken"));
      co_return n;
    };
    auto converted = co_await into_api();
    EXPECT_FALSE(converted);
    if (!converted) {
      EXPECT_EQ(converted.error().status, 409);
    }

    EXPECT_EQ(*(co_await pool->execute("UPDATE names SET name = name")), 1u);
  });
}

TEST_F(PoolTest, ConnectFailuresAreTheClientsOrTheServers) {
  run_async([]() -> asio::awaitable<void> {
    auto bad_url = co_await connect("postgres://127.0.0.1/x?no_such_option=1");
    EXPECT_FALSE(bad_url);
    if (!bad_url) {
      EXPECT_NE(bad_url.error().message.find("no_such_option"), std::string::npos);
    }

    // A malformed password is not echoed in the configuration error.
    auto bad_secret = co_await connect("postgres://u:se%zzcret@127.0.0.1/x");
    EXPECT_FALSE(bad_secret);
    if (!bad_secret) {
      EXPECT_EQ(bad_secret.error().message, "invalid percent-encoded token: \"***\"");
    }

    auto unknown_db = co_await connect(with_database(url(), "no_such_database"));
    EXPECT_FALSE(unknown_db);
    if (!unknown_db) {
      EXPECT_EQ(unknown_db.error().sqlstate, "3D000");
      EXPECT_NE(unknown_db.error().message.find("no_such_database"), std::string::npos);
      EXPECT_EQ(unknown_db.error().message.find("LOCATION"), std::string::npos);
    }

    PoolOptions quick;
    quick.acquire_timeout = 300ms;
    auto refused = co_await connect(with_port(url(), closed_port()), quick);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().message, pool_timed_out);
    }

    // A host name is resolved on the event loop, not by libpq.
    auto by_name = co_await connect(with_host(url(), "localhost"));
    EXPECT_TRUE(by_name) << (by_name ? "" : by_name.error().message);
  });
}

TEST_F(PoolTest, AFailingConnectionHookIsRetriedAndLoggedUnderTheClientsTarget) {
  ASSERT_TRUE(log::set_filter("brevant_vops=info,db_pool=info"));
  log::Capture capture;
  run_async([]() -> asio::awaitable<void> {
    PoolOptions options;
    options.acquire_timeout = 300ms;
    options.after_connect = "SET no_such_setting = 1";
    auto pool = co_await connect(url(), options);
    EXPECT_FALSE(pool);
    if (!pool) {
      EXPECT_EQ(pool.error().message, pool_timed_out);
    }
  });
  EXPECT_FALSE(capture.find("db_pool::connect", "error returned from after_connect").empty());

  run_async([]() -> asio::awaitable<void> {
    auto options = small(1);
    options.slow_acquire_threshold = 0ms;
    auto pool = co_await connect(url(), options);
    EXPECT_TRUE(pool);
  });
  auto slow = capture.find("db_pool::acquire",
                           "acquired connection, but time to acquire exceeded slow threshold");
  EXPECT_FALSE(slow.empty());
  if (!slow.empty()) {
    EXPECT_EQ(slow.front().level, log::Level::warn);
  }
  log::set_filter("brevant_vops=info");
}

TEST_F(PoolTest, AStandaloneConnectionTakesItsOwnLoginSettings) {
  run_async([]() -> asio::awaitable<void> {
    ConnectOptions options(url());
    options.params = {{"application_name", "vop side door"}};
    options.settings = {{"search_path", "pg_catalog"}, {"statement_timeout", "1234"}};
    CO_ASSERT_OK(conn, co_await open(options));
    EXPECT_EQ(text(co_await conn->query_one("SELECT current_setting('statement_timeout') AS v")),
              "1234ms");
    EXPECT_EQ(text(co_await conn->query_one("SELECT current_setting('search_path') AS v")),
              "pg_catalog");
    EXPECT_EQ(text(co_await conn->query_one("SELECT current_setting('application_name') AS v")),
              "vop side door");
    // Values read the same way whatever the server's defaults.
    EXPECT_EQ(text(co_await conn->query_one(
                  "SELECT current_setting('TimeZone') || '|' || current_setting('DateStyle') || "
                  "'|' || current_setting('bytea_output') || '|' || "
                  "current_setting('client_encoding') AS v")),
              "UTC|ISO, MDY|hex|UTF8");
    // No connection hook outside the pool.
    EXPECT_EQ(text(co_await conn->query_one(
                  "SELECT current_setting('app.service_role', true) AS v")),
              "<null>");

    CO_ASSERT_OK(described, co_await conn->prepare("SELECT $1::int4 + 1 AS n, $2 || 'y' AS t"));
    EXPECT_EQ(described->params, (std::vector<unsigned>{oid::int4, oid::text}));
    EXPECT_EQ(described->columns.size(), 2u);
    EXPECT_EQ(described->columns[0].name, "n");
    EXPECT_EQ(described->columns[1].type, oid::text);
    Params params{Param(41), Param("x")};
    CO_ASSERT_OK(rows, co_await conn->execute_prepared(std::move(params)));
    EXPECT_EQ((*rows)[0].get<std::int32_t>("n"), 42);
    EXPECT_EQ((*rows)[0].get<std::string>("t"), "xy");
  });
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::db
