#pragma once
// A test suite's own migrated database, two io threads and a pool on them: made before the
// suite's first test and dropped after its last.
#include <gtest/gtest.h>

#include "db/pool.h"
#include "db/schema_fixture.h"
#include "support/async.h"
#include "support/database.h"

namespace brevant_vops::testing {

class PoolSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new TempDatabase();
    schema::migrate(db_->url());
    io_ = new IoThreads(2);
    pool_ = new db::Pool(io_->run(db::connect(db_->url())).value());
  }
  static void TearDownTestSuite() {
    delete pool_;
    pool_ = nullptr;
    delete io_;
    io_ = nullptr;
    delete db_;
    db_ = nullptr;
  }

  inline static TempDatabase* db_ = nullptr;
  inline static IoThreads* io_ = nullptr;
  inline static db::Pool* pool_ = nullptr;
};

}  // namespace brevant_vops::testing
