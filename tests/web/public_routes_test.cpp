// The routes the control router answers itself, on a real loopback server: the health check,
// the published key set, the standard module, the read-only source address and a colleague's
// read of the live log. The source address and the log read are served through stand-ins for
// the readers of their subsystems.
#include <atomic>

#include <gtest/gtest.h>

#include "control_fixture.h"
#include "db/store.h"
#include "embedded/embedded.h"
#include "identity/signer.h"
#include "json/strict.h"
#include "web/control_routes.h"
#include "web/router.h"

namespace brevant_vops::web {
namespace {

using nlohmann::json;
namespace strict = brevant_vops::json;
using testing::ControlTest;
using testing::Headers;
using testing::Reply;

// Parses the reply body with the strict parser. A body it refuses becomes a null json, so indexing
// into it makes the expectations fail by comparison rather than by throwing.
json body_of(const Reply& reply) { return strict::parse_strict(reply.body).value_or(json()); }

// Adds nothing to ControlTest; the empty body only gives these tests their own suite name.
class PublicRoutesTest : public ControlTest {};

// ---- health

TEST_F(PublicRoutesTest, HealthReportsTheDatabaseAndTheRuntime) {
  // The runtime's health value is nested under "runtime" beside the server's own "status", and the
  // expected bytes show keys in ascending order (orgs before status).
  runtime->set_healthy(json{{"status", "ready"}, {"orgs", 2}});
  auto reply = send("GET", "/health");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"runtime":{"orgs":2,"status":"ready"},"status":"ok"})");
  EXPECT_EQ(*reply.header("content-type"), "application/json");
  // Health answers are marked private and no-store, so no cache may keep them.
  EXPECT_EQ(*reply.header("cache-control"), "private, no-store");

  // HEAD on an organisation host gets the same 200 but an empty body.
  auto head = send("HEAD", "/health", org_host(acme()));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // Asked on the machine itself, the check answers too.
  EXPECT_EQ(send("GET", "/health", "127.0.0.1:4770").status, 200);
}

// A runtime error reaches the client with its own status and code unchanged, but only after the
// database check has passed.
TEST_F(PublicRoutesTest, HealthPassesTheRuntimesRefusalOnceTheDatabaseAnswers) {
  runtime->set_healthy(std::unexpected(
      ApiError(502, "SUPERVISOR_PROTOCOL_ERROR", "The org supervisor returned an invalid response.")));
  EXPECT_EQ(outcome(send("GET", "/health")), "502 SUPERVISOR_PROTOCOL_ERROR");
}

TEST_F(PublicRoutesTest, HealthFailsWithoutADatabase) {
  // A pool that holds no connection fails every statement, as an unreachable server does.
  state.store = std::make_shared<const db::Store>(db::Pool(), runtime, hosting, 30);
  // The store is replaced before restart(), so the health check below runs against the pool with
  // no connection.
  restart();
  auto reply = send("GET", "/health");
  EXPECT_EQ(outcome(reply), "503 DATABASE_UNAVAILABLE");
  // This refusal's envelope carries a fixed message and an empty details object.
  EXPECT_EQ(body_of(reply)["error"]["message"], "The database health check failed.");
  EXPECT_EQ(body_of(reply)["error"]["details"], json::object());
}

// ---- published key set

TEST_F(PublicRoutesTest, KeySetIsPublicOnTheControlHostOnly) {
  // The body must match the strict writer's rendering of the signer's jwks() byte for byte;
  // parsing to an equal value is not enough.
  auto reply = send("GET", "/.well-known/jwks.json");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, strict::write(state.identity->jwks()));
  // Unlike every other answer here, the key set may be cached publicly, for 300 seconds.
  EXPECT_EQ(*reply.header("cache-control"), "public, max-age=300");
  EXPECT_EQ(*reply.header("content-type"), "application/json");

  // Methods other than GET and HEAD get 405 with an allow header and no body, and therefore no
  // content-type.
  for (const char* method : {"DELETE", "POST", "OPTIONS"}) {
    auto refused = send(method, "/.well-known/jwks.json");
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(*refused.header("allow"), "GET, HEAD") << method;
    EXPECT_EQ(refused.body, "") << method;
    EXPECT_EQ(refused.header("content-type"), nullptr) << method;
    EXPECT_EQ(*refused.header("cache-control"), "private, no-store") << method;
  }

  // On an organisation host the same path is not found, and that 404 still carries no-store.
  auto elsewhere = send("GET", "/.well-known/jwks.json", org_host(acme()));
  EXPECT_EQ(outcome(elsewhere), "404 NOT_FOUND");
  EXPECT_EQ(*elsewhere.header("cache-control"), "private, no-store");
}

// ---- standard module

TEST_F(PublicRoutesTest, StandardModuleIsServedAsStoredOnEveryControlHost) {
  // The module text comes from the embedded files; the route must return it unchanged, and the
  // test stops early if it is absent.
  const auto text = embedded::find("web/std/v1/mod.ts");
  ASSERT_TRUE(text);
  // The control host and an organisation host both serve the module, each with the TypeScript
  // content type and no-store.
  for (const std::string& host : {std::string(testing::control_host), org_host(acme())}) {
    auto reply = send("GET", "/std/v1/mod.ts", host);
    EXPECT_EQ(reply.status, 200) << host;
    EXPECT_EQ(*reply.header("content-type"), "application/typescript; charset=utf-8") << host;
    EXPECT_EQ(*reply.header("cache-control"), "private, no-store") << host;
    EXPECT_EQ(reply.body, *text) << host;
  }
  auto head = send("HEAD", "/std/v1/mod.ts");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(*head.header("content-type"), "application/typescript; charset=utf-8");
  EXPECT_EQ(head.body, "");
  // POST here is a 404 rather than a 405, unlike the key set.
  EXPECT_EQ(outcome(send("POST", "/std/v1/mod.ts")), "404 NOT_FOUND");
}

// ---- the colleague's log read through the service's own table

TEST_F(PublicRoutesTest, ColleagueLogReadReachesTheLiveLogReader) {
  // Creates a vop for acme, then reads its log through the control host with acme's colleague
  // headers.
  auto created = create_vop(acme());
  auto reply = send("GET", "/v1/vops/" + created.vop.id.str() + "/log", std::string(testing::control_host),
                    colleague_headers(acme()));
  // Only the reply's shape is checked (a JSON object), not its contents.
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(body_of(reply).is_object()) << reply.body;
  // The colleague's own organisation is read: another organisation's vop is not found there.
  auto elsewhere = send("GET", "/v1/vops/" + created.vop.id.str() + "/log",
                        std::string(testing::control_host), colleague_headers(globex()));
  EXPECT_EQ(outcome(elsewhere), "404 NOT_FOUND");
}

// ---- read-only source address

std::atomic<bool> source_private{false};

// Loads the vop through the store, and a missing vop returns the store's error through BV_CO_TRY.
// While source_private is set, any viewer other than the vop's organisation is refused. An absent
// viewer also compares unequal, so anonymous reads are refused too.
boost::asio::awaitable<Result<model::Vop>> readable_stub(const AppState& state, model::Uuid org_id,
                                                         model::Uuid vop_id,
                                                         std::optional<model::Uuid> viewer) {
  BV_CO_TRY(model::Vop vop, co_await state.store->get(org_id, vop_id));
  if (source_private && viewer != vop.org_id)
    co_return std::unexpected(
        ApiError(403, "SOURCE_NOT_READABLE", "This vop's source is private to its organisation."));
  co_return vop;
}

// Returns the vop's current version by dereferencing current_version_id, so it relies on the vop
// having one.
boost::asio::awaitable<Result<model::Version>> main_stub(const AppState& state, model::Uuid org_id,
                                                         model::Uuid vop_id) {
  BV_CO_TRY(model::Vop vop, co_await state.store->get(org_id, vop_id));
  co_return co_await state.store->version(org_id, vop_id, *vop.current_version_id);
}

// Returns the same two secret names for any vop; the source test expects exactly these.
boost::asio::awaitable<Result<std::vector<std::string>>> names_stub(const AppState&, model::Uuid,
                                                                    model::Uuid) {
  co_return std::vector<std::string>{"API_KEY", "WEBHOOK_SECRET"};
}

// Echoes the organisation, vop and cursor it was called with, so tests can see which organisation
// the route chose and how the after parameter was decoded.
boost::asio::awaitable<Result<std::string>> log_stub(const AppState&, model::Uuid org_id,
                                                     model::Uuid vop_id, std::string cursor) {
  co_return strict::write(json{{"org", org_id.str()}, {"vop", vop_id.str()}, {"cursor", cursor}});
}

// Serves the control routes with the four readers above put in place of their subsystems' own, so
// the source and log tests decide what those readers return.
class ReadOnlyRoutesTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // source_private is shared by every test in the file. Resetting it here keeps a private-source
    // test from carrying over into the next one.
    source_private = false;
    Routes routes = control_routes();
    routes.handoffs.source_readable = readable_stub;
    routes.handoffs.main_version = main_stub;
    routes.handoffs.secret_names = names_stub;
    routes.handoffs.log_page = log_stub;
    // The routes are replaced only after ControlTest::SetUp has built the fixture they are served
    // from.
    serve_routes(std::move(routes));
  }

  // Builds /v1/source/<org id>/<vop id> from the created vop.
  static std::string source_path(const db::Created& created) {
    return "/v1/source/" + created.vop.org_id.str() + "/" + created.vop.id.str();
  }
};

// The request arrives on globex's host with no credential at all, yet acme's readable source is
// returned.
TEST_F(ReadOnlyRoutesTest, ReadableSourceIsAnsweredWithoutCredential) {
  auto created = create_vop(acme());
  auto reply = send("GET", source_path(created), org_host(globex()));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = body_of(reply);
  EXPECT_EQ(body["name"], created.vop.name);
  EXPECT_EQ(body["org_id"], acme().id.str());
  EXPECT_EQ(body["vop_id"], created.vop.id.str());
  EXPECT_EQ(body["version"]["id"], created.version.id.str());
  EXPECT_EQ(body["version"]["files"], json({{"main.ts", "export default () => 'hi'"}}));
  EXPECT_EQ(body["secret_names"], json({"API_KEY", "WEBHOOK_SECRET"}));
  ASSERT_EQ(body["triggers"].size(), 1u);
  EXPECT_EQ(body["triggers"][0]["kind"], "request");
  // Ascending keys, nothing else.
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "org_id", "secret_names", "triggers", "version",
                                             "vop_id"}));
  // HEAD on the same path answers with an empty body.
  EXPECT_EQ(send("HEAD", source_path(created)).body, "");
}

// With the source private, only an acme credential reads it. No credential, or an unknown session
// token, gets 401. Either kind of globex credential gets 403.
TEST_F(ReadOnlyRoutesTest, PrivateSourceAsksForACredentialOfItsOrganisation) {
  auto created = create_vop(acme());
  source_private = true;
  const auto path = source_path(created);
  const std::string ctl(testing::control_host);
  struct Case {
    Headers headers;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "401 SESSION_REQUIRED"},
      {{{"x-session-token", "s-nobody"}}, "401 SESSION_REQUIRED"},
      {member_headers(globex(), false), "403 SOURCE_NOT_READABLE"},
      {colleague_headers(globex()), "403 SOURCE_NOT_READABLE"},
      {member_headers(acme(), false), "200"},
      {colleague_headers(acme()), "200"},
  };
  for (const auto& c : cases) {
    auto reply = send("GET", path, ctl, c.headers);
    // Failures are labelled by the first header's value, or "anonymous" when there are no headers.
    EXPECT_EQ(outcome(reply), c.expected) << (c.headers.empty() ? "anonymous" : c.headers[0].second);
  }
}

// Each request passes one more check than the one before it. This exposes the order of the checks:
// method first, then the id syntax, then existence, then the organisation, and finally any extra
// path.
TEST_F(ReadOnlyRoutesTest, SourceRefusalsComeInOrder) {
  auto created = create_vop(acme());
  const std::string ctl(testing::control_host);
  // Any method but GET is refused with 405 before the ids are parsed, since x and y are not uuids.
  EXPECT_EQ(outcome(send("PUT", "/v1/source/x/y", ctl)), "405 SOURCE_READ_ONLY");
  // A malformed organisation id gives 400 even though the vop id is real.
  EXPECT_EQ(outcome(send("GET", "/v1/source/x/" + created.vop.id.str(), ctl)), "400 INVALID_REQUEST");
  // A well-formed but unknown vop id in acme is not found.
  EXPECT_EQ(outcome(send("GET", "/v1/source/" + acme().id.str() + "/" + model::Uuid::v4().str(), ctl)),
            "404 NOT_FOUND");
  // A real vop under the wrong organisation gets the same 404 as an unknown vop.
  EXPECT_EQ(outcome(send("GET", "/v1/source/" + globex().id.str() + "/" + created.vop.id.str(), ctl)),
            "404 NOT_FOUND");
  // A segment after the vop id makes the path unknown.
  EXPECT_EQ(outcome(send("GET", source_path(created) + "/more", ctl)), "404 NOT_FOUND");
}

// ---- colleague log read

TEST_F(ReadOnlyRoutesTest, ColleagueReadsTheLogOfItsOwnOrganisation) {
  auto created = create_vop(acme());  // records acme's slug
  const auto log = "/v1/vops/" + created.vop.id.str() + "/log";
  const std::string ctl(testing::control_host);

  // Without an after parameter the reader receives an empty cursor.
  auto first = send("GET", log, ctl, colleague_headers(acme()));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(body_of(first), json({{"org", acme().id.str()}, {"vop", created.vop.id.str()}, {"cursor", ""}}));
  // The after value is percent-decoded before it reaches the reader, so %20 becomes a space. This
  // request also shows that acme's organisation host accepts acme's colleague.
  EXPECT_EQ(body_of(send("GET", log + "?after=abc%20d", org_host(acme()), colleague_headers(acme())))["cursor"],
            "abc d");
  // The organisation of the token decides, whatever vop the path names.
  EXPECT_EQ(body_of(send("GET", log, ctl, colleague_headers(globex())))["org"], globex().id.str());
}

// Each row breaks one condition of the colleague log read and names the refusal it must produce.
TEST_F(ReadOnlyRoutesTest, ColleagueLogReadRefusals) {
  auto created = create_vop(acme());
  const auto log = "/v1/vops/" + created.vop.id.str() + "/log";
  const std::string ctl(testing::control_host);
  struct Case {
    std::string method;
    std::string host;
    std::string target;
    Headers headers;
    std::string expected;
  };
  // The rows cover, in order: an approved_handle replaced by a fresh random uuid, a POST, acme's
  // token on globex's host, a repeated after, an unknown limit parameter, a vop id that is not a
  // uuid, and a colleague bearer token sent without the rest of the colleague headers.
  const std::vector<Case> cases = {
      {"GET", ctl, log, colleague_headers(acme(), {{"approved_handle", model::Uuid::v4().str()}}),
       "403 ORG_MEMBERSHIP_REQUIRED"},
      {"POST", ctl, log, colleague_headers(acme()), "403 ORG_MEMBERSHIP_REQUIRED"},
      {"GET", org_host(globex()), log, colleague_headers(acme()), "403 ORG_MEMBERSHIP_REQUIRED"},
      // globex has no recorded slug: no organisation host can speak for it.
      {"GET", org_host(globex()), log, colleague_headers(globex()), "403 ORG_MEMBERSHIP_REQUIRED"},
      {"GET", ctl, log + "?after=x&after=y", colleague_headers(acme()), "400 INVALID_REQUEST"},
      {"GET", ctl, log + "?limit=5", colleague_headers(acme()), "400 INVALID_REQUEST"},
      {"GET", ctl, "/v1/vops/not-a-uuid/log", colleague_headers(acme()), "400 INVALID_REQUEST"},
      {"GET", ctl, log, {{"authorization", colleague_bearer(acme())}}, "401 COLLEAGUE_TOKEN_INVALID"},
  };
  // Each failure is labelled with method, host and target.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(send(c.method, c.target, c.host, c.headers)), c.expected)
        << c.method << " " << c.host << " " << c.target;
  }
  // The query is read before the vop segment.
  auto both = body_of(send("GET", "/v1/vops/not-a-uuid/log?x=1", ctl, colleague_headers(acme())));
  EXPECT_EQ(both["error"]["message"], "Unknown or duplicate query parameter.");
}

}  // namespace
}  // namespace brevant_vops::web
