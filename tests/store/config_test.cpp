// The vop store's configuration as start-up reads it: every setting and refusal as a table over
// the environment, the public URL as kept, the object-store client's checks, and the connect
// options of a vop's own login.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/vop_store.h"
#include "support/environment.h"

namespace brevant_vops::store {
namespace {
namespace BV_FILE_SCOPE {

const std::vector<std::string> variables = {"VOPS_SECRET_KEY",  "VOPS_FILE_URL", "VOPS_FILE_TOKEN",
                                            "VOPS_FILE_BUCKET", "DATABASE_URL",  "VOPS_PUBLIC_URL"};

// Sets exactly the given variables of this suite for the life of the object.
class Environment : public testing::ScopedEnvironment {
 public:
  explicit Environment(const std::map<std::string, std::string>& values)
      : ScopedEnvironment(variables, values) {}
};

const std::string key_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string store_url = "http://127.0.0.1:9/store/";

std::string brief(const ApiError& e) {
  return std::to_string(e.status) + " " + e.body.code + " " + e.body.message;
}

const std::string bad_key =
    "503 SECRETS_NOT_CONFIGURED Configure the service's 32-byte VOPS_SECRET_KEY; no secret value "
    "was returned.";
const std::string together = "400 INVALID_REQUEST Set VOPS_FILE_URL and VOPS_FILE_TOKEN together.";
const std::string bad_store =
    "400 INVALID_REQUEST Configure a brevant-store HTTP URL, credential and 3–32 character "
    "bucket name.";
const std::string store_unparsed = "400 INVALID_REQUEST Invalid brevant-store service URL.";
const std::string not_origin = "400 INVALID_REQUEST VOPS_PUBLIC_URL must be an HTTPS origin.";
const std::string not_bare_origin =
    "400 INVALID_REQUEST VOPS_PUBLIC_URL must be an HTTPS origin without credentials or a path.";

struct Refusal {
  std::string label;
  std::map<std::string, std::string> env;
  std::string expected;
};

TEST(VopStoreFromEnv, RefusesBadSettingsInTheirOrder) {
  const std::vector<Refusal> cases = {
      {"key of 63 digits", {{"VOPS_SECRET_KEY", key_hex.substr(1)}}, bad_key},
      {"key of 65 digits", {{"VOPS_SECRET_KEY", key_hex + "0"}}, bad_key},
      {"key with a non-hex character", {{"VOPS_SECRET_KEY", key_hex.substr(1) + "z"}}, bad_key},
      {"empty key (set, not unset)", {{"VOPS_SECRET_KEY", ""}}, bad_key},
      {"key before the object store",
       {{"VOPS_SECRET_KEY", "x"}, {"VOPS_FILE_TOKEN", "t"}},
       bad_key},
      {"only the token", {{"VOPS_FILE_TOKEN", "t"}}, together},
      {"only the URL", {{"VOPS_FILE_URL", store_url}}, together},
      {"object store before the public URL",
       {{"VOPS_FILE_URL", store_url}, {"VOPS_PUBLIC_URL", "http://vops.localhost"}},
       together},
      {"bucket of two bytes",
       {{"VOPS_FILE_URL", store_url}, {"VOPS_FILE_TOKEN", "t"}, {"VOPS_FILE_BUCKET", "ab"}},
       bad_store},
      {"bucket of 33 bytes",
       {{"VOPS_FILE_URL", store_url},
        {"VOPS_FILE_TOKEN", "t"},
        {"VOPS_FILE_BUCKET", std::string(33, 'b')}},
       bad_store},
      {"bucket with an upper-case letter",
       {{"VOPS_FILE_URL", store_url}, {"VOPS_FILE_TOKEN", "t"}, {"VOPS_FILE_BUCKET", "Vops"}},
       bad_store},
      {"bucket ending in a hyphen",
       {{"VOPS_FILE_URL", store_url}, {"VOPS_FILE_TOKEN", "t"}, {"VOPS_FILE_BUCKET", "vops-"}},
       bad_store},
      {"empty token", {{"VOPS_FILE_URL", store_url}, {"VOPS_FILE_TOKEN", ""}}, bad_store},
      {"store URL with a bare ?",
       {{"VOPS_FILE_URL", "http://127.0.0.1:9/?"}, {"VOPS_FILE_TOKEN", "t"}},
       bad_store},
      {"store URL with a fragment",
       {{"VOPS_FILE_URL", "http://127.0.0.1:9/#f"}, {"VOPS_FILE_TOKEN", "t"}},
       bad_store},
      {"store URL with a user name",
       {{"VOPS_FILE_URL", "http://me@127.0.0.1:9/"}, {"VOPS_FILE_TOKEN", "t"}},
       bad_store},
      {"store URL with a password",
       {{"VOPS_FILE_URL", "http://:pw@127.0.0.1:9/"}, {"VOPS_FILE_TOKEN", "t"}},
       bad_store},
      {"store URL of another scheme",
       {{"VOPS_FILE_URL", "ftp://127.0.0.1:9/"}, {"VOPS_FILE_TOKEN", "t"}},
       bad_store},
      {"store URL that does not parse",
       {{"VOPS_FILE_URL", "not a url"}, {"VOPS_FILE_TOKEN", "t"}},
       store_unparsed},
      {"store URL without a host",
       {{"VOPS_FILE_URL", "http://"}, {"VOPS_FILE_TOKEN", "t"}},
       store_unparsed},
      {"public URL over http", {{"VOPS_PUBLIC_URL", "http://vops.localhost"}}, not_bare_origin},
      {"public URL with a path",
       {{"VOPS_PUBLIC_URL", "https://vops.localhost/api"}},
       not_bare_origin},
      {"public URL with a double slash",
       {{"VOPS_PUBLIC_URL", "https://vops.localhost//"}},
       not_bare_origin},
      {"public URL with a user name",
       {{"VOPS_PUBLIC_URL", "https://me@vops.localhost"}},
       not_bare_origin},
      {"public URL with a password",
       {{"VOPS_PUBLIC_URL", "https://:pw@vops.localhost"}},
       not_bare_origin},
      {"public URL with a query",
       {{"VOPS_PUBLIC_URL", "https://vops.localhost/?a=1"}},
       not_bare_origin},
      {"public URL with a fragment",
       {{"VOPS_PUBLIC_URL", "https://vops.localhost/#top"}},
       not_bare_origin},
      {"public URL as a bare host name", {{"VOPS_PUBLIC_URL", "vops.localhost"}}, not_origin},
      {"public URL without a host", {{"VOPS_PUBLIC_URL", "https://"}}, not_origin},
      {"empty public URL", {{"VOPS_PUBLIC_URL", ""}}, not_origin},
      {"public URL with a trailing newline",
       {{"VOPS_PUBLIC_URL", "https://vops.localhost\n"}},
       not_origin},
  };
  for (const auto& c : cases) {
    Environment env(c.env);
    auto built = VopStore::from_env(db::Pool());
    ASSERT_FALSE(built) << c.label;
    EXPECT_EQ(brief(built.error()), c.expected) << c.label;
    EXPECT_EQ(built.error().body.details, nlohmann::json::object()) << c.label;
  }
}

TEST(VopStoreFromEnv, NothingSetStartsWithEveryFeatureRefusingWhenUsed) {
  Environment env({});
  auto built = VopStore::from_env(db::Pool());
  ASSERT_TRUE(built);
  const VopStore& vops = **built;
  EXPECT_FALSE(vops.secrets().key);
  EXPECT_FALSE(vops.database_url());
  EXPECT_FALSE(vops.public_url());
  ASSERT_FALSE(vops.file_backend());
  EXPECT_EQ(brief(vops.file_backend().error()),
            "503 FILE_STORE_NOT_CONFIGURED Configure the service's brevant-store URL, dedicated "
            "storage credential and bucket.");
  ASSERT_FALSE(vops.options(Database{"vop_x", "vop_x", "pw"}));
  EXPECT_EQ(brief(vops.options(Database{"vop_x", "vop_x", "pw"}).error()),
            "503 DB_NOT_CONFIGURED Configure the service database URL.");
  EXPECT_EQ(brief(vops.capability(model::Uuid::v4(), model::Uuid::v4()).error()), bad_key);
}

TEST(VopStoreFromEnv, KeepsEverySettingItIsGiven) {
  Environment env(
      {{"VOPS_SECRET_KEY", "000102030405060708090A0B0C0D0E0F101112131415161718191a1b1c1d1e1f"},
       {"VOPS_FILE_URL", store_url},
       {"VOPS_FILE_TOKEN", "store-token"},
       {"DATABASE_URL", "postgresql://svc:pw@127.0.0.1:5432/vops"},
       {"VOPS_PUBLIC_URL", "https://vops.localhost:8443/"}});
  auto built = VopStore::from_env(db::Pool());
  ASSERT_TRUE(built) << built.error();
  const VopStore& vops = **built;
  ASSERT_TRUE(vops.secrets().key);
  EXPECT_EQ(vops.secrets().key->bytes()[10], 10);
  EXPECT_EQ(vops.database_url(), "postgresql://svc:pw@127.0.0.1:5432/vops");
  EXPECT_EQ(vops.public_url(), "https://vops.localhost:8443");
  auto files = vops.file_backend();
  ASSERT_TRUE(files);
  EXPECT_EQ(files->bucket(), "vops");
  EXPECT_EQ(files->token(), "store-token");
  EXPECT_EQ(files->base_url().buffer(), store_url);
  EXPECT_TRUE(files->client());
}

TEST(VopStoreFromEnv, ValuesThatAreNotUtf8CountAsUnset) {
  Environment env({{"VOPS_SECRET_KEY", "\xff"}, {"VOPS_FILE_TOKEN", "\xfe"}});
  auto built = VopStore::from_env(db::Pool());
  ASSERT_TRUE(built) << built.error();
  EXPECT_FALSE((*built)->secrets().key);
}

TEST(VopStoreCreate, KeepsThePublicUrlAsGivenWithoutItsTrailingSlashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://vops.localhost", "https://vops.localhost"},
      {"https://vops.localhost/", "https://vops.localhost"},
      {"https://vops.localhost:8443/", "https://vops.localhost:8443"},
      {"HTTPS://Vops.Localhost/", "HTTPS://Vops.Localhost"},
  };
  for (const auto& [given, kept] : cases) {
    auto built = VopStore::create(db::Pool(), nullptr, std::nullopt, given, std::nullopt);
    ASSERT_TRUE(built) << given;
    EXPECT_EQ((*built)->public_url(), kept) << given;
  }
}

TEST(FileBackend, AcceptsHttpAndHttpsWithAPathPrefix) {
  for (const std::string url : {"http://127.0.0.1:9", "https://localhost/prefix",
                                "http://[::1]:9/a/b/", "http://@127.0.0.1:9/"}) {
    auto backend = FileBackend::create(url, "t", "abc");
    ASSERT_TRUE(backend) << url << ": " << backend.error();
    EXPECT_EQ(backend->base_url().buffer(), url);
  }
  auto longest = FileBackend::create("http://127.0.0.1:9", "t", std::string(32, 'b'));
  EXPECT_TRUE(longest);
}

TEST(VopStoreOptions, PutTheVopsLoginOverTheServiceUrl) {
  auto built = VopStore::create(db::Pool(), nullptr,
                                "postgresql://svc:svcpw@127.0.0.1:5432/vops?sslmode=disable",
                                std::nullopt, std::nullopt);
  ASSERT_TRUE(built);
  const Database database{"vop_0123", "vop_0123", "secret-pw"};
  auto options = (*built)->options(database);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->url, "postgresql://svc:svcpw@127.0.0.1:5432/vops?sslmode=disable");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(options->params, (Pairs{{"user", "vop_0123"}, {"password", "secret-pw"}}));
  EXPECT_EQ(options->settings, (Pairs{{"search_path", "vop_0123,pg_catalog"},
                                      {"statement_timeout", "10000"},
                                      {"lock_timeout", "3000"}}));

  auto unreadable = VopStore::create(db::Pool(), nullptr, "postgresql://127.0.0.1/vops?nonsense=1",
                                     std::nullopt, std::nullopt);
  ASSERT_TRUE(unreadable);
  auto refused = (*unreadable)->options(database);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ApiError::internal());
}

TEST(TransportLimit, NamesTheBoundInItsDetails) {
  const auto e = transport_limit(2097152);
  EXPECT_EQ(brief(e),
            "413 STORE_TRANSPORT_LIMIT This response exceeds the store transport bound. Read a "
            "smaller selection.");
  EXPECT_EQ(e.body.details, (nlohmann::json{{"max_bytes", 2097152}}));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::store
