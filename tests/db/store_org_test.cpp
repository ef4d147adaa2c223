// Recording an organisation's row when two first writes of it meet. The race needs one write to
// pass the id check before the other's row reaches the id index, and to meet that row in the
// slug index afterwards. To hold that window open deterministically, this suite builds its own
// `orgs` table whose first index evaluates a function that makes the first insert into it wait
// on an advisory lock the test holds: after the id check, before any key is written.
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "db/pool.h"
#include "db/schema_fixture.h"
#include "db/store.h"
#include "support/async.h"
#include "support/database.h"
#include "support/fakes.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

using schema::Session;

// The `orgs` table of the service with one index in front of its keys (indexes are written in
// the order they were made). `pause_seq` decides which insert waits: the first one after it
// was restarted.
constexpr const char* paused_orgs = R"sql(
CREATE SEQUENCE pause_seq;
CREATE FUNCTION pause_first(id uuid) RETURNS uuid LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF nextval('pause_seq') = 1 THEN
    PERFORM pg_advisory_xact_lock_shared(4242);
  END IF;
  RETURN id;
END $$;
CREATE TABLE orgs (id uuid NOT NULL, slug text NOT NULL);
CREATE INDEX orgs_pause ON orgs (pause_first(id));
ALTER TABLE orgs ADD PRIMARY KEY (id);
ALTER TABLE orgs ADD CONSTRAINT orgs_slug_key UNIQUE (slug);
)sql";

class StoreOrgRaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new TempDatabase();
    db_->exec(paused_orgs);
    io_ = new IoThreads(2);
    pool_ = new db::Pool(io_->run(db::connect(db_->url())).value());
  }
  static void TearDownTestSuite() {
    delete pool_;
    delete io_;
    delete db_;
  }

  // Whether a session of this database comes to wait for a lock of the kind (`advisory`,
  // `transactionid`) within a minute.
  bool someone_waits(const std::string& kind) {
    for (int i = 0; i < 12'000; ++i) {
      if (checks.count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                       "AND wait_event_type = 'Lock' AND wait_event = '" +
                       kind + "'") > 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  db::Store store{*pool_, std::make_shared<FakeRuntime>(), std::make_shared<FakeHosting>(), 30};
  Session checks{db_->url()};

  inline static TempDatabase* db_ = nullptr;
  inline static IoThreads* io_ = nullptr;
  inline static db::Pool* pool_ = nullptr;
};

TEST_F(StoreOrgRaceTest, AWriteThatMeetsTheSameRowOnItsSlugSucceeds) {
  using Write = std::function<boost::asio::awaitable<Result<void>>(const db::Store&,
                                                                   std::string, model::Uuid)>;
  struct Case {
    std::string caller;
    Write write;
  } cases[] = {
      {"vop creation",
       [](const db::Store& s, std::string slug, model::Uuid id) {
         return s.prepare_create(std::move(slug), id);
       }},
      {"secret-group creation",
       [](const db::Store& s, std::string slug, model::Uuid id) {
         return s.record_org(std::move(slug), id);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller);
    const auto id = model::Uuid::v4();
    const auto slug = schema::new_label("org");
    Session pauser(db_->url());
    pauser.exec("SELECT pg_advisory_lock(4242)");
    checks.exec("ALTER SEQUENCE pause_seq RESTART");

    auto second =
        boost::asio::co_spawn(io_->io(), c.write(store, slug, id), boost::asio::use_future);
    ASSERT_TRUE(someone_waits("advisory")) << "past the id check, no key written yet";

    Session first(db_->url());
    first.exec("BEGIN");
    first.exec("INSERT INTO orgs(id,slug) VALUES ('" + id.str() + "','" + slug +
               "') ON CONFLICT(id) DO NOTHING");
    pauser.exec("SELECT pg_advisory_unlock(4242)");
    ASSERT_TRUE(someone_waits("transactionid")) << "met the first write's row on the slug";
    first.exec("COMMIT");

    auto got = second.get();
    EXPECT_TRUE(got) << got.error().debug();
    EXPECT_EQ(checks.scalar("SELECT string_agg(slug, ',') FROM orgs WHERE id = '" + id.str() + "'"),
              slug);
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
