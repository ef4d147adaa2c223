// The secret transaction's steps: the organisation's secret lock serialises one organisation's
// writes (and only its own), a refresh mark counts nothing, a failed change leaves no recovery
// copy or mark behind; and many writes across the vops of one organisation at once finish
// without deadlock or pool time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "secret_fixture.h"
#include "secrets/transaction.h"

namespace brevant_vops::secrets {
namespace {
namespace BV_FILE_SCOPE {

using testing::secrets_fixture::SecretsTest;

class SecretTransactionTest : public SecretsTest {};

// Holds the organisation's secret lock, with a recovery copy and a mark written, until `release`
// is set; then rolls back.
boost::asio::awaitable<Result<void>> hold_then_roll_back(const db::Store& store, model::Vop vop,
                                                         std::atomic<bool>* held,
                                                         std::atomic<bool>* release) {
  BV_CO_TRY(db::OrgTx tx, co_await org_tx(store, vop.org_id));
  BV_CO_TRY_VOID(co_await lock_vop(*tx, vop.org_id, vop.id));
  std::optional<db::Bytes> old = db::Bytes(40, 7);
  BV_CO_TRY_VOID(co_await archive(*tx, scope_vop, "GONE", vop.org_id, vop.id, old, 30));
  BV_CO_TRY_VOID(co_await pending(*tx, vop.org_id, vop.id));
  BV_CO_TRY_VOID(co_await pending(*tx, vop.org_id, vop.id));
  held->store(true);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!release->load()) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  BV_CO_TRY_VOID(co_await tx.rollback());
  co_return ok();
}

TEST_F(SecretTransactionTest, OneOrganisationsWritesWaitForItsLockAndFailuresLeaveNothing) {
  auto owner = new_owner();
  auto vop = new_vop(owner);
  auto sibling = new_vop(owner);
  auto stranger = new_owner();
  auto foreign = new_vop(stranger);

  std::atomic<bool> held{false}, release{false};
  auto holder = std::async(std::launch::async, [&] {
    return run(hold_then_roll_back(store, vop, &held, &release));
  });
  while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  // Inside the open transaction the mark is one row; nobody outside sees it yet.
  EXPECT_FALSE(mark(vop));
  // Another organisation does not wait.
  EXPECT_TRUE(set(foreign, "FREE", "x"));
  // A write to another vop of the same organisation waits for the lock.
  auto waiting = std::async(std::launch::async, [&] { return set(sibling, "WAITS", "x"); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.store(true);
  EXPECT_TRUE(holder.get());
  EXPECT_TRUE(waiting.get());

  EXPECT_EQ(recovery_rows(vop.id), 0);
  EXPECT_FALSE(mark(vop));
  EXPECT_EQ(mark(sibling), "f");
}

TEST_F(SecretTransactionTest, LockVopFindsOnlyLiveVopsOfTheOrganisation) {
  auto owner = new_owner();
  auto vop = new_vop(owner);
  auto gone = new_vop(owner);
  service()->exec("UPDATE vops SET deleted_at=now(), recover_until=now()+interval '1 day' WHERE id='" +
                  gone.id.str() + "'");
  struct Case {
    model::Uuid org;
    model::Uuid id;
    bool found;
  };
  for (const Case& c : {Case{owner.org_id, vop.id, true}, Case{owner.org_id, gone.id, false},
                        Case{model::Uuid::v4(), vop.id, false},
                        Case{owner.org_id, model::Uuid::v4(), false}}) {
    auto locked = run([&]() -> boost::asio::awaitable<Result<model::Vop>> {
      BV_CO_TRY(db::OrgTx tx, co_await org_tx(store, c.org));
      co_return co_await lock_vop(*tx, c.org, c.id);
    }());
    EXPECT_EQ(locked.has_value(), c.found) << c.id.str();
    if (!locked) {
      EXPECT_EQ(locked.error(), ApiError::missing());
    }
  }
}

TEST_F(SecretTransactionTest, TwentyParallelWritesAcrossFiveVopsFinish) {
  auto owner = new_owner();
  std::vector<model::Vop> vops;
  for (int i = 0; i < 5; ++i) vops.push_back(new_vop(owner));
  auto group = new_group(owner);
  for (const auto& vop : vops) ASSERT_TRUE(attach(vop, group));
  // A supervisor that takes a moment, so refreshes hold their row locks while writes queue.
  runtime->delay_deploys(std::chrono::milliseconds(5));

  std::vector<std::future<Result<void>>> writes;
  for (int i = 0; i < 20; ++i) {
    writes.push_back(std::async(std::launch::async, [&, i]() -> Result<void> {
      const auto& vop = vops[i % 5];
      const std::string name = "KEY_" + std::to_string(i);
      switch (i % 4) {
        case 0:
          return set_group(owner, group, "GROUP_" + std::to_string(i), "g");
        case 1:
          return attach(vop, group);
        default:
          return set(vop, name, "v" + std::to_string(i));
      }
    }));
  }
  for (auto& write : writes) {
    auto done = write.get();
    EXPECT_TRUE(done) << (done ? "" : done.error().debug());
  }
  EXPECT_EQ(count("SELECT count(*) FROM vop_secrets WHERE org_id='" + owner.org_id.str() + "'"),
            10);
  EXPECT_EQ(count("SELECT count(*) FROM vop_secret_refresh WHERE org_id='" + owner.org_id.str() +
                  "' AND pending"),
            0);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::secrets
