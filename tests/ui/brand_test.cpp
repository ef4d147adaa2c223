// Organisation branding: which colours make a brand, where the member's token is found, and
// what the page gets when the branding service answers, fails or cannot be asked.
#include <gtest/gtest.h>

#include "auth/cookie_seal.h"
#include "log/log.h"
#include "support/async.h"
#include "support/environment.h"
#include "support/standin.h"
#include "ui/brand.h"

namespace brevant_vops::ui {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;

// Tests the ui brand helpers: hex checks one colour, mapping turns an org's branding into theme
// JSON, token finds a member's session token in request headers, and meta asks the branding
// service through a standin. meta caches both answers and failures. The BrandMeta fixture starts
// one standin per suite, with a single org whose branding and member session are fixed. Before
// each test it clears the brand cache, the recorded calls and the scripts.
TEST(BrandColours, SixHexDigitsAfterAHash) {
  // Surrounding whitespace is trimmed and letter case kept; three- or eight-digit forms, names,
  // non-hex digits, numbers and JSON null all give nothing.
  const std::vector<std::pair<json, std::optional<std::string>>> cases = {
      {"#1a2B3c", "#1a2B3c"},   {"  #abcdef\t", "#abcdef"}, {"#abc", std::nullopt},
      {"#aabbccdd", std::nullopt}, {"red", std::nullopt},   {"#gggggg", std::nullopt},
      {json(7), std::nullopt},  {json(nullptr), std::nullopt}};
  for (const auto& [value, want] : cases) EXPECT_EQ(brand::hex(&value), want) << value;
  EXPECT_EQ(brand::hex(nullptr), std::nullopt);
}

TEST(BrandColours, PerThemeThenFlatThenNothing) {
  // When both accents are valid the result is per-theme JSON; if either is invalid, primary_color
  // is used as a flat accent; a lone accent with no primary, or a non-object, gives nothing.
  const std::vector<std::pair<json, std::optional<std::string>>> cases = {
      {{{"accent_light", "#111111"}, {"accent_dark", " #222222 "}, {"primary_color", "#333333"}},
       R"({"dark":{"accent":"#222222"},"light":{"accent":"#111111"}})"},
      {{{"accent_light", "#111111"}, {"accent_dark", "#22"}, {"primary_color", "#333333"}},
       R"({"accent":"#333333"})"},
      {{{"accent_light", "#111111"}}, std::nullopt},
      {json::object(), std::nullopt},
      {json::array(), std::nullopt}};
  for (const auto& [value, want] : cases) EXPECT_EQ(brand::mapping(value), want) << value;
}

TEST(BrandToken, FirstSourceThatGivesOneWins) {
  const std::string secret(64, 'k');
  auto key = auth::CookieKey::from_secret(secret).value();
  const std::string own = auth::own_cookie_name("acme");
  const std::string sealed = auth::seal_cookie(key, own, "own-token").value();
  // The current secret is too short to be used, so only the previous one can open the sealed
  // cookie.
  brevant_vops::testing::ScopedEnvironment env({"COOKIE_SECRET", "COOKIE_SECRET_PREVIOUS"},
                                 {{"COOKIE_SECRET", "short"}, {"COOKIE_SECRET_PREVIOUS", secret}});
  using H = net::Headers;
  struct Case {
    H headers;
    std::optional<std::string> token;
  };
  // x-session-token wins even when empty; a Bearer header comes next, matched case-sensitively;
  // then the session cookie, percent-decoded across several cookie headers; a malformed cookie
  // header gives nothing.
  const std::vector<Case> cases = {
      {{{"authorization", "Bearer b"}, {"x-session-token", "s"}}, "s"},
      {{{"x-session-token", ""}}, ""},
      {{{"authorization", "Bearer b"}, {"cookie", "brevant_auth.session_token=p"}}, "b"},
      {{{"authorization", "bearer b"}, {"cookie", "brevant_auth.session_token=p"}}, "p"},
      {{{"cookie", "a=1"}, {"cookie", "brevant_auth.session_token=p%20q"}}, "p q"},
      {{{"cookie", "brevant_auth.session_token=p;"}}, std::nullopt},
      {{{"cookie", "junk; brevant_auth.session_token=p"}}, std::nullopt},
      // The own cookie decrypts under the previous secret, the short current one skipped.
      {{{"cookie", own + "=" + sealed + "; brevant_auth.session_token=p"}}, "own-token"},
      // An own cookie that opens under no secret ends the search.
      {{{"cookie", own + "=bm90IHNlYWxlZA==; brevant_auth.session_token=p"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.headers) label += k + ": " + v + "\n";
    EXPECT_EQ(brand::token(c.headers, "acme"), c.token) << label;
  }
}

class BrandMeta : public ::testing::Test {
 protected:
  // One standin for the whole suite: an org with both accents and one member whose session is
  // s-ada.
  static void SetUpTestSuite() {
    json orgs = json::array(
        {{{"id", kOrg}, {"slug", "acme"},
          {"branding", {{"accent_light", "#101010"}, {"accent_dark", "#202020"}}},
          {"members", {{{"id", "0f0f0f0f-0000-4000-8000-000000000001"},
                        {"email", "ada@acme.example"}, {"role", "owner"},
                        {"sessions", {"s-ada"}}}}}}});
    standin_ = new auth::testing::Standin({{"callback_token", "cb"}, {"orgs", orgs}});
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  // Clearing the cache, calls and scripts keeps one test's cached brand or scripted reply from
  // reaching the next.
  void SetUp() override {
    brand::clear_cache();
    standin_->clear_calls();
    standin_->clear_scripts();
  }

  std::string meta(net::Headers headers, std::string endpoint) {
    return brevant_vops::testing::run_sync(brand::meta(std::move(headers), org(), "acme", "acme.org.test",
                                         std::move(endpoint)));
  }
  static model::Uuid org() { return model::Uuid::parse(kOrg).value(); }
  // Counts only the recorded requests whose path ends in /branding.
  std::size_t branding_calls() const {
    std::size_t n = 0;
    for (const auto& call : standin_->calls())
      if (call.value("path", "").ends_with("/branding")) ++n;
    return n;
  }
  std::size_t warnings(const log::Capture& capture) const {
    return capture.find("brevant_vops::ui::brand",
                        "Org branding unavailable; rendering the fleet default.").size();
  }

  static constexpr const char* kOrg = "0f0f0f0f-0000-4000-8000-0000000000aa";
  inline static auth::testing::Standin* standin_ = nullptr;
};

TEST_F(BrandMeta, AsksWithTheSessionTokenOnceAndCaches) {
  log::Capture capture;
  const net::Headers headers = {{"x-session-token", "s-ada"}};
  // Extra trailing slashes on the endpoint do not reach the request, since the recorded path below
  // begins with a single /v1.
  EXPECT_EQ(meta(headers, standin_->base() + "///"),
            R"({"dark":{"accent":"#202020"},"light":{"accent":"#101010"}})");
  auto calls = standin_->calls();
  ASSERT_EQ(branding_calls(), 1u);
  // The second call is served from cache: the branding call count stays at one and no warning is
  // logged.
  EXPECT_EQ(meta(headers, standin_->base()),
            R"({"dark":{"accent":"#202020"},"light":{"accent":"#101010"}})");
  EXPECT_EQ(branding_calls(), 1u);
  EXPECT_EQ(warnings(capture), 0u);
  bool found = false;
  for (const auto& call : calls)
    if (call.value("path", "") == std::string("/v1/orgs/") + kOrg + "/branding") found = true;
  EXPECT_TRUE(found) << calls.dump();
}

TEST_F(BrandMeta, FailuresGiveTheEmptyBrandOnceAndAreCached) {
  struct Case {
    std::string name;
    json script;  // empty: no script
    net::Headers headers;
    bool closed = false;
  };
  const std::string path = std::string("/v1/orgs/") + kOrg + "/branding";
  // A service error, a non-JSON body, branding without a usable colour, no token and a closed port
  // each must give the empty brand.
  const std::vector<Case> cases = {
      {"500", {{"path", path}, {"status", 500}, {"body", {{"branding", {}}}}}, {{"x-session-token", "s-ada"}}},
      {"not json", {{"path", path}, {"status", 200}, {"raw", "<html>"}}, {{"x-session-token", "s-ada"}}},
      {"no colours", {{"path", path}, {"status", 200}, {"body", {{"branding", {{"primary_color", "blue"}}}}}},
       {{"x-session-token", "s-ada"}}},
      {"no token", json(), {}},
      {"unreachable", json(), {{"x-session-token", "s-ada"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brand::clear_cache();
    standin_->clear_scripts();
    standin_->clear_calls();
    if (!c.script.is_null()) standin_->script(c.script);
    const std::string endpoint =
        c.closed ? "http://127.0.0.1:" + std::to_string(auth::testing::closed_port())
                 : standin_->base();
    log::Capture capture;
    // Called twice, the failure is cached, so there is one warning and at most one request.
    EXPECT_EQ(meta(c.headers, endpoint), "");
    EXPECT_EQ(meta(c.headers, endpoint), "");
    EXPECT_EQ(warnings(capture), 1u);
    EXPECT_LE(branding_calls(), 1u);
    // Without a token no request is made at all.
    if (c.name == "no token") {
      EXPECT_EQ(branding_calls(), 0u);
    }
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::ui
