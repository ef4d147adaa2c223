// Refusal notices against the real database: one receipt per vop, code and clock hour however
// many refusals arrive at once, codes kept apart, the receipt's times from the arrival second,
// and the hour moving forward.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "db/store_fixture.h"
#include "endpoints/refusal_notice.h"
#include "endpoints/signature.h"
#include "log/log.h"

namespace brevant_vops::endpoints {
namespace {
namespace BV_FILE_SCOPE {

using testing::store::StoreTest;

class RefusalNoticeTest : public StoreTest {
 protected:
  std::string receipts(const model::Uuid& vop_id, const std::string& what = "count(*)") {
    return scalar("SELECT " + what + " FROM trigger_runs WHERE vop_id = '" + vop_id.str() +
                  "' AND status = 'missed'")
        .value_or("");
  }
  db::DbResult<bool> write(const model::Vop& vop, std::string code, model::Time at) {
    return run(write_notice(pool(), vop.org_id, vop.id, at, at + std::chrono::hours(72), code));
  }
};

TEST_F(RefusalNoticeTest, ConcurrentRefusalsInOneHourLeaveOneReceiptPerCode) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto vop = create(new_owner()).vop;
  const model::Time at = model::Time(std::chrono::seconds(1'700'000'123));
  log::Capture capture;
  log::set_filter("brevant_vops=debug");
  const std::string stale_code = "ENDPOINT_TIMESTAMP_STALE";
  auto claims = run([&]() -> boost::asio::awaitable<std::vector<bool>> {
    auto one = [&]() { return write_notice(pool(), vop.org_id, vop.id, at, at, stale_code); };
    auto [a, b, c] = co_await (one() && one() && one());
    co_return std::vector<bool>{a.value(), b.value(), c.value()};
  }());
  log::set_filter("brevant_vops=info");
  EXPECT_EQ(std::count(claims.begin(), claims.end(), true), 1);
  EXPECT_EQ(capture
                .find("brevant_vops::endpoints",
                      "A refusal at a vop's endpoint was not listed: one is recorded per clock "
                      "hour and this hour already has one.")
                .size(),
            2u);
  EXPECT_EQ(write(vop, "ENDPOINT_CREDENTIAL_REQUIRED", at), true);
  EXPECT_EQ(receipts(vop.id), "2");

  const std::string stale_row =
      "SELECT reason::text FROM trigger_runs WHERE vop_id = '" + vop.id.str() +
      "' AND reason->>'code' = 'ENDPOINT_TIMESTAMP_STALE'";
  EXPECT_EQ(nlohmann::json::parse(scalar(stale_row).value()), notice_reason(stale_code));
  EXPECT_EQ(notice_reason(stale_code)["message"],
            "Something tried to reach this vop's endpoint with a signature that was too old or "
            "too far ahead of our clock.");
  EXPECT_EQ(notice_reason("PG_DOWN")["message"],
            "Something tried to reach this vop's endpoint with a credential it did not accept.");

  // Every time of the receipt is the arrival second; it belongs to no trigger and no file.
  EXPECT_EQ(receipts(vop.id,
                     "count(*) FILTER (WHERE due_at = to_timestamp(1700000123) AND created_at = "
                     "due_at AND finished_at = due_at AND lease_until = due_at AND trigger_id IS "
                     "NULL AND file_path IS NULL AND kind = 'request' AND source = 'request')"),
            "2");
}

TEST_F(RefusalNoticeTest, ANewClockHourClaimsTheNoticeAgain) {
  const auto vop = create(new_owner()).vop;
  const model::Time at = model::Time(std::chrono::seconds(1'700'000'000));
  ASSERT_EQ(write(vop, "ENDPOINT_CREDENTIAL_REQUIRED", at), true);
  ASSERT_EQ(write(vop, "ENDPOINT_CREDENTIAL_REQUIRED", at), false);
  // Stands in for the database clock having moved on to another hour.
  service()->exec("UPDATE endpoint_refusal_notice SET hour = hour - interval '1 hour' WHERE "
                  "vop_id = '" + vop.id.str() + "'");
  EXPECT_EQ(write(vop, "ENDPOINT_CREDENTIAL_REQUIRED", at), true);
  EXPECT_EQ(receipts(vop.id), "2");
  EXPECT_EQ(scalar("SELECT hour = date_trunc('hour', now()) FROM endpoint_refusal_notice WHERE "
                   "vop_id = '" + vop.id.str() + "'"),
            "t");
}

TEST_F(RefusalNoticeTest, RecordingReturnsAtOnceAndWritesInTheBackground) {
  const auto vop = create(new_owner()).vop;
  triggers::Config config;
  config.retention_days = 5;
  run([&]() -> boost::asio::awaitable<void> {
    co_await record_refusal(pool(), config, vop.org_id, vop.id, stale(0, 1000), 1'700'000'000);
  }());
  // The write is on its own; wait for it rather than for any fixed time.
  for (int i = 0; i < 500 && receipts(vop.id) != "1"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(receipts(vop.id), "1");
  EXPECT_EQ(receipts(vop.id, "bool_and(expires_at = due_at + interval '5 days')"), "t");
}

TEST_F(RefusalNoticeTest, AFailedWriteIsLoggedWithItsSqlstate) {
  log::Capture capture;
  const model::Time at = model::Time(std::chrono::seconds(1'700'000'000));
  // No such vop: the notice row's reference to the vop fails.
  auto out = run(write_notice(pool(), model::Uuid::v4(), model::Uuid::v4(), at, at,
                              "ENDPOINT_CREDENTIAL_REQUIRED"));
  ASSERT_FALSE(out);
  auto events = capture.find("brevant_vops::endpoints",
                             "A refusal at a vop's endpoint could not be recorded; the request "
                             "itself was refused normally. No request data logged.");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("kind"), "endpoint_refusal_record");
  EXPECT_EQ(*events[0].field("sqlstate"), "23503");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::endpoints
