// The routes the control router answers itself, on a real loopback server: the health check,
// the published key set, the standard module, the read-only source address and a colleague's
// read of the live log. The source address and the log read are served through stand-ins for
// the readers of their subsystems.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "web/control/control_fixture.h"
#include "db/store.h"
#include "embedded/embedded.h"
#include "endpoints/encoding.h"
#include "identity/signer.h"
#include "json/strict.h"
#include "support/child.h"
#include "web/test_key.h"
#include "web/control/control_routes.h"
#include "web/control/router.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
namespace strict = brevant_vops::json;
using testing::ControlTest;
using testing::Headers;
using testing::Reply;
using testing::fresh_signer;
using testing::body_of;

// Runs against the default control routes, with no handoff replaced.
class PublicRoutesTest : public ControlTest {};

// ---- health

TEST_F(PublicRoutesTest, HealthReportsTheDatabaseAndTheRuntime) {
  // The runtime's own health JSON appears nested under "runtime". The expected text has its keys
  // in ascending order.
  runtime->set_healthy(json{{"status", "ready"}, {"orgs", 2}});
  auto reply = send("GET", "/health");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"runtime":{"orgs":2,"status":"ready"},"status":"ok"})");
  EXPECT_EQ(*reply.header("content-type"), "application/json");
  EXPECT_EQ(*reply.header("cache-control"), "private, no-store");

  // HEAD on an organisation host also answers 200, with an empty body.
  auto head = send("HEAD", "/health", org_host(acme()));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // Asked on the machine itself, the check answers too.
  EXPECT_EQ(send("GET", "/health", "127.0.0.1:4770").status, 200);
}

// Once the database check passes, the runtime's error comes through with its own status and code.
TEST_F(PublicRoutesTest, HealthPassesTheRuntimesRefusalOnceTheDatabaseAnswers) {
  runtime->set_healthy(std::unexpected(
      ApiError(502, "SUPERVISOR_PROTOCOL_ERROR", "The org supervisor returned an invalid response.")));
  EXPECT_EQ(outcome(send("GET", "/health")), "502 SUPERVISOR_PROTOCOL_ERROR");
}

TEST_F(PublicRoutesTest, HealthFailsWithoutADatabase) {
  // A pool that holds no connection fails every statement, as an unreachable server does.
  state.store = std::make_shared<const db::Store>(db::Pool(), runtime, hosting, 30);
  restart();
  auto reply = send("GET", "/health");
  // The reply has a fixed message and an empty details object.
  EXPECT_EQ(outcome(reply), "503 DATABASE_UNAVAILABLE");
  EXPECT_EQ(body_of(reply)["error"]["message"], "The database health check failed.");
  EXPECT_EQ(body_of(reply)["error"]["details"], json::object());
}

TEST_F(PublicRoutesTest, HealthAnswersWithinASecondWhenTheDatabaseHangs) {
  // A pool whose only connection is taken: the probe waits for it as for a server that never
  // answers, and the one-second bound, not the pool's own patience, decides.
  db::PoolOptions options;
  // With one connection allowed and that one taken, the health probe has to wait.
  options.max_connections = 1;
  auto busy = run(db::connect(database().url(), options));
  ASSERT_TRUE(busy);
  auto taken = run(busy->acquire());
  ASSERT_TRUE(taken);
  state.store = std::make_shared<const db::Store>(*busy, runtime, hosting, 30);
  restart();
  const auto start = std::chrono::steady_clock::now();
  auto reply = send("GET", "/health");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(outcome(reply), "503 DATABASE_UNAVAILABLE");
  // At least 900 ms shows the probe waited instead of failing at once. Under 5 s shows the
  // one-second bound ended the wait.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(5));
  // Returns the connection that was held.
  taken->release();
}

// ---- published key set

TEST_F(PublicRoutesTest, KeySetIsPublicOnTheControlHostOnly) {
  // The body equals the strict writer's output for the identity's key set, byte for byte.
  auto reply = send("GET", "/.well-known/jwks.json");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, strict::write(state.identity->jwks()));
  EXPECT_EQ(*reply.header("cache-control"), "public, max-age=300");
  EXPECT_EQ(*reply.header("content-type"), "application/json");

  // Any method other than GET or HEAD gets 405 with "GET, HEAD" in allow, an empty body, no
  // content-type, and no-store caching.
  for (const char* method : {"DELETE", "POST", "OPTIONS"}) {
    auto refused = send(method, "/.well-known/jwks.json");
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(*refused.header("allow"), "GET, HEAD") << method;
    EXPECT_EQ(refused.body, "") << method;
    EXPECT_EQ(refused.header("content-type"), nullptr) << method;
    EXPECT_EQ(*refused.header("cache-control"), "private, no-store") << method;
  }

  // On an organisation host the key set is 404, and that reply is not cacheable either.
  auto elsewhere = send("GET", "/.well-known/jwks.json", org_host(acme()));
  EXPECT_EQ(outcome(elsewhere), "404 NOT_FOUND");
  EXPECT_EQ(*elsewhere.header("cache-control"), "private, no-store");
}

// ---- standard module

TEST_F(PublicRoutesTest, StandardModuleIsServedAsStoredOnEveryControlHost) {
  // The expected text is the embedded file stored under this path.
  const auto text = embedded::find("web/control/std/v1/mod.ts");
  ASSERT_TRUE(text);
  // Both the control host and an organisation host serve the same bytes with the same headers.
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
  // POST on the module is 404, not 405 as on the key set.
  EXPECT_EQ(outcome(send("POST", "/std/v1/mod.ts")), "404 NOT_FOUND");
}

// ---- the standard module under Node, against this service


std::optional<std::string> program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The npm packages of the module's Node tests (the TypeScript compiler among them), installed
// from their lock file by the CTest entry this suite waits for.
bool module_packages_installed() {
  const auto lock = file_text(testing::source_path("tests/stdmod/package-lock.json"));
  std::string want;
  for (std::uint8_t byte : endpoints::sha256(lock)) {
    constexpr char digits[] = "0123456789abcdef";
    // The high nibble comes first, then the low; the byte 0x3f, for example, gives "3f".
    want += digits[byte >> 4];
    want += digits[byte & 15];
  }
  std::string have =
      file_text(testing::source_path("tests/stdmod/node_modules/.installed-lock.sha256"));
  while (!have.empty() && std::isspace(static_cast<unsigned char>(have.back()))) have.pop_back();
  return have == want;
}

// Runs the program to its end: its exit status and standard output. Its standard error goes to
// the test's own, where a failure shows it.
std::pair<int, std::string> run_program(const std::vector<std::string>& argv) {
  std::string command;
  for (const auto& arg : argv) {
    command += "'";
    for (char c : arg) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "' ";
  }
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, ""};
  std::string out;
  char buffer[4096];
  // Reads the output to its end before pclose(), which waits for the program to finish.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  int status = ::pclose(pipe);
  // The status is -1 when popen() fails or the program did not exit normally.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Runs the module's verifier under Node against this server, with tokens signed in the test. It
// checks each case's outcome and how many times each verifier fetched the key set. Skips without
// node; fails if the npm packages do not match their lock file.
TEST_F(PublicRoutesTest, StandardModuleVerifiesTheServicesOwnStatements) {
  const auto node = program_on_path("node");
  if (!node) GTEST_SKIP() << "node is not installed (nor are the module's own tests registered)";
  ASSERT_TRUE(module_packages_installed())
      << "the npm packages of tests/stdmod are not installed: scripts/npm-packages.sh tests/stdmod";

  // The service in the middle of a key change: it signs with its new key and publishes the one
  // it replaced beside it.
  const auto replaced = fresh_signer();
  // The new signer also publishes the replaced signer's public key, so tokens signed by the
  // replaced key still verify.
  auto rotated = fresh_signer().with_previous_public_jwk(replaced.public_jwk());
  ASSERT_TRUE(rotated) << rotated.error().display();
  const auto signer = std::make_shared<const identity::IdentitySigner>(std::move(*rotated));
  // The stranger's key is never published, so its tokens name an unknown kid.
  const auto stranger = fresh_signer();
  state.identity = signer;
  // Node's fetch sends the address it dials as the host, and the key set answers on the control
  // host only.
  state.control_host = "127.0.0.1";
  restart();

  const auto org = model::Uuid::v4();
  const auto vop = model::Uuid::v4();
  const auto member_id = model::Uuid::v4();
  const auto colleague_id = model::Uuid::v4();
  const std::string audience = "shop.acme.apps.test";
  const std::string url = "https://" + audience + "/orders";
  // Signing failures throw, which ends the test with the signer's message.
  auto sign = [&](const identity::IdentitySigner& by, const identity::Caller& caller,
                  const std::string& aud) {
    auto token = by.sign(aud, org, vop, caller);
    if (!token) throw std::runtime_error(token.error().display());
    return *token;
  };
  const auto member = sign(*signer, identity::Caller::member(member_id, "ada@acme.example", "owner"), audience);
  const auto machine = sign(*signer, identity::Caller::machine("deploy-bot"), audience);
  const auto colleague = sign(*signer, identity::Caller::colleague(colleague_id), audience);
  const auto anonymous = sign(*signer, identity::Caller::anonymous(), audience);
  const auto by_replaced = sign(replaced, identity::Caller::machine("old-bot"), audience);
  const auto by_stranger = sign(stranger, identity::Caller::anonymous(), audience);
  // Signed for another audience, so it does not match url's host.
  const auto other_address = sign(*signer, identity::Caller::anonymous(), "blog.acme.apps.test");

  struct Case {
    std::string name;
    std::string verifier;  // cases of one verifier share its key cache, in this order
    json options;
    std::string token;
    std::string url;
    int at;  // seconds after the statement was issued
    std::string outcome;
    int fetches;  // key-set fetches of that verifier so far
  };
  // From the fetches column: an unknown kid causes a second fetch at once, none again 2 s later,
  // and a third by 7 s. From the outcomes: a statement passes at 59 s and fails at 60 s. Host case
  // and a trailing dot are ignored, and an explicit audience replaces the URL's host.
  const std::vector<Case> cases = {
      {"member", "v", {}, member, url, 0, "ok", 1},
      {"machine", "v", {}, machine, url, 0, "ok", 1},
      {"colleague", "v", {}, colleague, url, 0, "ok", 1},
      {"anonymous", "v", {}, anonymous, url, 0, "ok", 1},
      {"the replaced key, still published", "v", {}, by_replaced, url, 0, "ok", 1},
      {"the host in another spelling", "v", {}, member, "https://SHOP.Acme.apps.test./x", 0, "ok", 1},
      {"another host", "v", {}, member, "https://blog.acme.apps.test/", 0, "IDENTITY_INVALID", 1},
      {"issued for another address", "v", {}, other_address, url, 0, "IDENTITY_INVALID", 1},
      {"an unpublished key", "v", {}, by_stranger, url, 0, "IDENTITY_UNKNOWN_KID", 2},
      {"an unpublished key 2 s later", "v", {}, by_stranger, url, 2, "IDENTITY_UNKNOWN_KID", 2},
      {"an unpublished key 7 s later", "v", {}, by_stranger, url, 7, "IDENTITY_UNKNOWN_KID", 3},
      {"in its last second", "v", {}, member, url, 59, "ok", 3},
      {"expired", "v", {}, member, url, 60, "IDENTITY_INVALID", 3},
      {"pinned to its organisation and vop", "pinned", {{"orgId", org.str()}, {"vopId", vop.str()}},
       colleague, url, 0, "ok", 1},
      {"pinned to another organisation", "elsewhere", {{"orgId", model::Uuid::v4().str()}}, machine,
       url, 0, "IDENTITY_INVALID", 1},
      {"an audience given", "aud", {{"audience", audience}}, member, "https://10.0.0.7:8080/", 0, "ok", 1},
  };

  // The script gets the server's origin and the cases without their expected values; the results
  // are matched back by index.
  json input = {{"origin", "http://127.0.0.1:" + std::to_string(port())}, {"cases", json::array()}};
  for (const auto& c : cases)
    input["cases"].push_back({{"name", c.name}, {"verifier", c.verifier}, {"options", c.options},
                              {"token", c.token}, {"url", c.url}, {"at", c.at}});
  // mkstemp() replaces the X's and creates the file. Its path is passed to the script, and the
  // file is unlinked once the script has finished.
  char path[] = "/tmp/stdmod-cases-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = input.dump();
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  auto [status, out] = run_program(
      {*node, testing::source_path("tests/stdmod/fixtures/service_statements.mjs"), path});
  ::unlink(path);
  // Only a zero exit is parsed; otherwise the script's output is shown.
  ASSERT_EQ(status, 0) << out;
  auto report = strict::parse_strict(out);
  ASSERT_TRUE(report && report->is_object()) << out;

  // The report also records how the module itself was fetched from this server.
  EXPECT_EQ((*report)["module"]["status"], 200);
  EXPECT_EQ((*report)["module"]["content_type"], "application/typescript; charset=utf-8");
  const json& results = (*report)["results"];
  ASSERT_EQ(results.size(), cases.size()) << out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i]["outcome"], cases[i].outcome) << cases[i].name;
    EXPECT_EQ(results[i]["fetches"], cases[i].fetches) << cases[i].name;
  }

  // The claims come back as the signer wrote them.
  const json& as_member = results[0]["claims"];
  EXPECT_EQ(as_member["caller_kind"], "member");
  EXPECT_EQ(as_member["sub"], member_id.str());
  EXPECT_EQ(as_member["org_id"], org.str());
  EXPECT_EQ(as_member["vop_id"], vop.str());
  EXPECT_EQ(as_member["email"], "ada@acme.example");
  EXPECT_EQ(as_member["role"], "owner");
  EXPECT_EQ(as_member["aud"], audience);
  // A machine's subject is "machine:" followed by its name.
  EXPECT_EQ(results[1]["claims"]["sub"], "machine:deploy-bot");
  EXPECT_EQ(results[2]["claims"]["sub"], colleague_id.str());
  // The anonymous statement carries no org_id claim.
  EXPECT_FALSE(results[3]["claims"].contains("org_id"));
  EXPECT_EQ(results[4]["claims"]["sub"], "machine:old-bot");
}

// ---- the colleague's log read through the service's own table

TEST_F(PublicRoutesTest, ColleagueLogReadReachesTheLiveLogReader) {
  // Uses the default routes, so the read goes through the service's real log path, not log_stub.
  auto created = create_vop(acme());
  auto reply = send("GET", "/v1/vops/" + created.vop.id.str() + "/log", std::string(testing::control_host),
                    colleague_headers(acme()));
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(body_of(reply).is_object()) << reply.body;
  // The colleague's own organisation is read: another organisation's vop is not found there.
  auto elsewhere = send("GET", "/v1/vops/" + created.vop.id.str() + "/log",
                        std::string(testing::control_host), colleague_headers(globex()));
  // A colleague of globex reads in globex, where acme's vop does not exist.
  EXPECT_EQ(outcome(elsewhere), "404 NOT_FOUND");
}

// ---- read-only source address

std::atomic<bool> source_private{false};
// Guards viewers, which readable_stub appends to while requests are served.
std::mutex viewers_mutex;
// The viewer of every readability check, in order.
std::vector<std::optional<model::Uuid>> viewers;

// Returns the viewers recorded so far and empties the list, so each call sees only the checks made
// since the previous one.
std::vector<std::optional<model::Uuid>> viewers_seen() {
  std::lock_guard lock(viewers_mutex);
  return std::exchange(viewers, {});
}

// Records the viewer, then loads the vop. When source_private is set, a viewer equal to the vop's
// organisation id is the one allowed through. The viewer is therefore an organisation id, as the
// expectations with acme().id show.
boost::asio::awaitable<Result<model::Vop>> readable_stub(const AppState& state, model::Uuid org_id,
                                                         model::Uuid vop_id,
                                                         std::optional<model::Uuid> viewer) {
  {
    std::lock_guard lock(viewers_mutex);
    viewers.push_back(viewer);
  }
  // A failed load is returned as it is, so an unknown vop is refused before privacy is considered.
  BV_CO_TRY(model::Vop vop, co_await state.store->get(org_id, vop_id));
  if (source_private && viewer != vop.org_id)
    co_return std::unexpected(
        ApiError(403, "SOURCE_NOT_READABLE", "This vop's source is private to its organisation."));
  co_return vop;
}

// Returns the vop's current version; it dereferences current_version_id, which create_vop sets.
boost::asio::awaitable<Result<model::Version>> main_stub(const AppState& state, model::Uuid org_id,
                                                         model::Uuid vop_id) {
  BV_CO_TRY(model::Vop vop, co_await state.store->get(org_id, vop_id));
  co_return co_await state.store->version(org_id, vop_id, *vop.current_version_id);
}

boost::asio::awaitable<Result<std::vector<std::string>>> names_stub(const AppState&, model::Uuid,
                                                                    model::Uuid) {
  // Fixed names, which the source reply must list as given.
  co_return std::vector<std::string>{"API_KEY", "WEBHOOK_SECRET"};
}

boost::asio::awaitable<Result<std::string>> log_stub(const AppState&, model::Uuid org_id,
                                                     model::Uuid vop_id, std::string cursor) {
  // Echoes its arguments as JSON, so the tests see the organisation, vop and cursor the route
  // passed in.
  co_return strict::write(json{{"org", org_id.str()}, {"vop", vop_id.str()}, {"cursor", cursor}});
}

// Serves the control routes with four handoffs replaced by the functions above.
class ReadOnlyRoutesTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // The shared globals outlive each test, so they are reset here.
    source_private = false;
    viewers_seen();
    Routes routes = control_routes();
    routes.handoffs.source_readable = readable_stub;
    routes.handoffs.main_version = main_stub;
    routes.handoffs.secret_names = names_stub;
    routes.handoffs.log_page = log_stub;
    serve_routes(std::move(routes));
  }

  static std::string source_path(const db::Created& created) {
    return "/v1/source/" + created.vop.org_id.str() + "/" + created.vop.id.str();
  }
};

TEST_F(ReadOnlyRoutesTest, ReadableSourceIsAnsweredWithoutCredential) {
  auto created = create_vop(acme());
  // An anonymous GET, sent on another organisation's host.
  auto reply = send("GET", source_path(created), org_host(globex()));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = body_of(reply);
  EXPECT_EQ(body["name"], created.vop.name);
  EXPECT_EQ(body["org_id"], acme().id.str());
  EXPECT_EQ(body["vop_id"], created.vop.id.str());
  EXPECT_EQ(body["version"]["id"], created.version.id.str());
  // The file that create_vop saved.
  EXPECT_EQ(body["version"]["files"], json({{"main.ts", "export default () => 'hi'"}}));
  EXPECT_EQ(body["secret_names"], json({"API_KEY", "WEBHOOK_SECRET"}));
  ASSERT_EQ(body["triggers"].size(), 1u);
  EXPECT_EQ(body["triggers"][0]["kind"], "request");
  // Ascending keys, nothing else.
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "org_id", "secret_names", "triggers", "version",
                                             "vop_id"}));
  // HEAD returns no body, but it still checks readability.
  EXPECT_EQ(send("HEAD", source_path(created)).body, "");
  // Each request checks readability twice, as nobody both times.
  using Viewers = std::vector<std::optional<model::Uuid>>;
  // Four entries: two for the GET and two for the HEAD.
  EXPECT_EQ(viewers_seen(), (Viewers{std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(ReadOnlyRoutesTest, PrivateSourceAsksForACredentialOfItsOrganisation) {
  auto created = create_vop(acme());
  source_private = true;
  const auto path = source_path(created);
  const std::string ctl(testing::control_host);
  struct Case {
    Headers headers;
    std::string expected;
  };
  // With no credential, or an unknown session, the reply is 401. A credential of another
  // organisation is 403. A member or colleague of acme can read.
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
    // A failing case is labelled by the value of its first header.
    EXPECT_EQ(outcome(reply), c.expected) << (c.headers.empty() ? "anonymous" : c.headers[0].second);
  }
  // Refused anonymously, then read as the member's organisation.
  viewers_seen();
  send("GET", path, ctl, member_headers(acme(), false));
  // The first check is made as nobody, and it is refused. The second uses the credential's
  // organisation.
  EXPECT_EQ(viewers_seen(), (std::vector<std::optional<model::Uuid>>{std::nullopt, acme().id}));
}

TEST_F(ReadOnlyRoutesTest, SourceRefusalsComeInOrder) {
  auto created = create_vop(acme());
  const std::string ctl(testing::control_host);
  // PUT is refused before the path is parsed, so "x/y" still gets 405.
  EXPECT_EQ(outcome(send("PUT", "/v1/source/x/y", ctl)), "405 SOURCE_READ_ONLY");
  // An organisation segment that is not a UUID is 400.
  EXPECT_EQ(outcome(send("GET", "/v1/source/x/" + created.vop.id.str(), ctl)), "400 INVALID_REQUEST");
  EXPECT_EQ(outcome(send("GET", "/v1/source/" + acme().id.str() + "/" + model::Uuid::v4().str(), ctl)),
            "404 NOT_FOUND");
  // A real vop named under another organisation is 404.
  EXPECT_EQ(outcome(send("GET", "/v1/source/" + globex().id.str() + "/" + created.vop.id.str(), ctl)),
            "404 NOT_FOUND");
  // An extra path segment is 404.
  EXPECT_EQ(outcome(send("GET", source_path(created) + "/more", ctl)), "404 NOT_FOUND");
}

// ---- colleague log read

TEST_F(ReadOnlyRoutesTest, ColleagueReadsTheLogOfItsOwnOrganisation) {
  auto created = create_vop(acme());  // records acme's slug
  const auto log = "/v1/vops/" + created.vop.id.str() + "/log";
  const std::string ctl(testing::control_host);

  auto first = send("GET", log, ctl, colleague_headers(acme()));
  ASSERT_EQ(first.status, 200) << first.body;
  // With no after parameter, the cursor is empty.
  EXPECT_EQ(body_of(first), json({{"org", acme().id.str()}, {"vop", created.vop.id.str()}, {"cursor", ""}}));
  // after is URL-decoded before it reaches the reader: "abc%20d" becomes "abc d".
  EXPECT_EQ(body_of(send("GET", log + "?after=abc%20d", org_host(acme()), colleague_headers(acme())))["cursor"],
            "abc d");
  // The organisation of the token decides, whatever vop the path names.
  EXPECT_EQ(body_of(send("GET", log, ctl, colleague_headers(globex())))["org"], globex().id.str());
}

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
  // Refused in turn: a colleague token with an approved_handle claim, POST, another organisation's
  // host, globex on its own host, a repeated after, an unknown limit, a malformed id, and the
  // token as a plain authorization header.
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
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(send(c.method, c.target, c.host, c.headers)), c.expected)
        << c.method << " " << c.host << " " << c.target;
  }
  // The query is read before the vop segment.
  auto both = body_of(send("GET", "/v1/vops/not-a-uuid/log?x=1", ctl, colleague_headers(acme())));
  // "x" is unknown and the id is malformed, yet the message is about the query.
  EXPECT_EQ(both["error"]["message"], "Unknown or duplicate query parameter.");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
