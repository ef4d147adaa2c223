#pragma once
// The secret store against a fresh, migrated database, beside the control-plane Store of the
// store fixture (fake runtime and hosting per test), with a test key, and helpers that read
// what the secret tables hold.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/store_fixture.h"
#include "secrets/key.h"
#include "secrets/secret_store.h"

namespace brevant_vops::testing::secrets_fixture {

inline constexpr std::string_view test_key_hex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

inline std::shared_ptr<const secrets::SecretKey> test_key() {
  auto key = secrets::SecretKey::from_hex(test_key_hex);
  if (!key) throw std::runtime_error("the test key does not parse");
  return std::make_shared<const secrets::SecretKey>(std::move(*key));
}

class SecretsTest : public store::StoreTest {
 protected:
  // A live vop of a fresh organisation (or of `owner`).
  model::Vop new_vop(const db::Owner& owner) { return create(owner).vop; }

  secrets::SecretGroup new_group(const db::Owner& owner, std::string name = {}) {
    if (name.empty()) name = testing::store::label("group");
    auto group = run(secrets.create_group(store, owner.org_id, std::move(name), author));
    if (!group) {
      ADD_FAILURE() << "group refused: " << group.error().debug();
      throw std::runtime_error("group refused");
    }
    return *group;
  }

  Result<void> set(const model::Vop& vop, std::string name, std::string value) {
    return run(secrets.change(store, author, vop.org_id, vop.id, std::move(name),
                              std::optional<std::string>(std::move(value))));
  }
  Result<void> remove(const model::Vop& vop, std::string name) {
    return run(secrets.change(store, author, vop.org_id, vop.id, std::move(name), std::nullopt));
  }
  Result<void> attach(const model::Vop& vop, const secrets::SecretGroup& group, bool on = true) {
    return run(secrets.attach(store, author, vop.org_id, vop.id, group.id, on));
  }
  Result<void> set_group(const db::Owner& owner, const secrets::SecretGroup& group,
                         std::string name, std::optional<std::string> value) {
    return run(secrets.change_group(store, owner.org_id, group.id, std::move(name),
                                    std::move(value), author));
  }
  Result<void> refresh(const model::Vop& vop) {
    return run(secrets.refresh(store, vop.org_id, vop.id));
  }

  // The vop's refresh mark: "t", "f", or nothing without a row.
  std::optional<std::string> mark(const model::Vop& vop) {
    return scalar("SELECT pending FROM vop_secret_refresh WHERE vop_id='" + vop.id.str() + "'");
  }
  long recovery_rows(const model::Uuid& scope_id) {
    return count("SELECT count(*) FROM secret_recovery WHERE scope_id='" + scope_id.str() + "'");
  }
  // A vop's own secret as the service itself would open it.
  std::optional<std::string> opened(const model::Vop& vop, const std::string& name) {
    auto hex = scalar("SELECT encode(encrypted_value,'hex') FROM vop_secrets WHERE vop_id='" +
                      vop.id.str() + "' AND name='" + name + "'");
    if (!hex) return std::nullopt;
    return open_hex(*hex, secrets::associated_data(vop.org_id, secrets::scope_vop, vop.id, name));
  }
  std::optional<std::string> open_hex(const std::string& hex, const std::string& ad) {
    db::Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    auto plain = key->open(ad, bytes);
    if (!plain) return std::nullopt;
    return *plain;
  }

 public:
  std::shared_ptr<const secrets::SecretKey> key = test_key();
  secrets::SecretStore secrets{pool(), key};
};

}  // namespace brevant_vops::testing::secrets_fixture
