// The environment of a vop's processes, read from the real database: the vop's own set secrets
// and its attached groups' secrets in clear text, the store address and credential, and the
// refusals in their order.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/pool.h"
#include "db/schema_fixture.h"
#include "store/vop_store.h"
#include "support/async.h"
#include "support/database.h"
#include "support/suite_pool.h"

namespace brevant_vops::store {
namespace {
namespace BV_FILE_SCOPE {

using testing::schema::Session;

// The key is a fixed 32-byte value, with byte i set to 3i+1 (1, 4, 7, …, 94), so every store in a
// test opens what the fixture sealed.
std::shared_ptr<const secrets::SecretKey> test_key() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(3 * i + 1);
  return std::make_shared<const secrets::SecretKey>(bytes);
}

// This renders the sealed bytes as a bytea literal, two lowercase hex digits per byte after '\x.
std::string bytea(const secrets::Sealed& sealed) {
  std::string out = "'\\x";
  for (auto b : sealed) out += fmt::format("{:02x}", b);
  return out + "'";
}

// The status, code and message are joined into one string, so a whole refusal is checked in one
// comparison.
std::string brief(const ApiError& e) {
  return std::to_string(e.status) + " " + e.body.code + " " + e.body.message;
}

class VopEnvironmentRead : public testing::PoolSuite {
 protected:
  void SetUp() override {
    session_ = std::make_unique<Session>(db_->url());
    // The session acts as the service role, then creates one organisation and two vops in it.
    session_->exec("SET app.service_role = 'service'");
    session_->exec(fmt::format("INSERT INTO orgs (id, slug) VALUES ('{}', '{}')", org.str(),
                               testing::schema::new_label("org")));
    for (const auto& id : {vop, other_vop}) add_vop(id);
  }

  void add_vop(const model::Uuid& id) {
    session_->exec(fmt::format(
        "INSERT INTO vops (id, org_id, owner_member_id, name, main_file) VALUES ('{}', '{}', "
        "gen_random_uuid(), '{}', 'main.ts')",
        id.str(), org.str(), testing::schema::new_label("vop")));
  }

  void set_vop_secret(const model::Uuid& vop_id, const std::string& name,
                      const std::optional<std::string>& value) {
    // Associated data binds the sealed value to its organisation, vop scope, vop id and name.
    // nullopt stores NULL, a secret whose value is unset.
    const std::string sealed =
        value ? bytea(*key->seal(secrets::associated_data(org, secrets::scope_vop, vop_id, name),
                                 *value))
              : "NULL";
    session_->exec(fmt::format(
        "INSERT INTO vop_secrets (org_id, vop_id, name, encrypted_value, author_kind, author_id, "
        "client) VALUES ('{}', '{}', '{}', {}, 'member', gen_random_uuid(), 'test')",
        org.str(), vop_id.str(), name, sealed));
  }

  model::Uuid add_group(const std::map<std::string, std::string>& values) {
    const auto group = model::Uuid::v4();
    // The group uses its own id as its name. Each of its secrets is sealed with group-scope
    // associated data.
    session_->exec(
        fmt::format("INSERT INTO org_secret_groups (org_id, id, name) VALUES ('{}', "
                    "'{}', '{}')",
                    org.str(), group.str(), group.str()));
    for (const auto& [name, value] : values)
      session_->exec(fmt::format(
          "INSERT INTO org_group_secrets (org_id, group_id, name, encrypted_value, author_kind, "
          "author_id, client) VALUES ('{}', '{}', '{}', {}, 'member', gen_random_uuid(), 'test')",
          org.str(), group.str(), name,
          bytea(*key->seal(secrets::associated_data(org, secrets::scope_group, group, name),
                           value))));
    return group;
  }

  void attach(const model::Uuid& group, const model::Uuid& vop_id) {
    session_->exec(
        fmt::format("INSERT INTO org_secret_group_memberships (org_id, group_id, "
                    "vop_id) VALUES ('{}', '{}', '{}')",
                    org.str(), group.str(), vop_id.str()));
  }

  std::shared_ptr<const VopStore> vops(
      std::optional<std::string> public_url = "https://vops.localhost:8443/",
      std::shared_ptr<const secrets::SecretKey> k = test_key()) {
    // The public URL and the key can be overridden per test. create's result is dereferenced
    // directly.
    return *VopStore::create(*pool_, std::move(k), std::nullopt, std::move(public_url),
                             std::nullopt);
  }

  Result<runtime::Environment> read(const VopStore& store, const model::Uuid& vop_id) {
    return io_->run(store.read(org, vop_id));
  }

  std::unique_ptr<Session> session_;
  std::shared_ptr<const secrets::SecretKey> key = test_key();
  model::Uuid org = model::Uuid::v4();
  model::Uuid vop = model::Uuid::v4();
  model::Uuid other_vop = model::Uuid::v4();
};

TEST_F(VopEnvironmentRead, AVopWithoutSecretsGetsItsStoreAddressAndCredential) {
  const auto store = vops();
  // The environment has exactly two entries. The URL is the public URL plus "v1/vops/" plus the
  // vop id, and the token is the vop's capability, which verifies back to this organisation.
  auto environment = read(*store, vop);
  ASSERT_TRUE(environment) << environment.error();
  ASSERT_EQ(environment->size(), 2u);
  EXPECT_EQ(environment->at("VOP_STORE_URL"), "https://vops.localhost:8443/v1/vops/" + vop.str());
  const auto& token = environment->at("VOP_STORE_TOKEN");
  EXPECT_EQ(token, *store->capability(org, vop));
  EXPECT_EQ(store->verify_capability(token, vop), org);
}

TEST_F(VopEnvironmentRead, HoldsTheVopsSetSecretsAndEverySecretOfItsAttachedGroups) {
  set_vop_secret(vop, "API_KEY", "own value");
  // An empty value is returned, but an unset (NULL) one is left out, as the list of names below
  // shows.
  set_vop_secret(vop, "EMPTY", "");
  set_vop_secret(vop, "UNSET", std::nullopt);
  set_vop_secret(other_vop, "OTHER", "another vop's");
  const auto attached = add_group({{"SHARED_A", "group a"}, {"SHARED_B", "h\xc3\xa9"}});
  const auto unattached = add_group({{"NOT_MINE", "x"}});
  attach(attached, vop);
  attach(unattached, other_vop);

  auto environment = read(*vops(), vop);
  ASSERT_TRUE(environment) << environment.error();
  std::vector<std::string> names;
  for (const auto& [name, value] : *environment) names.push_back(name);
  // Names come back in ascending order. The other vop's secret and the unattached group are
  // absent.
  EXPECT_EQ(names, (std::vector<std::string>{"API_KEY", "EMPTY", "SHARED_A", "SHARED_B",
                                             "VOP_STORE_TOKEN", "VOP_STORE_URL"}));
  EXPECT_EQ(environment->at("API_KEY"), "own value");
  EXPECT_EQ(environment->at("EMPTY"), "");
  EXPECT_EQ(environment->at("SHARED_A"), "group a");
  EXPECT_EQ(environment->at("SHARED_B"), "h\xc3\xa9");

  // Removing the membership drops the group's secrets while keeping the vop's own.
  session_->exec(fmt::format("DELETE FROM org_secret_group_memberships WHERE group_id = '{}'",
                             attached.str()));
  auto detached = read(*vops(), vop);
  ASSERT_TRUE(detached);
  EXPECT_FALSE(detached->contains("SHARED_A"));
  EXPECT_TRUE(detached->contains("API_KEY"));
}

TEST_F(VopEnvironmentRead, ANameFromTwoSourcesIsAConflict) {
  const std::string conflict =
      "409 SECRET_NAME_CONFLICT This name already comes from the vop or an attached group. "
      "Remove the duplicate before applying this change.";
  set_vop_secret(vop, "TOKEN", "mine");
  attach(add_group({{"TOKEN", "the group's"}}), vop);
  // The same name from the vop and from a group is a conflict, and so is the same name from two
  // groups.
  auto from_vop_and_group = read(*vops(), vop);
  ASSERT_FALSE(from_vop_and_group);
  EXPECT_EQ(brief(from_vop_and_group.error()), conflict);

  attach(add_group({{"SHARED", "one"}}), other_vop);
  attach(add_group({{"SHARED", "two"}}), other_vop);
  auto from_two_groups = read(*vops(), other_vop);
  ASSERT_FALSE(from_two_groups);
  EXPECT_EQ(brief(from_two_groups.error()), conflict);
}

TEST_F(VopEnvironmentRead, RefusesWithoutAKeyOrAPublicUrlAndAnUnopenableValueFirst) {
  set_vop_secret(vop, "API_KEY", "value");
  auto keyless = read(*vops("https://vops.localhost", nullptr), vop);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(brief(keyless.error()),
            "503 SECRETS_NOT_CONFIGURED Configure the service's 32-byte VOPS_SECRET_KEY; no "
            "secret value was returned.");

  auto no_public_url = read(*vops(std::nullopt), vop);
  ASSERT_FALSE(no_public_url);
  EXPECT_EQ(brief(no_public_url.error()),
            "503 STORE_PUBLIC_URL_REQUIRED Configure the service's public HTTPS VOPS_PUBLIC_URL "
            "for handler store calls.");

  // The vop's value copied to the other vop's row names another row, so it does not open.
  session_->exec(fmt::format(
      "INSERT INTO vop_secrets (org_id, vop_id, name, encrypted_value, author_kind, author_id, "
      "client) SELECT org_id, '{}', name, encrypted_value, author_kind, author_id, client FROM "
      "vop_secrets WHERE vop_id = '{}'",
      other_vop.str(), vop.str()));
  // With or without a public URL, the copied value fails as an internal error. An unopenable value
  // is therefore refused before the missing URL is reported.
  for (const auto& public_url :
       {std::optional<std::string>(), std::optional<std::string>("https://vops.localhost")}) {
    auto copied = read(*vops(public_url), other_vop);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), ApiError::internal());
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::store
