// The vop front door, through request entry and the real router: each refusal answered at its
// own step with its own code, who the vop is told is calling, what the vop receives, and which
// visits are recorded as request runs.
#include <algorithm>
#include <array>

#include "endpoints/encoding.h"
#include "endpoints/key.h"
#include "endpoints/signature.h"
#include "limits/runtime_limits.h"
#include <fmt/format.h>
#include "web/front_door/serve_vop_fixture.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

using json = nlohmann::json;

// Author for the store changes the tests make directly, outside any route.
model::Author member_author() {
  return model::Author{model::AuthorKind::member, ControlTest::acme().member_id, "serve-tests",
                       std::nullopt};
}

std::string bearer(const db::Created& made) { return "Bearer " + made.token.token; }

TEST_F(ServeVopTest, APublicVopIsServedAnonymouslyWithoutTheVisitorsCredentials) {
  auto made = create_vop(acme());
  set_audience(made, "public");
  // The visitor's headers cover every family the strip rule removes, plus two that must survive.
  // The target carries a percent escape that must arrive unchanged.
  const Headers headers = {{"cookie", "__zn2_session_x=secret"},
                           {"authorization", "Bearer not-a-bypass-token"},
                           {"x-session-token", acme().session},
                           {"x-brevant-user", "forged"},
                           {"x-brevant-client", "visitor"},
                           {"x-vops-cause", "e30"},
                           {"x-forwarded-for", "127.0.0.9"},
                           {"forwarded", "for=127.0.0.9"},
                           {"accept", "text/plain"},
                           {"x-custom", "kept"}};
  auto reply = visit(made, "/page/a?x=1&y=%20", headers);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "hi");

  auto seen = forwarded();
  ASSERT_EQ(seen.size(), 1u);
  const Forwarded& f = seen[0];
  EXPECT_EQ(f.target, "https://" + vop_host(made) + "/page/a?x=1&y=%20");
  EXPECT_EQ(f.values("host"), std::vector<std::string>{vop_host(made)});
  for (const char* gone : {"cookie", "authorization", "x-session-token", "x-brevant-client",
                           "x-vops-cause", "x-forwarded-for", "forwarded", "connection"})
    EXPECT_TRUE(f.values(gone).empty()) << gone;
  EXPECT_EQ(f.values("accept"), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(f.values("x-custom"), std::vector<std::string>{"kept"});
  // The session is not consulted at all on a public vop: the statement is anonymous.
  json claims = f.statement();
  EXPECT_EQ(claims["caller_kind"], "anonymous");
  EXPECT_EQ(claims["aud"], vop_host(made));
  EXPECT_EQ(claims["vop_id"], made.vop.id.str());
  EXPECT_FALSE(claims.contains("org_id"));  // an anonymous statement names no organisation

  EXPECT_EQ(runs(made, 1), std::vector<std::string>{"succeeded"});
  // One row is built into an array: whether the run belongs to the vop's request trigger, then its
  // version, file and source.
  EXPECT_EQ(value("SELECT jsonb_build_array(trigger_id=(SELECT id FROM triggers WHERE vop_id=$1 "
                  "AND kind='request'), version_id, file_path, source) FROM trigger_runs WHERE "
                  "vop_id=$1",
                  made.vop.id),
            (json{true, made.version.id.str(), "main.ts", "request"}));
}

TEST_F(ServeVopTest, WhoIsAdmittedToMembersOnlyAndInvitedVops) {
  auto members = create_vop(acme());
  auto invited = create_vop(acme());
  // One invited vop lists another address and one lists the member's id, so invitation is checked
  // against a list that omits the member and one that includes them.
  set_audience(invited, "invited", json::array({"someone@else.example"}));
  auto inviting = create_vop(acme());
  set_audience(inviting, "invited", json::array({acme().member_id.str()}));
  const Headers anonymous;
  const Headers ada = member_headers(acme(), false);
  const Headers bob = member_headers(globex(), false);
  const Headers colleague = colleague_headers(acme());
  // A colleague session carrying an approved_handle claim, which the members-only vop refuses in
  // the cases below.
  const Headers handled =
      colleague_headers(acme(), {{"approved_handle", model::Uuid::v4().str()}});

  struct Case {
    std::string name;
    const db::Created* vop;
    Headers headers;
    std::string expected;  // "200 <caller_kind>" or "302 <code>"
  };
  const std::vector<Case> cases = {
      {"anonymous, members", &members, anonymous, "302 ORG_SIGN_IN_REQUIRED"},
      {"member, members", &members, ada, "200 member"},
      {"other organisation's member", &members, bob, "302 ORG_SIGN_IN_REQUIRED"},
      {"colleague, members", &members, colleague, "200 colleague"},
      {"colleague with an approved handle", &members, handled, "302 ORG_SIGN_IN_REQUIRED"},
      {"anonymous, invited", &invited, anonymous, "302 AUDIENCE_INVITATION_REQUIRED"},
      {"member not invited", &invited, ada, "302 AUDIENCE_INVITATION_REQUIRED"},
      {"colleague, invited", &inviting, colleague, "302 AUDIENCE_INVITATION_REQUIRED"},
      {"invited member", &inviting, ada, "200 member"},
  };
  // Comparing with the count taken before tells apart a 200 that really reached the runtime, whose
  // statement gives the caller kind, from one that did not. A 302 contributes its error code
  // instead.
  for (const auto& c : cases) {
    const std::size_t before = forwarded().size();
    auto reply = visit(*c.vop, "/deep/page?q=1", c.headers);
    std::string got = std::to_string(reply.status);
    if (reply.status == 200 && forwarded().size() == before + 1)
      got += " " + forwarded().back().statement()["caller_kind"].get<std::string>();
    else if (reply.status == 302)
      got += " " + body_of(reply)["error"]["code"].get<std::string>();
    EXPECT_EQ(got, c.expected) << c.name;
    // Every redirect goes to the organisation's sign-in on the auth domain, naming the vop and
    // carrying the original target percent-encoded as state: "/deep/page?q=1" becomes
    // "%2Fdeep%2Fpage%3Fq%3D1".
    if (reply.status == 302) {
      const std::string* location = reply.header("location");
      ASSERT_NE(location, nullptr) << c.name;
      EXPECT_EQ(*location, "https://" + acme().slug + "." + std::string(auth_domain) +
                               "/auth/sso/vop-start?vop=" + c.vop->vop.name +
                               "&state=%2Fdeep%2Fpage%3Fq%3D1")
          << c.name;
    }
  }
  // The member's statement names the member.
  auto seen = forwarded();
  // The last visit served is the invited member's case.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().statement()["sub"], acme().member_id.str());
}

TEST_F(ServeVopTest, BypassTokensOpenAnyAudienceAndAreAlwaysChecked) {
  auto made = create_vop(acme());  // members only
  auto reply = visit(made, "/", {{"authorization", bearer(made)}});
  ASSERT_EQ(reply.status, 200);
  json claims = forwarded().back().statement();
  EXPECT_EQ(claims["caller_kind"], "machine");
  // A bypass token admits the caller to a members-only vop as a machine, with sub
  // "machine:default".
  EXPECT_EQ(claims["sub"], "machine:default");

  // A text with the bypass prefix is looked up even on a public vop.
  set_audience(made, "public");
  // "Bearer bvb_unknown" has the prefix and is refused with 401 even on a public vop. "Bearer bvb"
  // alone is not taken for a bypass token, so the public vop serves it.
  EXPECT_EQ(refusal(visit(made, "/", {{"authorization", "Bearer bvb_unknown"}})),
            "401 INVALID_BYPASS_TOKEN The bypass token is invalid or has been revoked.");
  EXPECT_EQ(outcome(visit(made, "/", {{"authorization", "Bearer bvb"}})), "200");

  // After revocation, the same header is refused on the very next visit.
  auto revoked = run(store->revoke(acme().id, made.vop.id, made.token.id, member_author()));
  ASSERT_TRUE(revoked);
  EXPECT_EQ(outcome(visit(made, "/", {{"authorization", bearer(made)}})),
            "401 INVALID_BYPASS_TOKEN");
}

TEST_F(ServeVopTest, RefusalsComeAtTheirStepAndOnlyLateOnesAreRecorded) {
  auto made = create_vop(acme());

  // The callback is the callback whatever the label, and only at its exact path.
  EXPECT_EQ(refusal(send("GET", "/__vops/sso/callback?state=%2F",
                         "nosuch." + acme().slug + "." + std::string(app_domain))),
            "400 INVALID_REQUEST This sign-in link is incomplete. Open the vop's address again "
            "to start over.");
  // With a trailing slash the path is no longer the callback and answers 404, as does an unknown
  // organisation label in the host.
  EXPECT_EQ(outcome(send("GET", "/__vops/sso/callback/",
                         "nosuch." + acme().slug + "." + std::string(app_domain))),
            "404 NOT_FOUND");
  EXPECT_EQ(outcome(send("GET", "/", made.vop.name + ".nosuch." + std::string(app_domain))),
            "404 NOT_FOUND");

  // Two authorization headers, before any credential is looked at.
  EXPECT_EQ(refusal(visit(made, "/", {{"authorization", bearer(made)}, {"authorization", "x"}})),
            "400 INVALID_REQUEST Supply only one Authorization header.");

  // A paused request trigger.
  sql("UPDATE triggers SET enabled=false WHERE vop_id=$1 AND kind='request'", made.vop.id);
  // The paused trigger refuses even a caller holding a valid bypass token.
  EXPECT_EQ(refusal(visit(made, "/", {{"authorization", bearer(made)}})),
            "503 REQUEST_TRIGGER_PAUSED This vop's main request trigger is paused or absent.");
  sql("UPDATE triggers SET enabled=true WHERE vop_id=$1 AND kind='request'", made.vop.id);

  // Switched off: an anonymous visitor is still sent to sign in; an admitted caller learns it,
  // and that refusal is recorded.
  auto off = run(store->set_disabled(acme().id, made.vop.id, "maintenance", member_author()));
  ASSERT_TRUE(off);
  EXPECT_EQ(outcome(visit(made, "/")), "302");
  EXPECT_EQ(outcome(visit(made, "/", {{"authorization", bearer(made)}})), "403 VOP_DISABLED");
  // The list holds exactly this one entry, so the earlier 400 and 503 refusals left no run.
  EXPECT_EQ(runs(made, 1), std::vector<std::string>{"missed VOP_DISABLED"});

  // Deleted: 410 even with a valid bypass token.
  sql("UPDATE vops SET deleted_at=now(), recover_until=now()+interval '30 days' WHERE id=$1",
      made.vop.id);
  EXPECT_EQ(refusal(visit(made, "/", {{"authorization", bearer(made)}})),
            "410 VOP_DELETED This vop is in recovery. Its address remains reserved.");
  EXPECT_TRUE(forwarded().empty());
  // Waits for a second receipt but finds only the first, so the 410 leaves no run. No visit in
  // this test reached the runtime.
  EXPECT_EQ(runs(made, 2).size(), 1u);
}

TEST_F(ServeVopTest, WhatTheRuntimeAnswersIsReturnedAndRecorded) {
  auto made = create_vop(acme());
  set_audience(made, "public");
  // The runtime's status passes through as the visit's status.
  answer_status = 404;
  EXPECT_EQ(visit(made).status, 404);
  answer_status = 500;
  // A 500 with a cause becomes a failed run whose details join the cause with the status. The
  // runtime's body still reaches the visitor.
  answer_cause = json{{"error", "TypeError"}};
  auto failed = visit(made);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "hi");
  // HEAD passes the same checks and reaches the vop too.
  answer_status = 200;
  answer_cause.reset();
  EXPECT_EQ(visit(made, "/", {}, "HEAD").status, 200);
  EXPECT_EQ(forwarded().back().method, "HEAD");

  // The 404, 500 and HEAD visits each leave one run.
  EXPECT_EQ(runs(made, 3).size(), 3u);
  EXPECT_EQ(value("SELECT reason->'details' FROM trigger_runs WHERE vop_id=$1 AND "
                  "status='failed'",
                  made.vop.id),
            (json{{"error", "TypeError"}, {"status", 500}}));

  // The unconfigured runtime's refusal is a missed visit with its own body.
  runtime->on_serve(nullptr);
  EXPECT_EQ(outcome(visit(made)), "503 RUNTIME_NOT_CONFIGURED");
  auto all = runs(made, 4);
  EXPECT_EQ(std::count(all.begin(), all.end(), "missed RUNTIME_NOT_CONFIGURED"), 1);
}

TEST_F(ServeVopTest, APreviewServesTheBranchHeadUnderTheVopsOwnTrigger) {
  auto made = create_vop(acme());
  set_audience(made, "public");
  // The save gives the vop a second version, saved->id.
  auto saved = run(store->save(acme().id, made.vop.id, member_author(),
                               model::SaveFiles{made.version.id,
                                                std::nullopt,
                                                {{"main.ts", "export default () => 'two'"}}}));
  ASSERT_TRUE(saved) << saved.error().debug();
  // The vop's own address moved on to the save; the branch still stands at version 1.
  const std::string preview = made.vop.name + "--dev";
  auto branched = run(pool().execute(
      "INSERT INTO vop_branches(org_id,vop_id,name,parent,preview_label,current_version_id) "
      "VALUES($1,$2,'dev','main',$3,$4)",
      acme().id, made.vop.id, preview, made.version.id));
  ASSERT_TRUE(branched) << branched.error().message;

  const std::string host = preview + "." + acme().slug + "." + std::string(app_domain);
  // The preview host serves the branch's version and is forwarded as the host, while the vop's own
  // host serves the saved version.
  EXPECT_EQ(send("GET", "/", host).status, 200);
  EXPECT_EQ(forwarded().back().version_id, made.version.id);
  EXPECT_EQ(forwarded().back().values("host"), std::vector<std::string>{host});
  EXPECT_EQ(visit(made).status, 200);
  EXPECT_EQ(forwarded().back().version_id, saved->id);

  // Governed by the vop's own main request trigger.
  sql("UPDATE triggers SET enabled=false WHERE vop_id=$1 AND kind='request'", made.vop.id);
  EXPECT_EQ(outcome(send("GET", "/", host)), "503 REQUEST_TRIGGER_PAUSED");
}

// Gives the server an endpoint key filled with a constant byte, then restarts with these settings
// so mint derives secrets under the same key.
class ServeEndpointTest : public ServeVopTest {
 protected:
  void SetUp() override {
    ServeVopTest::SetUp();
    settings.endpoint_key.emplace();
    settings.endpoint_key->fill(7);
    restart(settings);
  }

  // Mints a named endpoint secret under the fixture's key. On failure the test is marked failed
  // and an empty TokenOnce is returned.
  model::TokenOnce mint(const db::Created& made, std::string name) {
    auto minted = run(store->mint_endpoint_secret(acme().id, made.vop.id, std::move(name),
                                                  endpoints::EndpointKey::from(settings.endpoint_key),
                                                  member_author()));
    if (!minted) {
      ADD_FAILURE() << minted.error().debug();
      return {};
    }
    return std::move(*minted);
  }

  triggers::Config settings;
};

TEST_F(ServeEndpointTest, ASecretAddressAdmitsAMachineToTheRestOfThePath) {
  auto made = create_vop(acme());  // members only: the audience is not consulted
  auto secret = mint(made, "hooks");
  // The secret sits in the path after /__vops/e/, and the rest, "/hook?a=1", is what the vop
  // receives. The signature header and cookie are dropped.
  auto reply = visit(made, "/__vops/e/" + secret.token + "/hook?a=1",
                     {{"x-vops-signature", "ignored"}, {"cookie", "c=1"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Forwarded f = forwarded().back();
  EXPECT_EQ(f.target, "https://" + vop_host(made) + "/hook?a=1");
  EXPECT_EQ(f.statement()["sub"], "machine:hooks");
  EXPECT_TRUE(f.values("x-vops-signature").empty());
  EXPECT_TRUE(f.values("cookie").empty());

  // The first 20 characters of the token are not a credential.
  EXPECT_EQ(outcome(visit(made, "/__vops/e/" + secret.token.substr(0, 20))),
            "401 ENDPOINT_CREDENTIAL_REQUIRED");
  // The served call is a request run; the refused one leaves its hour's refusal notice.
  auto all = runs(made, 2);
  // Sorted so the comparison does not depend on which receipt was written first.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"missed ENDPOINT_CREDENTIAL_REQUIRED", "succeeded"}));
}

TEST_F(ServeEndpointTest, ASignedCallReachesTheVopWithTheVerifiedBody) {
  auto made = create_vop(acme());
  auto secret = mint(made, "signer");
  const std::string body = R"({"event":"paid"})";
  // Unix time in seconds, used both in the signed message and in the header's t= field.
  const std::int64_t t = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const std::string target = "/hook?x=1";
  // The message binds the method, target, timestamp and body bytes. It is signed with HMAC-SHA256
  // keyed by the secret's text and sent as lowercase hex: "t=<seconds>,v1=<hex>".
  auto message = endpoints::message(
      "POST", target, t,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()),
                                    body.size()));
  ASSERT_TRUE(message);
  auto mac = endpoints::hmac_sha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(secret.token.data()),
                                    secret.token.size()),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message->data()),
                                    message->size()));
  std::string hex;
  for (std::uint8_t b : mac) hex += fmt::format("{:02x}", b);
  const std::string header = "t=" + std::to_string(t) + ",v1=" + hex;

  // The target is an ordinary path rather than a secret address, so only the signature admits the
  // call. The target and body arrive unchanged.
  auto reply = visit(made, target, {{"x-vops-signature", header}}, "POST", body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(forwarded().back().body, body);
  EXPECT_EQ(forwarded().back().target, "https://" + vop_host(made) + target);
  EXPECT_EQ(forwarded().back().statement()["sub"], "machine:signer");

  // One extra space in the body changes the signed message, so the same header no longer matches.
  auto wrong = visit(made, target, {{"x-vops-signature", header}}, "POST", body + " ");
  EXPECT_EQ(outcome(wrong), "401 ENDPOINT_CREDENTIAL_REQUIRED");
}

TEST_F(ServeEndpointTest, ThePerMinuteBoundRefusesWithRetryAfterAndIsRecorded) {
  auto limits = ServeVopTest::runnable_limits();
  // Allows one endpoint request a minute, so a second call within the same database minute is
  // refused.
  limits.endpoint_requests_per_minute = 1;
  runtime->set_limits(limits);
  auto made = create_vop(acme());
  auto secret = mint(made, "hooks");
  const std::string target = "/__vops/e/" + secret.token + "/";
  EXPECT_EQ(outcome(visit(made, target)), "200");
  auto limited = visit(made, target);
  // Unless the database minute turned between the two calls.
  if (limited.status == 200) limited = visit(made, target);
  ASSERT_EQ(outcome(limited), "429 ENDPOINT_RATE_LIMIT");
  // The header is only checked to lie between 1 and 60 seconds, since the rest of the minute
  // varies.
  const std::string* retry = limited.header("retry-after");
  ASSERT_NE(retry, nullptr);
  EXPECT_GE(std::stoi(*retry), 1);
  EXPECT_LE(std::stoi(*retry), 60);
  auto all = runs(made, 2);
  // The refusal is recorded as a missed run exactly once.
  EXPECT_EQ(std::count(all.begin(), all.end(), "missed ENDPOINT_RATE_LIMIT"), 1);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
