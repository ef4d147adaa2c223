/*
 * Supports the control API tests with one database, IO thread pool, event loops, connection pool
 * and `Standin` auth server per test suite, and a new store, app state and loopback server for
 * each test. Tests send raw HTTP/1.1 requests to that server, with session headers for members or
 * signed bearer tokens for colleagues and services, and reduce the replies to status and
 * error-code strings. SetUpTestSuite must run before SetUp, because SetUp reads the pool and auth
 * it creates. TearDown stops the server, and TearDownTestSuite then frees the shared resources in
 * dependency order.
 */
#include "web/control/control_fixture.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "auth/comms_auth.h"
#include "auth/platform_auth.h"
#include "secrets/key.h"
#include "store/vop_store.h"
#include "auth/tokens.h"
#include "db/migrator.h"
#include "json/strict.h"
#include "web/test_key.h"
#include "web/entry.h"
#include "web/host.h"

namespace brevant_vops::testing {

namespace {

namespace tokens = auth::testing;

// The same secret configures both platform auth and the app state's cookie key.
const std::string cookie_secret(64, 'c');

// Each org gets new ids and the session "s-" plus the member name. The two orgs are built once
// each through function-local statics.
TestOrg make_org(std::string slug, std::string member, std::string email) {
  return TestOrg{model::Uuid::v4(), std::move(slug), model::Uuid::v4(), "s-" + member,
                 std::move(email)};
}

// Each org is configured with one owner whose session is the one `member_headers` sends, so the
// `Standin` server knows those sessions.
nlohmann::json standin_config() {
  nlohmann::json orgs = nlohmann::json::array();
  for (const TestOrg* org : {&ControlTest::acme(), &ControlTest::globex()}) {
    orgs.push_back({{"id", org->id.str()},
                    {"slug", org->slug},
                    {"members",
                     {{{"id", org->member_id.str()},
                       {"email", org->email},
                       {"role", "owner"},
                       {"sessions", {org->session}}}}}});
  }
  return {{"callback_token", "cb"}, {"orgs", orgs}};
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Request entry, with the control API answered by `routes` in place of the service's table.
boost::asio::awaitable<web::Response> routed(std::shared_ptr<const web::Routes> routes,
                                             std::shared_ptr<const web::AppState> state,
                                             web::Request request) {
  // Every exit passes the HEAD flag to `finish`, including the early errors.
  const bool head = request.head.method == "HEAD";
  auto host = web::request_host(request.head.headers);
  if (!host) co_return web::finish(std::unexpected(host.error()), head);
  auto to = web::destination(*state, *host, request.head.path());
  // Any host that does not resolve to the control API gets the missing error, so routes installed
  // by `serve_routes` only answer control-host requests.
  if (to.kind != web::Destination::Kind::control)
    co_return web::finish(std::unexpected(ApiError::missing()), head);
  auto outcome = co_await web::route(*routes, *state, std::move(request), std::move(*host),
                                     std::move(to.org_label));
  co_return web::finish(std::move(outcome), head);
}

}  // namespace

const TestOrg& ControlTest::acme() {
  // Function-local statics make the label, ids and session fixed for the whole process, so
  // `standin_config` and the tests see the same org.
  static const TestOrg org = make_org(unique_label("acme"), "ada", "ada@acme.example");
  return org;
}

const TestOrg& ControlTest::globex() {
  static const TestOrg org = make_org(unique_label("globex"), "bob", "bob@globex.example");
  return org;
}

Headers ControlTest::member_headers(const TestOrg& org, bool with_client) {
  Headers headers = {{"x-session-token", org.session}};
  if (with_client) headers.emplace_back("x-brevant-client", "router-tests");
  return headers;
}

// Claims start from the defaults at the current time, with this org and a new `jti`. Overrides are
// applied last, so they can add keys or replace any default, including `org_id`. For example,
// {"autonomy":"draft"} adds an autonomy claim.
std::string ControlTest::colleague_bearer(const TestOrg& org, const nlohmann::json& overrides) {
  auto claims = tokens::colleague_claims(now_seconds());
  claims["org_id"] = org.id.str();
  claims["jti"] = model::Uuid::v4().str();
  for (const auto& [key, value] : overrides.items()) claims[key] = value;
  return tokens::bearer(tokens::sign(claims));
}

std::string ControlTest::service_bearer(const TestOrg& org) {
  auto claims = tokens::service_claims(now_seconds());
  claims["org_id"] = org.id.str();
  claims["jti"] = model::Uuid::v4().str();
  return tokens::bearer(tokens::sign(claims));
}

Headers ControlTest::colleague_headers(const TestOrg& org, const nlohmann::json& overrides) {
  return {{"authorization", colleague_bearer(org, overrides)}, {"x-brevant-client", "comms"}};
}

Headers ControlTest::service_headers(const TestOrg& org) {
  return {{"authorization", service_bearer(org)}, {"x-brevant-client", "comms"}};
}

std::string ControlTest::unique_label(std::string_view prefix) {
  static std::atomic<int> next{0};
  // Distinct across the processes of one test run too: the stand-in and database are per
  // suite, but labels reach the fake hosting client, which is per test.
  return std::string(prefix) + "-" + model::Uuid::v4().str().substr(0, 8) + "-" +
         std::to_string(next++);
}

// A content-length is sent whenever there is a body, and also for an empty POST or PUT, where it
// is 0. "connection: close" lets the exchange end when the server closes the socket, and a HEAD
// reply is read without a body.
Reply ControlTest::send(std::string_view method, std::string_view target, std::string_view host,
                        const Headers& headers, std::string_view body) {
  std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nhost: " +
                    std::string(host) + "\r\n";
  for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT")
    raw += "content-length: " + std::to_string(body.size()) + "\r\n";
  raw += "connection: close\r\n\r\n";
  raw += body;
  return exchange(port_, raw, method == "HEAD");
}

// A reply that is not JSON records a test failure but returns null so the test can go on.
nlohmann::json parsed(const Reply& reply) {
  auto body = json::parse_strict(reply.body);
  if (!body) ADD_FAILURE() << "not JSON: " << reply.body;
  return body ? *body : nlohmann::json();
}

nlohmann::json body_of(const Reply& reply) {
  return json::parse_strict(reply.body).value_or(nlohmann::json());
}

// A reply of 400 or above must carry string error code and message fields. Otherwise nlohmann's
// `get` throws and the test fails there.
std::string refusal(const Reply& reply) {
  if (reply.status < 400) return std::to_string(reply.status);
  nlohmann::json body = parsed(reply);
  return std::to_string(reply.status) + " " + body["error"]["code"].get<std::string>() + " " +
         body["error"]["message"].get<std::string>();
}

// nlohmann's default object type keeps keys sorted, so the result is in alphabetical order.
std::vector<std::string> keys(const nlohmann::json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Unlike `refusal`, this gives the status alone when the body has no error object, and it leaves
// out the message.
std::string ControlTest::outcome(const Reply& reply) {
  std::string out = std::to_string(reply.status);
  if (reply.status < 400) return out;
  auto body = json::parse_strict(reply.body);
  if (!body || !body->is_object() || !body->contains("error")) return out;
  return out + " " + (*body)["error"]["code"].get<std::string>();
}

// After a failed creation the test has nothing to work on, so this throws after recording the
// failure instead of returning.
db::Created ControlTest::create_vop(const TestOrg& org, std::string name) {
  if (name.empty()) name = unique_label("vop");
  db::Owner owner{org.slug, org.id, org.member_id};
  model::Author author{model::AuthorKind::member, org.member_id, "router-tests", std::nullopt};
  model::CreateVop body{std::move(name), "main.ts", {{"main.ts", "export default () => 'hi'"}},
                        std::nullopt};
  auto created = run(store->create(owner, author, body));
  if (!created) {
    ADD_FAILURE() << "creation refused: " << created.error().debug();
    throw std::runtime_error("creation refused");
  }
  return std::move(*created);
}

// Any failure here throws, which stops the suite before any test runs.
void ControlTest::SetUpTestSuite() {
  db_ = new TempDatabase();
  io_ = new IoThreads(4);
  loops_ = new web::EventLoops(3);
  loops_->start();
  db::PoolOptions options;
  options.max_connections = 12;
  pool_ = new db::Pool(io_->run(db::connect(db_->url(), options)).value());
  if (auto migrated = io_->run(db::run_migrations(*pool_)); !migrated)
    throw std::runtime_error("migrations failed: " + migrated.error().message);
  standin_ = new auth::testing::Standin(standin_config());

  auto platform = auth::PlatformAuth::create(standin_->base() + "/", {cookie_secret});
  if (!platform) throw std::runtime_error("platform auth: " + platform.error().debug());
  auto comms = auth::CommsAuth::create(*platform, tokens::key_hex);
  if (!comms) throw std::runtime_error("comms auth: " + comms.error().debug());
  // The auth handle is held in a heap-allocated `shared_ptr` so the static member can be a plain
  // pointer, deleted in TearDownTestSuite.
  auth_ = new std::shared_ptr<const auth::Auth>(*comms);
}

// The owners go first: auth, then the `Standin` server, then the pool, before the threads and
// database it uses.
void ControlTest::TearDownTestSuite() {
  delete auth_;
  auth_ = nullptr;
  delete standin_;
  standin_ = nullptr;
  delete pool_;
  pool_ = nullptr;
  delete io_;
  io_ = nullptr;
  // Last: work destroyed with io_ may still close sessions that moved to a loop.
  delete loops_;
  loops_ = nullptr;
  delete db_;
  db_ = nullptr;
}

// The runtime and hosting objects are new for each test, so calls recorded by one test never reach
// the next.
void ControlTest::SetUp() {
  runtime = std::make_shared<FakeRuntime>();
  hosting = std::make_shared<FakeHosting>();
  db::StoreOptions options;
  options.pool_connections = 12;
  store = std::make_shared<const db::Store>(pool(), runtime, hosting, 30, options);

  state.store = store;
  state.auth = *auth_;
  state.identity = test_signer();
  state.control_host = std::string(control_host);
  state.app_domain = std::string(app_domain);
  state.auth_domain = std::string(auth_domain);
  state.cookie_key = web::AppState::cookie_key_from({cookie_secret});
  start(web::router(state));
}

void ControlTest::TearDown() { stop(); }

void ControlTest::serve_routes(web::Routes routes) {
  stop();
  routes_ = std::make_shared<const web::Routes>(std::move(routes));
  auto shared_state = std::make_shared<const web::AppState>(state);
  // The handler holds a copy of `state` taken here, so later changes to `state` reach it only when
  // this is called again.
  start([routes = routes_, shared_state](web::Request request) {
    return routed(routes, shared_state, std::move(request));
  });
}

void ControlTest::use_vop_store(std::optional<std::string> database_url,
                                std::optional<brevant_vops::store::FileBackend> files) {
  auto key = secrets::SecretKey::from_hex(
      "f0e1d2c3b4a5968778695a4b3c2d1e0f00112233445566778899aabbccddeeff");
  // This is an ASSERT in a void function, so a failure returns early and leaves `state.vops`
  // unchanged.
  ASSERT_TRUE(key);
  auto vops = brevant_vops::store::VopStore::create(pool(), std::make_shared<const secrets::SecretKey>(std::move(*key)),
                                      std::move(database_url), std::nullopt, std::move(files));
  ASSERT_TRUE(vops) << vops.error().body.message;
  state.vops = *vops;
}

// This rebuilds the router from the current `state`, so edits made since the last start are picked
// up.
void ControlTest::restart() {
  stop();
  start(web::router(state));
}

void ControlTest::restart(triggers::Config settings) {
  stop();
  start(web::with_extension<triggers::Config>(
      web::router(state), std::make_shared<const triggers::Config>(std::move(settings))));
}

void ControlTest::start(web::Handler handler) {
  // Binding port 0 lets the system pick a free port, and `send` then uses the recorded port.
  auto bound = web::Server::bind(*loops_, 0);
  if (!bound) throw std::runtime_error("bind: " + bound.error());
  server_ = *bound;
  port_ = server_->local_port();
  served_ = std::make_shared<std::promise<void>>();
  // The promise is set when the serve coroutine ends, whether normally or by an exception, which
  // is what `stop` waits for.
  boost::asio::co_spawn(io_->io(), server_->serve(std::move(handler)),
                        [served = served_](std::exception_ptr) { served->set_value(); });
}

void ControlTest::stop() {
  // Calling this with no server is a no-op, so calling it twice is harmless.
  if (!server_) return;
  server_->shutdown();
  // Waiting for the serve coroutine to finish before the next `start` keeps two servers from
  // running at once.
  served_->get_future().wait();
  server_.reset();
}

}  // namespace brevant_vops::testing
