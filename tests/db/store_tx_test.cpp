// Organisation transactions, the vop row lock, the history writers, admission, and the bound on
// open store transactions that keeps the pool from starving.
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "db/history.h"
#include "db/store_fixture.h"

namespace brevant_vops::testing::store {
namespace {
namespace BV_FILE_SCOPE {

using Tx = db::OrgTx;

// Adds nothing to StoreTest. Each test drives store.tx and the history writers directly.
class StoreTxTest : public StoreTest {};

TEST_F(StoreTxTest, TheTransactionNamesItsOrganisationUntilItEnds) {
  auto org = model::Uuid::v4();
  auto seen = run([&]() -> boost::asio::awaitable<Result<std::string>> {
    // Opening the transaction sets app.current_org_id, which the query below reads back.
    BV_CO_TRY(auto tx, co_await store.tx(org));
    BV_CO_TRY(auto row, co_await tx->query_one("SELECT current_setting('app.current_org_id')"));
    BV_CO_TRY(auto value, row.try_get<std::string>(0));
    BV_CO_TRY_VOID(co_await tx.commit());
    co_return value;
  }());
  EXPECT_EQ(seen.value(), org.str());
  // The setting was local to the transaction: no later user of a pooled connection sees it.
  auto after = run([]() -> boost::asio::awaitable<Result<std::string>> {
    auto p = pool();
    // With missing_ok true, Postgres gives NULL for a setting never seen and an empty string after
    // a local set has ended. coalesce folds both into "".
    BV_CO_TRY(auto row, co_await p.query_one(
                            "SELECT coalesce(current_setting('app.current_org_id', true), '')"));
    co_return row.try_get<std::string>(0).value();
  }());
  EXPECT_EQ(after.value(), "");
}

TEST_F(StoreTxTest, LockVopFindsDeletedVopsOnlyWhenAsked) {
  auto owner = new_owner();
  auto c = create(owner);
  auto foreign = create(new_owner());
  service()->exec(
      "UPDATE vops SET deleted_at = now(), recover_until = now() + interval '1 day' "
      "WHERE id = '" +
      c.vop.id.str() + "'");
  // Each call opens its own transaction for the owner's organisation and locks one vop in it.
  auto lock = [&](model::Uuid vop, bool with_deleted) {
    return run([&]() -> boost::asio::awaitable<Result<model::Vop>> {
      BV_CO_TRY(auto tx, co_await store.tx(owner.org_id));
      co_return co_await db::lock_vop(tx, owner.org_id, vop, with_deleted);
    }());
  };
  EXPECT_EQ(lock(c.vop.id, false).error(), ApiError::missing());
  EXPECT_EQ(lock(c.vop.id, true).value().id, c.vop.id);
  EXPECT_EQ(lock(foreign.vop.id, false).error(), ApiError::missing());
  // A vop of another organisation stays hidden even when deleted vops are allowed.
  EXPECT_EQ(lock(foreign.vop.id, true).error(), ApiError::missing());
}

TEST_F(StoreTxTest, ASecondChangeWaitsForTheRowLockAndSeesTheFirstOnesCommit) {
  auto owner = new_owner();
  auto c = create(owner);
  // Moves the transaction out of the coroutine so it stays open, holding its lock, across later
  // run calls.
  auto opened = run([&]() -> boost::asio::awaitable<std::optional<Tx>> {
    auto tx = co_await store.tx(owner.org_id);
    if (!tx) co_return std::nullopt;
    co_return std::move(*tx);
  }());
  ASSERT_TRUE(opened);
  auto& first = *opened;
  ASSERT_TRUE(run(db::lock_vop(first, owner.org_id, c.vop.id, false)));
  ASSERT_TRUE(
      run(first->execute("UPDATE vops SET main_file = 'moved.ts' WHERE id = $1", c.vop.id)));

  auto lock_again = [&]() -> boost::asio::awaitable<Result<model::Vop>> {
    BV_CO_TRY(auto tx, co_await store.tx(owner.org_id));
    co_return co_await db::lock_vop(tx, owner.org_id, c.vop.id, false);
  };
  auto second = boost::asio::co_spawn(io_->io(), lock_again(), boost::asio::use_future);
  // Wait until the second transaction is queued on the row lock.
  while (count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
               "wait_event_type = 'Lock'") == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ASSERT_TRUE(run(first.commit()));
  // Once the lock is released the waiter reads the committed main file.
  EXPECT_EQ(second.get().value().main_file, "moved.ts");
}

TEST_F(StoreTxTest, EventsOfOneChangeShareItsTimeAndCommitWithIt) {
  auto owner = new_owner();
  auto c = create(owner);
  // Writes one event through each of two writers in one transaction. Only when commit is true is
  // it committed.
  auto write_two = [&](bool commit) {
    return run([&]() -> boost::asio::awaitable<Result<void>> {
      BV_CO_TRY(auto tx, co_await store.tx(owner.org_id));
      BV_CO_TRY(auto vop, co_await db::lock_vop(tx, owner.org_id, c.vop.id, false));
      nlohmann::json one = {{"n", 1}};
      BV_CO_TRY_VOID(co_await db::event(tx, vop, author, "test.one", std::move(one)));
      nlohmann::json two = {{"n", 2}};
      BV_CO_TRY_VOID(co_await secrets::vop_event(tx, owner.org_id, c.vop.id, author, "test.two",
                                                 std::move(two)));
      if (commit) BV_CO_TRY_VOID(co_await tx.commit());
      co_return ok();
    }());
  };
  const auto updated_before =
      scalar("SELECT updated_at::text FROM vops WHERE id = '" + c.vop.id.str() + "'");
  // Without a commit neither event is kept and the vop's updated_at does not move.
  ASSERT_TRUE(write_two(false));
  EXPECT_EQ(count("SELECT count(*) FROM history_events WHERE kind LIKE 'test.%'"), 0);
  EXPECT_EQ(scalar("SELECT updated_at::text FROM vops WHERE id = '" + c.vop.id.str() + "'"),
            updated_before);

  ASSERT_TRUE(write_two(true));
  // Each event's created_at is compared with the vop's updated_at. "true" means both share the
  // change's single time.
  auto rows =
      column("SELECT concat_ws(' ', kind, (created_at = (SELECT updated_at FROM vops WHERE id = '" +
             c.vop.id.str() + "'))::text, details->>'n') FROM history_events WHERE vop_id = '" +
             c.vop.id.str() + "' AND kind LIKE 'test.%' ORDER BY sequence");
  EXPECT_EQ(rows, (std::vector<std::optional<std::string>>{"test.one true 1", "test.two true 2"}));
}

TEST_F(StoreTxTest, VopEventRefusesAnInvalidAuthorBeforeWriting) {
  auto owner = new_owner();
  auto c = create(owner);
  auto nil = author;
  nil.id = model::Uuid{};
  auto got = run([&]() -> boost::asio::awaitable<Result<void>> {
    BV_CO_TRY(auto tx, co_await store.tx(owner.org_id));
    nlohmann::json details = nlohmann::json::object();
    // Fails before any insert, so commit is never reached.
    BV_CO_TRY_VOID(co_await secrets::vop_event(tx, owner.org_id, c.vop.id, nil, "test.nil",
                                               std::move(details)));
    BV_CO_TRY_VOID(co_await tx.commit());
    co_return ok();
  }());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().body.message,
            "A nonempty author ID and client of 1–128 bytes are required.");
  EXPECT_EQ(count("SELECT count(*) FROM history_events WHERE kind = 'test.nil'"), 0);
}

TEST_F(StoreTxTest, AdmissionLocksAndCountsOnlyWithLimits) {
  auto owner = new_owner();
  create(owner);
  // The advisory locks the admitting transaction holds, seen from another session while it is
  // still open.
  auto admitted_with = [&](std::optional<limits::RuntimeLimits> limits) {
    // The runtime's limits decide whether admission locks and counts at all.
    runtime->set_limits(limits);
    return run([&]() -> boost::asio::awaitable<Result<long>> {
      BV_CO_TRY(auto tx, co_await store.tx(owner.org_id));
      BV_CO_TRY_VOID(co_await store.admit_vop(tx, owner.org_id));
      // Counted from another session while the admitting transaction is still open. The objid
      // column holds the low 32 bits of a bigint advisory key, hence the mask.
      co_return count(
          "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = "
          "(hashtextextended('" +
          owner.org_id.str() + "', 1) & 4294967295)::oid");
    }());
  };
  EXPECT_EQ(admitted_with(std::nullopt).value(), 0) << "no limits: no lock, no count";
  // One vop already exists, so valid_limits(2) admits with one lock held and valid_limits(1) is
  // refused.
  EXPECT_EQ(admitted_with(valid_limits(2)).value(), 1);
  auto refused = admitted_with(valid_limits(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().body.code, "VOPS_PER_ORG_LIMIT");
}

TEST_F(StoreTxTest, AChangeThatGetsNoPermitInTimeFailsAsAPoolTimeOutWould) {
  db::StoreOptions options;
  options.pool_connections = 2;  // one open store transaction at a time
  options.permit_wait = std::chrono::milliseconds(50);
  db::Store one_at_a_time(pool(), runtime, hosting, 30, options);
  auto org = model::Uuid::v4();
  auto got = run([&]() -> boost::asio::awaitable<std::pair<bool, std::optional<ApiError>>> {
    // held keeps the only permit, so the second tx waits the 50 ms permit_wait and fails.
    auto held = co_await one_at_a_time.tx(org);
    auto second = co_await one_at_a_time.tx(org);
    co_return std::pair{held.has_value(),
                        second ? std::nullopt : std::optional<ApiError>(second.error())};
  }());
  EXPECT_TRUE(got.first);
  // A permit timeout is reported as a plain internal error.
  EXPECT_EQ(got.second, ApiError::internal());
  // Once the first is gone its permit serves the next one.
  EXPECT_TRUE(run([&]() -> boost::asio::awaitable<bool> {
    // held was released when the previous coroutine ended, freeing its permit.
    co_return (co_await one_at_a_time.tx(org)).has_value();
  }()));
}

// With the pool's connections all held by open transactions whose deploy needs one more
// connection (a runtime reading the organisation's supervisor address), every save would wait
// for a connection no one gives back. The store keeps its open transactions below the pool's
// size, so forty concurrent saves on forty vops all complete on a pool of four.
TEST_F(StoreTxTest, ConcurrentSavesNeverStarveAPoolTheirDeploysAlsoUse) {
  db::PoolOptions small;
  small.max_connections = 4;
  // A starved pool would fail each acquire after 20 seconds instead of hanging the test.
  small.acquire_timeout = std::chrono::seconds(20);
  auto little = io_->run(db::connect(url(), small)).value();
  db::StoreOptions options;
  // The store is told the pool's true size, so it keeps its open transactions below it.
  options.pool_connections = small.max_connections;
  db::Store narrow(little, runtime, hosting, 30, options);

  auto owner = new_owner();
  std::vector<db::Created> vops;
  for (int i = 0; i < 40; ++i) vops.push_back(create(owner));

  std::atomic<int> inner_reads = 0;
  // Each deploy takes a second connection from the same pool while its save's transaction is still
  // open.
  runtime->on_deploy([little, &inner_reads](const model::Vop& vop, const model::Version& version)
                         -> boost::asio::awaitable<Result<runtime::Ready>> {
    auto p = little;
    BV_CO_TRY_VOID(co_await p.query_one("SELECT runtime_state FROM orgs WHERE id=$1", vop.org_id));
    ++inner_reads;
    co_return runtime::Ready{version.id};
  });
  std::vector<std::future<Result<model::Version>>> saves;
  for (const auto& c : vops)
    saves.push_back(boost::asio::co_spawn(
        io_->io(),
        narrow.save(owner.org_id, c.vop.id, author,
                    model::SaveFiles{c.version.id, std::nullopt, {{"main.ts", "2"}}}),
        boost::asio::use_future));
  int saved = 0;
  for (auto& s : saves) {
    auto got = s.get();
    if (got)
      ++saved;
    else
      ADD_FAILURE() << got.error().debug();
  }
  EXPECT_EQ(saved, 40);
  // Every deploy completed its inner read, so none was starved of a connection.
  EXPECT_EQ(inner_reads.load(), 40);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::store
