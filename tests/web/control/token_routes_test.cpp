// Bypass tokens and endpoint secrets through the real router on a loopback server: listing,
// minting and revoking each kind, the kinds kept apart, the endpoint view with and without the
// service's endpoint key, the cap of live endpoint secrets, and a credential's text shown only
// in the reply that mints it.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "web/control/control_fixture.h"
#include "endpoints/guide.h"
#include "endpoints/key.h"
#include "json/strict.h"
#include "triggers/config.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
using testing::control_host;
using testing::ControlTest;
using testing::Reply;
using testing::keys;
using testing::parsed;
using testing::refusal;

// Drives the bypass-token and endpoint-secret routes over HTTP as an organisation member on the
// ControlTest fixture's loopback server, and checks each reply's status, refusal text, JSON keys
// and the vop's history events. The helpers build vop paths and send member requests; write adds a
// content-type only when there is a body. History is read back through the vop's history route,
// not the store. with_endpoint_key restarts the server with settings carrying test_key, so tests
// that mint endpoint secrets call it first. mark_deleted marks a vop deleted in SQL so that
// refusals for deleted vops can be checked.
std::vector<std::string> names(const json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item["name"].get<std::string>());
  return out;
}

// These strings are compared with refusal(), which yields the status, code and message joined by
// spaces; the refusal tables share them because the same check fires on many routes.
const std::string not_uuid = "400 INVALID_REQUEST Record and organisation IDs must be UUIDs.";
const std::string missing = "404 NOT_FOUND This vop or record was not found in your organisation.";
const std::string bad_name =
    "400 INVALID_REQUEST Token names must be 1–64 ASCII letters, digits, dots, underscores or "
    "hyphens.";

// A fixed 32-byte key built once by the lambda. The same bytes go into the server's settings in
// with_endpoint_key, so a test can recompute a secret's text with derive and compare it with what
// the server returned.
const endpoints::EndpointKey test_key{[] {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return bytes;
}()};

// Adds token and secret route helpers on top of ControlTest; every request goes to control_host
// with the member's headers.
class TokenRoutesTest : public ControlTest {
 protected:
  // Path of one vop under the fixture organisation; callers append /bypass-tokens,
  // /endpoint-secrets or /history.
  static std::string vop(const model::Uuid& id) {
    return "/v1/orgs/" + acme().id.str() + "/vops/" + id.str();
  }

  // Only endpoint_key is set and every other Config field keeps its default. Without this call,
  // endpoint secret mints get 503 ENDPOINT_SIGNING_NOT_CONFIGURED, as the unconfigured test shows.
  void with_endpoint_key() {
    triggers::Config settings;
    settings.endpoint_key = test_key.bytes;
    restart(std::move(settings));
  }

  // A GET with the member headers and no body or content-type.
  Reply fetch(const std::string& target) {
    return send("GET", target, control_host, member_headers());
  }
  // Sends {"name": name} as JSON; for example, mint(tokens, "webhook") posts {"name":"webhook"}.
  Reply mint(const std::string& target, const std::string& name) {
    return write("POST", target, json{{"name", name}}.dump());
  }
  // The content-type header is added only when body is non-empty, so a DELETE or refusal row with
  // an empty body carries no content-type at all, whatever type says.
  Reply write(std::string_view method, const std::string& target, std::string_view body = {},
              std::string_view type = "application/json") {
    auto headers = member_headers();
    if (!body.empty()) headers.emplace_back("content-type", std::string(type));
    return send(method, target, control_host, headers, body);
  }

  // The details of every history event of `kind`, oldest first.
  std::vector<json> history_details(const model::Uuid& vop_id, const std::string& kind) {
    std::vector<json> out;
    const json history = parsed(fetch(vop(vop_id) + "/history"));
    // The filter is an exact kind match and the route's order is kept, so two revocations of one
    // token both appear.
    for (const auto& e : history["events"])
      if (e["kind"] == kind) out.push_back(e["details"]);
    return out;
  }

  // Every event kind in the order the history route returns them, used to count kinds whatever
  // their details.
  std::vector<std::string> history_kinds(const model::Uuid& vop_id) {
    std::vector<std::string> out;
    const json events = parsed(fetch(vop(vop_id) + "/history"))["events"];
    for (const auto& e : events) out.push_back(e["kind"].get<std::string>());
    return out;
  }

  // Sets deleted_at and a 30-day recover_until under the service role, so route tests can check
  // that a deleted vop is refused with 404 NOT_FOUND.
  void mark_deleted(const model::Uuid& vop_id) {
    database().exec(
        "SET app.service_role = 'service'; UPDATE vops SET deleted_at = now(), "
        "recover_until = now() + interval '30 days' WHERE id = '" +
        vop_id.str() + "'");
  }

  std::string base_of(const db::Created& created) {
    return "https://" + created.vop.name + "." + acme().slug + ".apps.test/__vops/e/";
  }
};

// A new vop starts with one token named default. A minted token's text appears only in the mint
// reply, and revocation is repeatable and recorded each time.
TEST_F(TokenRoutesTest, BypassTokensAreListedMintedAndRevoked) {
  auto created = create_vop(acme());
  const std::string tokens = vop(created.vop.id) + "/bypass-tokens";

  auto fresh = fetch(tokens);
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  // The expected key lists are alphabetical, matching nlohmann::json's sorted object keys.
  EXPECT_EQ(keys(parsed(fresh)), std::vector<std::string>{"tokens"});
  EXPECT_EQ(names(parsed(fresh)["tokens"]), std::vector<std::string>{"default"});
  EXPECT_EQ(keys(parsed(fresh)["tokens"][0]),
            (std::vector<std::string>{"created_at", "id", "name", "revoked_at"}));
  // HEAD answers 200 like GET, but with an empty body.
  auto head = send("HEAD", tokens, control_host, member_headers());
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  auto minted = mint(tokens, "webhook");
  ASSERT_EQ(minted.status, 201) << minted.body;
  json token = parsed(minted)["bypass_token"];
  EXPECT_EQ(keys(parsed(minted)), std::vector<std::string>{"bypass_token"});
  EXPECT_EQ(keys(token),
            (std::vector<std::string>{"created_at", "id", "name", "revoked_at", "token"}));
  const std::string text = token["token"].get<std::string>();
  // A minted token's text is 47 characters; only its length is checked.
  EXPECT_EQ(text.size(), 47u);
  // A second live token with the same name is refused with 409.
  EXPECT_EQ(refusal(mint(tokens, "webhook")),
            "409 ALREADY_EXISTS This name or record is already reserved.");

  // Revoking twice keeps the first time and records the event again.
  const std::string one = tokens + "/" + token["id"].get<std::string>();
  auto first = write("DELETE", one);
  auto second = write("DELETE", one);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(keys(parsed(first)), std::vector<std::string>{"bypass_token"});
  EXPECT_FALSE(parsed(first)["bypass_token"]["revoked_at"].is_null());
  // The two DELETE replies are equal, so the repeat leaves revoked_at at the first revocation's
  // time.
  EXPECT_EQ(parsed(first), parsed(second));
  const std::string token_id = token["id"].get<std::string>();
  // The default token's mint is recorded too, and first, with the id from the initial list; the
  // details hold only name and token_id.
  EXPECT_EQ(history_details(created.vop.id, "bypass_token.minted"),
            (std::vector<json>{{{"name", "default"}, {"token_id", parsed(fresh)["tokens"][0]["id"]}},
                               {{"name", "webhook"}, {"token_id", token_id}}}));
  // Each DELETE writes its own revoked event, even the repeat, so two identical details appear.
  EXPECT_EQ(history_details(created.vop.id, "bypass_token.revoked"),
            (std::vector<json>{{{"token_id", token_id}}, {{"token_id", token_id}}}));

  // A revoked token frees its name and stays listed; no listing shows a text.
  EXPECT_EQ(mint(tokens, "webhook").status, 201);
  // The revoked webhook stays listed beside the new webhook of the same name.
  auto listed = fetch(tokens);
  EXPECT_EQ(names(parsed(listed)["tokens"]),
            (std::vector<std::string>{"default", "webhook", "webhook"}));
  // Neither the earlier text nor any "token" key appears anywhere in the list body.
  EXPECT_EQ(listed.body.find(text), std::string::npos);
  EXPECT_EQ(listed.body.find("\"token\""), std::string::npos);
}

// Each row fails more than one check, and the expected message shows which check runs first. For
// example, a text/plain body to a non-UUID path gets 415, so the bypass-token mint reads the body
// before the path.
TEST_F(TokenRoutesTest, BypassTokenRefusalsComeInTheirOrder) {
  auto created = create_vop(acme());
  auto gone = create_vop(acme());
  mark_deleted(gone.vop.id);
  // The vop segment nope is not a UUID, so a request here fails the path check unless an earlier
  // check fails first.
  const std::string bad = "/v1/orgs/" + acme().id.str() + "/vops/nope/bypass-tokens";
  const std::string tokens = vop(created.vop.id) + "/bypass-tokens";
  // A random UUID that names no token, used to get past the id format check to the lookup.
  const std::string some_id = model::Uuid::v4().str();
  struct Case {
    std::string method, target, body, type, expected;
  } cases[] = {
      // mint: the body first, then the path, then the Store's checks
      {"POST", bad, "name=x", "text/plain",
       "415 JSON_REQUIRED Send this request as application/json."},
      {"POST", bad, R"({"name":"x","kind":"endpoint"})", "application/json",
       "400 INVALID_REQUEST The JSON request does not match this operation."},
      {"POST", bad, R"({"name":7})", "application/json",
       "400 INVALID_REQUEST The JSON request does not match this operation."},
      {"POST", bad, R"({"name":"x"})", "application/json", not_uuid},
      {"POST", tokens, R"({"name":"has space"})", "application/json", bad_name},
      {"POST", tokens, R"({"name":""})", "application/json", bad_name},
      {"POST", vop(gone.vop.id) + "/bypass-tokens", R"({"name":"x"})", "application/json", missing},
      // revoke: the empty body first, then the vop, then the id
      {"DELETE", bad + "/x", "{}", "application/json",
       "400 INVALID_REQUEST This operation does not accept a request body."},
      {"DELETE", bad + "/" + some_id, "", "", not_uuid},
      {"DELETE", tokens + "/x", "", "", not_uuid},
      {"DELETE", tokens + "/" + some_id, "", "", missing},
      {"DELETE", vop(gone.vop.id) + "/bypass-tokens/" + some_id, "", "", missing},
      // list
      {"GET", bad, "", "", not_uuid},
      {"GET", vop(gone.vop.id) + "/bypass-tokens", "", "", missing},
  };
  // The failure message names the request, so a failing row can be found.
  for (const auto& c : cases)
    EXPECT_EQ(refusal(write(c.method, c.target, c.body, c.type)), c.expected)
        << c.method << " " << c.target << " " << c.body;
  // Nothing was minted by a refused request.
  EXPECT_EQ(names(parsed(fetch(tokens))["tokens"]), std::vector<std::string>{"default"});
  // Only the default token's mint event exists and there is no revoke event, so no refused request
  // wrote history.
  EXPECT_EQ(history_details(created.vop.id, "bypass_token.minted").size(), 1u);
  EXPECT_TRUE(history_details(created.vop.id, "bypass_token.revoked").empty());
}

// With the key configured, the 503 for a missing key cannot hide the other refusals. Here the path
// is checked before the body, the reverse of the bypass-token mint.
TEST_F(TokenRoutesTest, EndpointSecretRefusalsComeInTheirOrder) {
  with_endpoint_key();
  auto created = create_vop(acme());
  auto gone = create_vop(acme());
  mark_deleted(gone.vop.id);
  const std::string bad = "/v1/orgs/" + acme().id.str() + "/vops/nope/endpoint-secrets";
  const std::string secrets = vop(created.vop.id) + "/endpoint-secrets";
  const std::string gone_secrets = vop(gone.vop.id) + "/endpoint-secrets";
  const std::string some_id = model::Uuid::v4().str();
  struct Case {
    std::string method, target, body, type, expected;
  } cases[] = {
      // mint: the path first, then the body, then the Store's checks (the name before the vop)
      {"POST", bad, "name=x", "text/plain", not_uuid},
      {"POST", secrets, "name=x", "text/plain",
       "415 JSON_REQUIRED Send this request as application/json."},
      {"POST", secrets, R"({"name":"x","extra":1})", "application/json",
       "400 INVALID_REQUEST The JSON request does not match this operation."},
      {"POST", gone_secrets, R"({"name":"bad name"})", "application/json", bad_name},
      {"POST", secrets, R"({"name":")" + std::string(65, 'a') + R"("})", "application/json",
       bad_name},
      {"POST", gone_secrets, R"({"name":"x"})", "application/json", missing},
      // revoke: the empty body first, then the vop, then the id
      {"DELETE", bad + "/x", "{}", "application/json",
       "400 INVALID_REQUEST This operation does not accept a request body."},
      {"DELETE", bad + "/" + some_id, "", "", not_uuid},
      {"DELETE", secrets + "/x", "", "", not_uuid},
      {"DELETE", secrets + "/" + some_id, "", "", missing},
      {"DELETE", gone_secrets + "/" + some_id, "", "", missing},
      // the view
      {"GET", bad, "", "", not_uuid},
      {"GET", gone_secrets, "", "", missing},
  };
  // For example, "bad name" on the deleted vop yields the name refusal rather than 404, so the
  // name is checked before the vop lookup; 65 'a's is one past the 1–64 range in bad_name.
  for (const auto& c : cases)
    EXPECT_EQ(refusal(write(c.method, c.target, c.body, c.type)), c.expected)
        << c.method << " " << c.target << " " << c.body;
  // The view's list is still empty and no minted event exists, so none of the refused requests
  // minted a secret.
  EXPECT_EQ(parsed(fetch(secrets))["endpoint_secrets"], json::array());
  EXPECT_TRUE(history_details(created.vop.id, "endpoint_secret.minted").empty());
}

// Without an endpoint key the view still answers 200, with configured false, a note, a null rate
// limit and the scheme guide, while every mint is refused with 503.
TEST_F(TokenRoutesTest, WithoutAnEndpointKeyTheViewSaysSoAndMintingRefuses) {
  auto created = create_vop(acme());
  const std::string secrets = vop(created.vop.id) + "/endpoint-secrets";

  auto view = fetch(secrets);
  ASSERT_EQ(view.status, 200) << view.body;
  json body = parsed(view);
  // These five keys are the view; the mint reply adds endpoint_secret and shown_once to them, as a
  // later test checks.
  EXPECT_EQ(keys(body), (std::vector<std::string>{"configured", "endpoint_secrets", "note",
                                                  "requests_per_minute", "scheme"}));
  EXPECT_EQ(body["configured"], false);
  EXPECT_EQ(body["endpoint_secrets"], json::array());
  EXPECT_EQ(body["note"],
            "This Brevant service has not been given an endpoint signing key, so no secret can be "
            "minted for this vop yet. Ask Brevant to configure it.");
  // The unconfigured runtime reports no limits.
  EXPECT_TRUE(body["requests_per_minute"].is_null());
  // The scheme is exactly what endpoints::guide builds for this vop's base address, so this check
  // follows any change to the guide.
  EXPECT_EQ(body["scheme"], endpoints::guide(base_of(created)));
  auto head = send("HEAD", secrets, control_host, member_headers());
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  // The missing key is refused before the name and before the vop is looked at.
  auto gone = create_vop(acme());
  mark_deleted(gone.vop.id);
  // The 503's details say what to do and name the environment variable that carries the key.
  const json details = {
      {"action", "Ask Brevant to configure the endpoint signing key for this service."},
      {"variable", "VOPS_ENDPOINT_KEY"}};
  // A valid mint, a bad name and a deleted vop would each fail differently, yet all three get the
  // same 503, so the key is checked before the name and the vop.
  for (const auto& [target, name] :
       {std::pair{secrets, std::string("webhook")}, std::pair{secrets, std::string("bad name")},
        std::pair{vop(gone.vop.id) + "/endpoint-secrets", std::string("webhook")}}) {
    auto refused = mint(target, name);
    EXPECT_EQ(refusal(refused),
              "503 ENDPOINT_SIGNING_NOT_CONFIGURED This Brevant service cannot issue endpoint "
              "secrets yet, so a sender outside your organisation cannot be given an address for "
              "this vop. Ask Brevant to configure the endpoint signing key.")
        << target << " " << name;
    EXPECT_EQ(parsed(refused)["error"]["details"], details);
  }
  // The path is parsed before the body is read.
  EXPECT_EQ(refusal(write("POST", "/v1/orgs/" + acme().id.str() + "/vops/nope/endpoint-secrets",
                          "x", "text/plain")),
            not_uuid);
  // The view of a deleted vop is still 404 without a key, so the view's vop check does not depend
  // on the key.
  EXPECT_EQ(refusal(fetch(vop(gone.vop.id) + "/endpoint-secrets")), missing);
}

// With a key and a rate limit of 77, the secret's text must appear only inside shown_once and must
// equal the text derived from test_key.
TEST_F(TokenRoutesTest, MintingAnEndpointSecretShowsItsTextOnceInsideShownOnce) {
  limits::RuntimeLimits limits = testing::valid_limits();
  limits.endpoint_requests_per_minute = 77;
  // The limit set here reaches the reply as requests_per_minute.
  runtime->set_limits(limits);
  with_endpoint_key();
  auto created = create_vop(acme());
  const std::string secrets = vop(created.vop.id) + "/endpoint-secrets";

  auto minted = mint(secrets, "stripe");
  ASSERT_EQ(minted.status, 201) << minted.body;
  json body = parsed(minted);
  // The mint reply is the view plus endpoint_secret and shown_once. Unlike a minted bypass token,
  // the secret record itself has no text field.
  EXPECT_EQ(keys(body),
            (std::vector<std::string>{"configured", "endpoint_secret", "endpoint_secrets", "note",
                                      "requests_per_minute", "scheme", "shown_once"}));
  const json& secret = body["endpoint_secret"];
  EXPECT_EQ(keys(secret), (std::vector<std::string>{"created_at", "id", "name", "revoked_at"}));
  // The list in the same reply already holds the new secret.
  EXPECT_EQ(body["endpoint_secrets"], json::array({secret}));
  EXPECT_EQ(body["configured"], true);
  EXPECT_EQ(body["note"],
            "A secret works two ways: put it in the address for a sender that cannot sign "
            "anything, or sign the request with it. Either way this vop stays closed to everyone "
            "else.");
  EXPECT_EQ(body["requests_per_minute"], 77);

  // The text is the one the front door derives again from the key and the three ids.
  const auto id = *model::Uuid::parse(secret["id"].get<std::string>());
  // derive takes the organisation, vop and secret ids, so the text can be recomputed from the id
  // in the reply and checked against the server's.
  const std::string text = test_key.derive(acme().id, created.vop.id, id);
  EXPECT_EQ(body["shown_once"],
            (json{{"address", base_of(created) + text},
                  {"name", "stripe"},
                  {"secret", text},
                  {"warning",
                   "This is the only time this secret is shown; this service stores only its hash "
                   "and cannot show it again. Treat it as a credential: it lets its holder run "
                   "this vop."}}));
  // Removing shown_once and searching the dumped rest shows that the text occurs nowhere else in
  // the reply.
  json rest = body;
  rest.erase("shown_once");
  EXPECT_EQ(rest.dump().find(text), std::string::npos);

  // A later view returns the stored record but never the text.
  auto view = fetch(secrets);
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(view.body.find(text), std::string::npos);
  EXPECT_EQ(parsed(view)["endpoint_secrets"], json::array({secret}));
}

// Reads the scheme guide from an unconfigured view and checks its fixed values and the shape of
// the Node example script.
TEST_F(TokenRoutesTest, TheEndpointGuideExplainsTheAddressAndTheSignature) {
  auto created = create_vop(acme());
  json scheme = parsed(fetch(vop(created.vop.id) + "/endpoint-secrets"))["scheme"];
  EXPECT_EQ(keys(scheme),
            (std::vector<std::string>{"example_node", "note", "secret_address",
                                      "secret_address_note", "secrets_per_vop", "signature_format",
                                      "signature_header", "signed_message", "signed_message_note",
                                      "signed_message_parts", "signing_key", "tolerance_seconds"}));
  EXPECT_EQ(scheme["secret_address"], base_of(created) + "{secret}");
  // Five secrets per vop, the same cap the 429 test enforces; tolerance_seconds is 300.
  EXPECT_EQ(scheme["secrets_per_vop"], 5);
  EXPECT_EQ(scheme["tolerance_seconds"], 300);
  EXPECT_EQ(scheme["signature_header"], "x-vops-signature");
  // The signed message is signed_first_line, then the method, target, timestamp and body, one per
  // line.
  const std::string first_line(endpoints::signed_first_line);
  EXPECT_EQ(scheme["signed_message"],
            first_line + "\n<METHOD>\n<TARGET>\n<t>\n<the exact request body bytes>");
  EXPECT_EQ(keys(scheme["signed_message_parts"]),
            (std::vector<std::string>{"METHOD", "TARGET", "body", "t"}));

  // Ten lines; the signed message is a template literal with its line feeds written as \n.
  const std::string script = scheme["example_node"].get<std::string>();
  std::vector<std::string> lines;
  // Splits on line feeds and keeps a trailing empty piece. When find returns npos, substr takes
  // the remainder and the loop stops; for example, "a\nb" gives "a" and "b".
  for (std::size_t at = 0;;) {
    auto nl = script.find('\n', at);
    lines.push_back(script.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  // The script has ten lines. Index 2 builds the signed prefix with \n written literally, index 5
  // is blank, and index 8 sends the header as t=…,v1=….
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[2], "const signed = `" + first_line + "\\n${method}\\n${target}\\n${t}\\n`;");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[8], "  headers: { 'X-Vops-Signature': `t=${t},v1=${v1}` },");
}

// Five live secrets are allowed. The sixth gets 429 with current and maximum in its details, and
// revoking one frees a slot while the revoked one stays listed.
TEST_F(TokenRoutesTest, AVopHoldsAtMostFiveLiveEndpointSecrets) {
  with_endpoint_key();
  auto created = create_vop(acme());
  const std::string secrets = vop(created.vop.id) + "/endpoint-secrets";
  std::vector<std::string> ids;
  // The names s0 to s4 are distinct, so only the count can refuse. The ids are kept in mint order
  // so the first can be revoked.
  for (int i = 0; i < 5; ++i) {
    auto minted = mint(secrets, "s" + std::to_string(i));
    ASSERT_EQ(minted.status, 201) << minted.body;
    ids.push_back(parsed(minted)["endpoint_secret"]["id"].get<std::string>());
  }
  auto sixth = mint(secrets, "s5");
  EXPECT_EQ(refusal(sixth),
            "429 ENDPOINT_SECRETS_PER_VOP_LIMIT This vop already has 5 endpoint secrets, which is "
            "the limit — revoke one you no longer use before minting another.");
  EXPECT_EQ(parsed(sixth)["error"]["details"],
            (json{{"action", "Revoke an endpoint secret you no longer use, then mint this one."},
                  {"current", 5},
                  {"limit", "endpoint secrets for one vop"},
                  {"maximum", 5}}));
  // The refused sixth mint added nothing.
  EXPECT_EQ(parsed(fetch(secrets))["endpoint_secrets"].size(), 5u);

  // Revoking twice keeps the first time and records the event again.
  auto revoked = write("DELETE", secrets + "/" + ids[0]);
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(keys(parsed(revoked)), std::vector<std::string>{"endpoint_secret"});
  EXPECT_FALSE(parsed(revoked)["endpoint_secret"]["revoked_at"].is_null());
  EXPECT_EQ(parsed(write("DELETE", secrets + "/" + ids[0])), parsed(revoked));
  // Both revokes of s0 are recorded, as for bypass tokens.
  EXPECT_EQ(history_details(created.vop.id, "endpoint_secret.revoked"),
            (std::vector<json>{{{"secret_id", ids[0]}}, {{"secret_id", ids[0]}}}));
  const auto minted = history_details(created.vop.id, "endpoint_secret.minted");
  ASSERT_EQ(minted.size(), 5u);
  // Mint event details are name and secret_id, here for s0.
  EXPECT_EQ(minted[0], (json{{"name", "s0"}, {"secret_id", ids[0]}}));
  // s5 now fits, because only four secrets are live.
  EXPECT_EQ(mint(secrets, "s5").status, 201);
  // Revoked ones stay listed.
  EXPECT_EQ(parsed(fetch(secrets))["endpoint_secrets"].size(), 6u);
}

// Eight mints race on separate threads; exactly five succeed and three get 429, so the cap holds
// under concurrent requests.
TEST_F(TokenRoutesTest, ConcurrentMintsStillStopAtFive) {
  with_endpoint_key();
  auto created = create_vop(acme());
  const std::string secrets = vop(created.vop.id) + "/endpoint-secrets";
  std::vector<std::future<Reply>> sent;
  for (int i = 0; i < 8; ++i)
    sent.push_back(std::async(std::launch::async,
                              [&, i] { return mint(secrets, "c" + std::to_string(i)); }));
  std::map<int, int> statuses;
  // get() waits for each thread, and the replies are then tallied by status.
  for (auto& reply : sent) ++statuses[reply.get().status];
  EXPECT_EQ(statuses, (std::map<int, int>{{201, 5}, {429, 3}}));
  EXPECT_EQ(parsed(fetch(secrets))["endpoint_secrets"].size(), 5u);
}

// A token and a secret may share a name, each kind refuses its own duplicate, and neither route
// can revoke the other kind's id.
TEST_F(TokenRoutesTest, EachRouteFamilyTouchesOnlyItsOwnKind) {
  with_endpoint_key();
  auto created = create_vop(acme());
  const std::string tokens = vop(created.vop.id) + "/bypass-tokens";
  const std::string secrets = vop(created.vop.id) + "/endpoint-secrets";
  // One name for both kinds; a second live one of either kind is refused.
  auto token = mint(tokens, "webhook");
  auto secret = mint(secrets, "webhook");
  ASSERT_EQ(token.status, 201) << token.body;
  ASSERT_EQ(secret.status, 201) << secret.body;
  const std::string already = "409 ALREADY_EXISTS This name or record is already reserved.";
  EXPECT_EQ(refusal(mint(tokens, "webhook")), already);
  EXPECT_EQ(refusal(mint(secrets, "webhook")), already);

  const std::string token_id = parsed(token)["bypass_token"]["id"].get<std::string>();
  const std::string secret_id = parsed(secret)["endpoint_secret"]["id"].get<std::string>();
  // A secret's id through the token route, or the reverse, is 404 and revokes nothing; the checks
  // below show every record still live.
  EXPECT_EQ(refusal(write("DELETE", tokens + "/" + secret_id)), missing);
  EXPECT_EQ(refusal(write("DELETE", secrets + "/" + token_id)), missing);

  auto token_list = parsed(fetch(tokens))["tokens"];
  auto secret_list = parsed(fetch(secrets))["endpoint_secrets"];
  EXPECT_EQ(names(token_list), (std::vector<std::string>{"default", "webhook"}));
  ASSERT_EQ(secret_list.size(), 1u);
  EXPECT_EQ(secret_list[0]["id"], secret_id);
  EXPECT_TRUE(secret_list[0]["revoked_at"].is_null());
  for (const auto& t : token_list) EXPECT_TRUE(t["revoked_at"].is_null());

  // The cross-kind deletes wrote no revoke event of either kind, and only one secret mint was
  // recorded.
  auto kinds = history_kinds(created.vop.id);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "endpoint_secret.minted"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "bypass_token.revoked"), 0);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "endpoint_secret.revoked"), 0);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
