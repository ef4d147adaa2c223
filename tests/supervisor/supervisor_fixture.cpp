/*
 * Runs one supervisor per test and talks to it over HTTP. SetUp makes a random bearer token, a
 * fresh state folder under the temp directory, two IO threads and an HTTP client. start launches
 * the built binary as a Child with all its settings in environment variables and takes the
 * loopback base URL from the port the child reports. Every request goes through call, either
 * directly or through post, deploy, visit, health and logs, and call blocks on a coroutine run on
 * the IO threads. start must come after SetUp and before any call, because base is empty until
 * then.
 */
#include "supervisor/supervisor_fixture.h"

#include <cstdlib>
#include <unistd.h>

#include "json/strict.h"

namespace brevant_vops::testing {

namespace fs = std::filesystem;

std::string deno_binary() {
  // The Linux x64 glibc Deno build under the runtime's node_modules, resolved against the source
  // tree.
  return source_path("platform/runtime/node_modules/@deno/linux-x64-glibc/deno");
}

// X_OK checks that the file exists and that this process may execute it; REQUIRE_DENO uses the
// result to skip a test rather than fail it.
bool deno_available() { return access(deno_binary().c_str(), X_OK) == 0; }

std::string supervisor_binary() {
  // BREVANT_BINARY_DIR names the build folder; without it the path is taken relative to the
  // working directory.
  const char* dir = std::getenv("BREVANT_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/platform/supervisor/vops-supervisor";
}

void SupervisorFixture::SetUp() {
  // Two 36-character UUID strings make a 72-character token; the refusal test builds bearers of
  // the same length and of one more character from it.
  token = model::Uuid::v4().str() + model::Uuid::v4().str();
  // A random suffix gives each test its own state folder, even when runs overlap.
  state = fs::temp_directory_path() / ("vops-supervisor-test-" + model::Uuid::v4().str());
  fs::create_directories(state);
  io_ = std::make_unique<IoThreads>(2);
  http::ClientOptions options;
  // Sixty seconds is well above the limits the tests give the supervisor (1.5 s wall clock, 1 s
  // visit timeout), so those limits come back as supervisor replies, not client failures.
  options.timeout = std::chrono::seconds(60);
  client_ = *http::Client::create(options);
}

void SupervisorFixture::TearDown() {
  // The supervisor first: it removes what it made outside its state folder as it stops.
  supervisor.reset();
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of TearDown.
  fs::remove_all(state, ignored);
}

void SupervisorFixture::start(const SupervisorOptions& options) {
  // The import host and service URL are set, but to empty values, so the supervisor sees them as
  // present.
  std::vector<std::string> env{"VOPS_SUPERVISOR_ORG_ID=" + org.str(), "VOPS_SUPERVISOR_TOKEN=" + token,
                               "VOPS_SUPERVISOR_STATE=" + state.string(),
                               "VOPS_SUPERVISOR_DENO=" + deno_binary(),
                               "VOPS_SUPERVISOR_ASSETS=" + source_path("platform/runtime"),
                               "VOPS_SUPERVISOR_IMPORT_HOST=", "VOPS_SUPERVISOR_SERVICE_URL=",
                               "VOPS_SUPERVISOR_WALL_CLOCK_MS=" + options.wall_clock_ms,
                               "VOPS_SUPERVISOR_IDLE_SECONDS=" + options.idle_seconds,
                               "VOPS_SUPERVISOR_MAX_PROCESSES=" + options.max_processes,
                               "VOPS_SUPERVISOR_START_TIMEOUT_MS=" + options.start_timeout_ms,
                               // Must not reach vop code: the supervisor inherits it, Deno must not.
                               "BREVANT_LEAK_CHECK=1"};
  // When the option is empty the variable is left unset, so the supervisor picks its own visit
  // timeout.
  if (!options.visit_timeout_ms.empty()) env.push_back("VOPS_SUPERVISOR_VISIT_TIMEOUT_MS=" + options.visit_timeout_ms);
  supervisor = std::make_unique<Child>(std::vector<std::string>{supervisor_binary()}, std::move(env));
  base = "http://127.0.0.1:" + std::to_string(supervisor->port());
}

http::Reply SupervisorFixture::call(std::string method, std::string path, std::string body,
                                    http::Headers headers, std::optional<std::string> bearer) {
  // If no bearer is given, the fixture token is used; an empty string sends no authorization
  // header; any other string is sent as is, which lets tests send wrong credentials.
  std::string credential = bearer.value_or(token);
  if (!credential.empty()) headers.emplace_back("authorization", "Bearer " + credential);
  // A content type is sent only with a body, so GET requests carry none.
  if (!body.empty()) headers.emplace_back("content-type", "application/json");
  http::Request request{.method = std::move(method), .url = base + path, .headers = std::move(headers),
                        .body = std::move(body)};
  // The coroutine lambda captures nothing and takes the client and request as parameters, so its
  // frame owns its own shared_ptr copy and the request for as long as the send runs.
  auto client = client_;
  auto reply = io_->run([](std::shared_ptr<http::Client> c, http::Request r)
                            -> boost::asio::awaitable<std::expected<http::Reply, http::Failure>> {
    auto out = co_await c->send(std::move(r));
    co_return out;
  }(client, std::move(request)));
  // Transport failures throw and fail the test; HTTP error statuses come back as normal replies
  // for the test to check.
  if (!reply) throw std::runtime_error("the supervisor did not answer: " + reply.error().message);
  return std::move(*reply);
}

http::Reply SupervisorFixture::post(const std::string& path, const nlohmann::json& body) {
  return call("POST", path, json::write(body));
}

nlohmann::json SupervisorFixture::json_of(const http::Reply& reply) {
  // With exceptions off, a body that is not JSON parses to a discarded value instead of throwing,
  // so the test can still print reply.body.
  return nlohmann::json::parse(reply.body, nullptr, false);
}

model::Uuid SupervisorFixture::deploy(const model::Uuid& vop, const nlohmann::json& files,
                                      const std::string& entry, nlohmann::json env) {
  // Each deploy gets a fresh version id. The checks use EXPECT, so the id is returned even when
  // the deploy is refused.
  auto version = model::Uuid::v4();
  auto reply = post("/deploy", {{"entry", entry}, {"env", env}, {"files", files}, {"org_id", org.str()},
                                {"version_id", version.str()}, {"vop_id", vop.str()}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json_of(reply).value("version_id", ""), version.str());
  return version;
}

http::Reply SupervisorFixture::visit(const model::Uuid& vop, const model::Uuid& version,
                                     std::string method, std::string body, http::Headers headers) {
  // The serve route carries the vop and version ids in its path.
  return call(std::move(method), "/serve/" + vop.str() + "/" + version.str(), std::move(body),
              std::move(headers));
}

nlohmann::json SupervisorFixture::health() { return json_of(call("GET", "/health")); }

std::vector<nlohmann::json> SupervisorFixture::logs() {
  // Reads one page without acknowledging anything, so repeated calls see the same pending records
  // plus any new ones.
  auto page = json_of(call("GET", "/logs"));
  std::vector<nlohmann::json> out;
  for (auto& r : page["logs"]) out.push_back(r);
  return out;
}

}  // namespace brevant_vops::testing
