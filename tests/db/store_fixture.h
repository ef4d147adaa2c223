#pragma once
// The store against a fresh, migrated database: a pool on its own io threads, a fake runtime
// and a fake hosting client per test, and blocking checks through a session that declared the
// service role (as every pooled connection does, so row-level security shows every row).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/pool.h"
#include "db/schema_fixture.h"
#include "db/store.h"
#include "support/async.h"
#include "support/database.h"
#include "support/fakes.h"

namespace brevant_vops::testing::store {

using schema::Session;

inline model::Author member(std::string client = "test-client") {
  return model::Author{model::AuthorKind::member, model::Uuid::v4(), std::move(client),
                       std::nullopt};
}

inline model::Author colleague(std::string label) {
  return model::Author{model::AuthorKind::colleague, model::Uuid::v4(), "comms", std::move(label)};
}

inline model::CreateVop body(std::string name, std::vector<model::FileInput> files = {},
                             std::string main_file = "main.ts") {
  if (files.empty()) files = {{"main.ts", "export default () => 'hi'"}};
  return model::CreateVop{std::move(name), std::move(main_file), std::move(files), std::nullopt};
}

inline std::string label(const std::string& prefix) { return schema::new_label(prefix); }

// A failure's status, code and message in one comparable line.
inline std::string brief(const ApiError& e) {
  return std::to_string(e.status) + " " + e.body.code + " " + e.body.message;
}

class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new TempDatabase();
    schema::migrate(db_->url());
    io_ = new IoThreads(4);
    db::PoolOptions options;
    options.max_connections = 12;
    pool_ = new db::Pool(io_->run(db::connect(db_->url(), options)).value());
  }
  static void TearDownTestSuite() {
    delete pool_;
    pool_ = nullptr;
    delete io_;
    io_ = nullptr;
    delete db_;
    db_ = nullptr;
  }

  template <class T>
  static T run(boost::asio::awaitable<T> work) {
    return io_->run(std::move(work));
  }

  static db::Pool pool() { return *pool_; }
  static std::string url() { return db_->url(); }
  // One session for the test's set-up and checks, opened on first use. Not for use from two
  // threads at once.
  Session* service() {
    if (!checks_) {
      checks_ = std::make_unique<Session>(url());
      checks_->exec("SET app.service_role = 'service'");
    }
    return checks_.get();
  }
  std::optional<std::string> scalar(const std::string& sql) { return service()->scalar(sql); }
  long count(const std::string& sql) { return service()->count(sql); }
  std::vector<std::optional<std::string>> column(const std::string& sql) {
    return service()->column(sql);
  }

  db::Store make_store(db::StoreOptions options = {}) {
    options.pool_connections = 12;
    return db::Store(pool(), runtime, hosting, 30, options);
  }

  db::Owner new_owner() { return db::Owner{label("org"), model::Uuid::v4(), model::Uuid::v4()}; }

  // A vop made through the store; fails the test when creation is refused.
  db::Created create(const db::Owner& owner, std::string name = {},
                     std::vector<model::FileInput> files = {}, std::string main_file = "main.ts") {
    if (name.empty()) name = label("vop");
    auto created = run(store.create(owner, author, body(name, std::move(files), main_file)));
    if (!created) {
      ADD_FAILURE() << "creation refused: " << created.error().debug();
      throw std::runtime_error("creation refused");
    }
    return std::move(*created);
  }

  std::vector<std::string> history_kinds(const model::Uuid& vop_id) {
    std::vector<std::string> out;
    for (auto& k : column("SELECT kind FROM history_events WHERE vop_id = '" + vop_id.str() +
                          "' ORDER BY sequence"))
      out.push_back(k.value_or(""));
    return out;
  }

  // Public, so case tables of scripts can reach them through the fixture.
 public:
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::shared_ptr<FakeHosting> hosting = std::make_shared<FakeHosting>();
  db::Store store = make_store();
  model::Author author = member();

 protected:
  std::unique_ptr<Session> checks_;

  inline static TempDatabase* db_ = nullptr;
  inline static IoThreads* io_ = nullptr;
  inline static db::Pool* pool_ = nullptr;
};

}  // namespace brevant_vops::testing::store
