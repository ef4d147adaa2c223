#pragma once
// The vop store against a fresh, migrated database: vops made through the control-plane store
// (so they have a published version), a test key, and blocking helpers that run set-up SQL as
// a vop's own login.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "db/store_fixture.h"
#include "secrets/key.h"
#include "store/query.h"
#include "store/vop_store.h"

namespace brevant_vops::testing::vop_db {

inline std::shared_ptr<const secrets::SecretKey> test_key() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(7 * i + 5);
  return std::make_shared<const secrets::SecretKey>(bytes);
}

struct VopIds {
  model::Uuid org_id;
  model::Uuid vop_id;
};

class VopDbTest : public store::StoreTest {
 protected:
  std::shared_ptr<const brevant_vops::store::VopStore> make_vops(
      std::shared_ptr<const secrets::SecretKey> with_key,
      std::optional<std::string> database_url) {
    auto made = brevant_vops::store::VopStore::create(pool(), std::move(with_key),
                                                      std::move(database_url), std::nullopt,
                                                      std::nullopt);
    if (!made) throw std::runtime_error("the vop store refused its settings");
    return *made;
  }

  // A live vop with a published version, of a fresh organisation.
  VopIds live_vop() {
    auto created = create(new_owner());
    return VopIds{created.vop.org_id, created.vop.id};
  }

  Result<brevant_vops::store::Database> database(const VopIds& ids) {
    return run(vops->database(ids.org_id, ids.vop_id));
  }

  // The vop's login URL, provisioning its database first.
  std::string vop_url(const VopIds& ids) {
    auto found = database(ids);
    if (!found) throw std::runtime_error("no database: " + found.error().debug());
    return schema::with_login(url(), found->role_name, found->password);
  }

  // Runs set-up SQL (several statements allowed) as the vop's own login.
  void vop_exec(const VopIds& ids, const std::string& sql) {
    schema::Session session(vop_url(ids));
    session.exec(sql);
  }

  Result<brevant_vops::store::QueryResult> query(const VopIds& ids, std::string sql,
                                                 nlohmann::json params = nlohmann::json::array()) {
    brevant_vops::store::Query q;
    q.sql = std::move(sql);
    for (auto& p : params) q.params.push_back(p);
    return run(vops->query(ids.org_id, ids.vop_id, std::move(q)));
  }

 public:
  std::shared_ptr<const secrets::SecretKey> key = test_key();
  std::shared_ptr<const brevant_vops::store::VopStore> vops = make_vops(key, url());
};

}  // namespace brevant_vops::testing::vop_db
