// The hosting calls and the sign-on exchange against the platform stand-in over loopback.
#include <gtest/gtest.h>

#include "auth/platform_hosting.h"
#include "expect_error.h"
#include "loop.h"
#include "standin.h"

namespace brevant_vops::auth {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
using testing::run;
using testing::Standin;

// Org and member ids that match config(); vop_a and vop_b are two owners competing for labels.
const auto acme = *model::Uuid::parse("6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f");
const auto ada = *model::Uuid::parse("0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f");
const auto vop_a = *model::Uuid::parse("11111111-1111-4111-8111-111111111111");
const auto vop_b = *model::Uuid::parse("22222222-2222-4222-8222-222222222222");

// The callback token must match the one SetUp gives create. The 7200 lifetime returns from redeem,
// and "www" listed under apps makes that label held by an app.
json config() {
  return {{"callback_token", "cb-token"},
          {"session_ttl_seconds", 7200},
          {"orgs",
           {{{"id", acme.str()},
             {"slug", "acme"},
             {"apps", {"www"}},
             {"members",
              {{{"id", ada.str()}, {"email", "ada@acme.example"}, {"role", "owner"},
                {"sessions", {"s-ada"}}}}}}}}};
}

class PlatformHostingTest : public ::testing::Test {
 protected:
  // One Standin for the suite: the labels it has reserved persist between tests, since only
  // scripts and calls are cleared.
  static void SetUpTestSuite() { standin = new Standin(config()); }
  static void TearDownTestSuite() { delete standin; }
  void SetUp() override {
    standin->clear_scripts();
    standin->clear_calls();
    // The doubled slash is trimmed by create, so the paths checked below start with a single
    // "/v1".
    hosting = *PlatformHosting::create(standin->base() + "//", "cb-token");
  }

  // A label no earlier test has touched.
  std::string fresh_label() { return "label-" + std::to_string(++counter); }

  // Always reserves in org acme; only the label and the owner vary.
  Result<void> reserve(const std::string& label, model::Uuid owner) {
    return run(hosting->reserve(acme, label, owner));
  }

  static Standin* standin;
  // Static so that the numbering continues across tests and a label is never reused within the
  // suite.
  static int counter;
  std::shared_ptr<PlatformHosting> hosting;
};

Standin* PlatformHostingTest::standin = nullptr;
int PlatformHostingTest::counter = 0;

// The refusal expected for every hosting failure other than a 409 on reserve: a timeout, an
// unreachable host, a 401, a redirect or a 409 on tombstone or restore.
const ApiError unavailable(503, "ADDRESS_SERVICE_UNAVAILABLE",
                           "The platform could not reserve this address right now. Nothing was "
                           "created; try again shortly.");
// A sign-on exchange that cannot reach the platform reports the auth error, not the address error.
const ApiError auth_down(503, "AUTH_UNAVAILABLE",
                         "The platform could not verify your membership. Try again shortly.");

// The body is compared byte for byte, so the key order (label, org_id, owner_id, owner_kind) and
// the absence of whitespace are part of the contract.
TEST_F(PlatformHostingTest, ReserveSendsTheCallbackTokenAndOrderedBody) {
  ASSERT_TRUE(reserve("shop", vop_a));
  const auto calls = standin->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "POST");
  EXPECT_EQ(calls[0]["path"], "/v1/internal/hosting/reserve");
  EXPECT_EQ(calls[0]["headers"]["x-callback-token"], "cb-token");
  EXPECT_EQ(calls[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(calls[0]["raw"],
            R"({"label":"shop","org_id":"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f",)"
            R"("owner_id":"11111111-1111-4111-8111-111111111111","owner_kind":"vop"})");
}

// Reserving again for the same owner succeeds. Another owner is refused as "held by a vop", then
// as "held by a deleted vop" after the tombstone. The restore makes the label usable by its owner
// again.
TEST_F(PlatformHostingTest, LabelLifecycle) {
  const auto label = fresh_label();
  ASSERT_TRUE(reserve(label, vop_a));
  EXPECT_TRUE(reserve(label, vop_a)) << "reserving again for the same vop";

  auto taken = reserve(label, vop_b);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(testing::same_error(taken.error(), Held::refusal(Held::Kind::vop, label)));

  ASSERT_TRUE(run(hosting->tombstone(acme, label, vop_a)));
  auto deleted = reserve(label, vop_b);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(testing::same_error(deleted.error(), Held::refusal(Held::Kind::deleted_vop, label)));

  ASSERT_TRUE(run(hosting->restore(acme, label, vop_a)));
  EXPECT_TRUE(reserve(label, vop_a));

  const auto calls = standin->calls();
  // Calls 0 to 2 are the three reserves, so index 3 is the tombstone. Its body, unlike a
  // reserve's, has no owner_kind.
  EXPECT_EQ(calls[3]["path"], "/v1/internal/hosting/tombstone");
  EXPECT_EQ(calls[3]["raw"], R"({"label":")" + label +
                                 R"(","org_id":"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f",)"
                                 R"("owner_id":"11111111-1111-4111-8111-111111111111"})");
}

// "www" is listed under the org's apps in config(), so any vop is refused.
TEST_F(PlatformHostingTest, AppLabelsAreHeldByAnApp) {
  auto app = reserve("www", vop_a);
  ASSERT_FALSE(app);
  EXPECT_TRUE(testing::same_error(app.error(), Held::refusal(Held::Kind::app, "www")));
}

// A 409 means "held" only when reserving. On a tombstone or restore by the wrong vop it becomes
// the generic unavailable refusal.
TEST_F(PlatformHostingTest, AConflictOnTombstoneOrRestoreIsNoHeldAddress) {
  const auto label = fresh_label();
  ASSERT_TRUE(reserve(label, vop_a));
  // The stand-in answers 409 when another vop asks to move the label.
  auto tombstone = run(hosting->tombstone(acme, label, vop_b));
  ASSERT_FALSE(tombstone);
  EXPECT_TRUE(testing::same_error(tombstone.error(), unavailable));
  auto restore = run(hosting->restore(acme, label, vop_b));
  ASSERT_FALSE(restore);
  EXPECT_TRUE(testing::same_error(restore.error(), unavailable));
}

// Each answer is scripted by label. A 409 whose body is empty or not JSON is read as held by an
// app. Only details naming a tombstoned vop owner make it a deleted vop. Every other status,
// including a redirect, is unavailable.
TEST_F(PlatformHostingTest, ScriptedAnswers) {
  const struct {
    std::string name;
    json answer;
    std::string code;
  } cases[] = {
      {"409 without a body", {{"status", 409}}, "ADDRESS_HELD_BY_APP"},
      {"409 that is not JSON", {{"status", 409}, {"raw", "held"}}, "ADDRESS_HELD_BY_APP"},
      {"409 of a deleted vop",
       {{"status", 409}, {"body", {{"details", {{"owner_kind", "vop"}, {"tombstoned", true}}}}}},
       "ADDRESS_HELD_BY_DELETED_VOP"},
      {"500", {{"status", 500}}, "ADDRESS_SERVICE_UNAVAILABLE"},
      {"401", {{"status", 401}}, "ADDRESS_SERVICE_UNAVAILABLE"},
      {"redirect, not followed",
       {{"status", 308}, {"headers", {{"location", "/v1/internal/hosting/reserve"}}}},
       "ADDRESS_SERVICE_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    standin->clear_calls();
    const auto label = fresh_label();
    auto answer = c.answer;
    answer["label"] = label;
    standin->script(answer);
    auto reserved = reserve(label, vop_a);
    ASSERT_FALSE(reserved) << c.name;
    EXPECT_EQ(reserved.error().body.code, c.code) << c.name;
    // The label and message are the ones asked for, whatever the platform wrote.
    if (reserved.error().status == 409) {
      EXPECT_EQ(reserved.error().body.details["label"], label) << c.name;
    }
    // Exactly one call: a failure is not retried and a redirect is not followed.
    EXPECT_EQ(standin->calls().size(), 1u) << c.name;
  }
}

TEST_F(PlatformHostingTest, AWrongCallbackTokenIsRefusedByThePlatform) {
  // The base lacks the fixture's trailing slashes, which create accepts as well.
  auto stranger = *PlatformHosting::create(standin->base(), "not-the-token");
  auto reserved = run(stranger->reserve(acme, fresh_label(), vop_a));
  ASSERT_FALSE(reserved);
  EXPECT_TRUE(testing::same_error(reserved.error(), unavailable));
}

TEST_F(PlatformHostingTest, ACallbackTokenThatCannotBeAHeaderIsNeverSent) {
  // create refuses only blank tokens, so this one is accepted. The header guard must then stop
  // both reserve and redeem before any connection, which the zero call count checks.
  auto broken = *PlatformHosting::create(standin->base(), "cb-token\r\nx-admin: 1");
  auto reserved = run(broken->reserve(acme, fresh_label(), vop_a));
  ASSERT_FALSE(reserved);
  EXPECT_TRUE(testing::same_error(reserved.error(), unavailable));
  auto redeemed = run(broken->redeem("sso", "h"));
  ASSERT_FALSE(redeemed);
  EXPECT_EQ(standin->calls().size(), 0u);
}

TEST_F(PlatformHostingTest, SlowOrUnreachablePlatform) {
  // A 200 ms limit against a 3000 ms delay scripted for this label forces the timeout.
  auto quick = *PlatformHosting::create(standin->base(), "cb-token", std::chrono::milliseconds(200));
  const auto label = fresh_label();
  standin->script({{"label", label}, {"delay_ms", 3000}});
  auto reserved = run(quick->reserve(acme, label, vop_a));
  ASSERT_FALSE(reserved);
  EXPECT_TRUE(testing::same_error(reserved.error(), unavailable));

  auto nowhere = *PlatformHosting::create("http://127.0.0.1:" + std::to_string(testing::closed_port()),
                                          "cb-token");
  // reserve, tombstone and restore share the same (org, label, owner) parameters, so one loop
  // through Hosting member pointers covers all three against the closed port.
  for (auto op : {&Hosting::reserve, &Hosting::tombstone, &Hosting::restore}) {
    auto done = run(((*nowhere).*op)(acme, "x", vop_a));
    ASSERT_FALSE(done);
    EXPECT_TRUE(testing::same_error(done.error(), unavailable));
  }
  auto redeemed = run(nowhere->redeem("sso", "h"));
  ASSERT_FALSE(redeemed);
  EXPECT_TRUE(testing::same_error(redeemed.error(), auth_down));
}

// The label is reserved for vop_a first, so that its host resolves to that vop. Calls are cleared
// after setup, leaving only the exchange to inspect.
TEST_F(PlatformHostingTest, RedeemsASignOnTokenOnce) {
  const auto label = fresh_label();
  ASSERT_TRUE(reserve(label, vop_a));
  const auto host = label + ".acme.vops.example";
  const auto token = standin->issue_sso("s-ada", host);
  standin->clear_calls();

  auto in = run(hosting->redeem(token, host));
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->member_id, ada);
  EXPECT_EQ(in->org_id, acme);
  EXPECT_EQ(in->org_slug, "acme");
  EXPECT_EQ(in->vop_id, vop_a);
  EXPECT_EQ(in->session_token, "s-ada");
  EXPECT_EQ(in->host_aud, host);
  EXPECT_EQ(in->session_ttl_seconds, 7200u);
  const auto calls = standin->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["path"], "/v1/internal/sso/vop-exchange");
  EXPECT_EQ(calls[0]["headers"]["x-callback-token"], "cb-token");
  // The raw body puts host before sso_token with no whitespace, matching the ordered encoding that
  // reserve uses.
  EXPECT_EQ(calls[0]["raw"], R"({"host":")" + host + R"(","sso_token":")" + token + R"("})");

  // The same token redeemed twice is refused with 403, so a sign-on token works once.
  auto again = run(hosting->redeem(token, host));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, 403);
  EXPECT_EQ(again.error().body.code, "SIGN_IN_NOT_COMPLETED");
  EXPECT_EQ(again.error().body.message,
            "This sign-in link was already used or never issued. Open the vop's address again.");
}

// Extra members in a 200 are ignored. A 401 or 403 becomes SIGN_IN_NOT_COMPLETED carrying the
// platform's message when it is a string, and the fallback otherwise. The lifetime must be
// present, whole and non-negative. Every other reply is AUTH_UNAVAILABLE, and its message is left
// unchecked.
TEST_F(PlatformHostingTest, ExchangeAnswers) {
  const std::string fallback = "This sign-in link is no longer valid. Open the vop's address again.";
  const json good = {{"member_id", ada.str()},  {"org_id", acme.str()},   {"org_slug", "acme"},
                     {"vop_id", vop_a.str()},   {"session_token", "s"},   {"host_aud", "h"},
                     {"session_ttl_seconds", 60}, {"extra", "ignored"}};
  auto with_ttl = [&](json ttl) {
    auto body = good;
    body["session_ttl_seconds"] = ttl;
    return body;
  };
  auto without_ttl = good;
  without_ttl.erase("session_ttl_seconds");
  const struct {
    std::string name;
    json answer;
    int status;
    std::string code, message;
  } cases[] = {
      {"200 with extra members", {{"status", 200}, {"body", good}}, 0, "", ""},
      {"401 with a message", {{"status", 401}, {"body", {{"message", "Expired."}}}}, 403,
       "SIGN_IN_NOT_COMPLETED", "Expired."},
      {"403 with a message that is no text", {{"status", 403}, {"body", {{"message", 5}}}}, 403,
       "SIGN_IN_NOT_COMPLETED", fallback},
      {"401 that is not JSON", {{"status", 401}, {"raw", "nope"}}, 403, "SIGN_IN_NOT_COMPLETED",
       fallback},
      {"200 without a lifetime", {{"status", 200}, {"body", without_ttl}}, 503, "AUTH_UNAVAILABLE", ""},
      {"200 with a negative lifetime", {{"status", 200}, {"body", with_ttl(-1)}}, 503,
       "AUTH_UNAVAILABLE", ""},
      {"200 with a fractional lifetime", {{"status", 200}, {"body", with_ttl(1.5)}}, 503,
       "AUTH_UNAVAILABLE", ""},
      {"200 that is not JSON", {{"status", 200}, {"raw", "ok"}}, 503, "AUTH_UNAVAILABLE", ""},
      {"404", {{"status", 404}}, 503, "AUTH_UNAVAILABLE", ""},
      {"redirect", {{"status", 302}, {"headers", {{"location", "/"}}}}, 503, "AUTH_UNAVAILABLE", ""},
  };
  // Scripts are cleared per case so that only this answer matches the exchange path. Calls are not
  // counted here.
  for (const auto& c : cases) {
    standin->clear_scripts();
    auto answer = c.answer;
    answer["path"] = "/v1/internal/sso/vop-exchange";
    standin->script(answer);
    auto in = run(hosting->redeem("sso-x", "h"));
    if (c.status == 0) {
      EXPECT_TRUE(in) << c.name << ": " << in.error();
      continue;
    }
    ASSERT_FALSE(in) << c.name;
    EXPECT_EQ(in.error().status, c.status) << c.name;
    EXPECT_EQ(in.error().body.code, c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(in.error().body.message, c.message) << c.name;
    }
  }
}

// Empty and whitespace-only tokens are refused alike, while " t " shows that surrounding spaces
// around real text are accepted.
TEST(PlatformHostingCreateTest, NeedsACallbackToken) {
  for (std::string blank : {"", "   ", " \t\n"}) {
    auto created = PlatformHosting::create("http://127.0.0.1:3800", blank);
    ASSERT_FALSE(created);
    EXPECT_TRUE(testing::same_error(
        created.error(),
        ApiError::invalid(
            "AUTH_CALLBACK_TOKEN is required: the hostname namespace is service-authenticated.")));
  }
  EXPECT_TRUE(PlatformHosting::create("http://127.0.0.1:3800", " t "));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::auth
