#pragma once
// The real service binary with the supervisor-backed runtime, which provisions a real supervisor
// through the local driver, running vop code in Deno; plus a `ProcessPerVopRuntime` built against
// the same database and supervisor, as the vop front door calls it. Shared by the end-to-end tests.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "boundary/config.h"
#include "boundary/org_boundary.h"
#include "db/pool.h"
#include "db/store_rows.h"
#include "json/strict.h"
#include "limits/runtime_limits.h"
#include "model/version.h"
#include "model/vop.h"
#include "process.h"
#include "runtime/process_runtime.h"
#include "secrets/key.h"
#include "store/vop_store.h"
#include "support/async.h"
#include "support/database.h"
#include "support/object_store.h"
#include "triggers/invocation.h"
#include "web/message.h"

namespace brevant_vops::testing::e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

inline const std::string org = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
inline const std::string session = "e2e-session-ada";
inline const std::string supervisor_key(64, '5');
inline const std::string secret_key(64, '7');
inline const std::string inbox_token(64, '9');

inline std::string deno_binary() { return source_path("platform/runtime/node_modules/@deno/linux-x64-glibc/deno"); }
inline std::string supervisor_image() {
  const char* dir = std::getenv("BREVANT_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/platform/supervisor/vops-supervisor";
}

inline void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

inline Json file(const std::string& path, const std::string& content) { return {{"path", path}, {"content", content}}; }

// The vop's files: its handler logs one line per visit and answers `greeting`; the two run
// files throw and overrun.
inline Json files(const std::string& greeting) {
  return Json::array(
      {file("main.ts", "export default (request: Request) => {\n"
                       "  console.log('visited ' + new URL(request.url).pathname);\n"
                       "  return new Response('" + greeting + "');\n"
                       "};\n"),
       file("fail.ts", "export default () => { throw new Error('the run broke'); };\n"),
       file("slow.ts", "export default () => new Promise((done) => setTimeout(done, 60000));\n")});
}

struct Answer {
  int status;
  Json body;
};

class ServiceWithSupervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(deno_binary().c_str(), X_OK) != 0) GTEST_SKIP() << "Deno is not installed (make installs it)";
    if (access(supervisor_image().c_str(), X_OK) != 0) GTEST_SKIP() << "the supervisor is not built";

    char pattern[] = "/tmp/brevant-e2e-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    storage_ = dir_ / "runtime";
    fs::create_directories(storage_);
    shell("openssl genrsa -out " + (dir_ / "identity.pem").string() + " 2048 2>/dev/null");

    std::ifstream example(source_path("platform/standin.example.json"));
    auto config = Json::parse(example);
    config["callback_token"] = "e2e-callback-token";
    config["app_domain"] = "vops.localhost";
    config["orgs"][0]["members"][0]["sessions"] = Json::array({session});
    std::ofstream(dir_ / "standin.json") << config.dump();
    std::vector<std::string> standin_args{"python3", source_path("platform/auth_standin.py"), "--port", "0",
                                          "--state", (dir_ / "platform").string(), "--config",
                                          (dir_ / "standin.json").string()};
    if (with_standin_controls_) standin_args.push_back("--test-controls");
    standin_ = std::make_unique<Process>(std::move(standin_args), std::map<std::string, std::string>{});
    const std::string line = standin_->first_stdout_line();
    ASSERT_TRUE(line.starts_with("listening ")) << line << standin_->err();
    standin_base_ = "http://127.0.0.1:" + line.substr(10);

    port_ = free_port();
    const std::string port = std::to_string(port_);
    std::map<std::string, std::string> env = {
        {"DATABASE_URL", database_.url()},
        {"VOPS_IDENTITY_PRIV_KEY_PATH", (dir_ / "identity.pem").string()},
        {"AUTH_VALIDATE_URL", standin_base_},
        {"AUTH_CALLBACK_TOKEN", "e2e-callback-token"},
        {"VOPS_RECOVERY_DAYS", "30"},
        {"VOPS_CONTROL_HOST", "localhost"},
        {"VOPS_APP_DOMAIN", "vops.localhost"},
        {"VOPS_AUTH_DOMAIN", "org.localhost"},
        {"PORT", port},
        {"VOPS_SECRET_KEY", secret_key},
        {"VOPS_INBOX_TOKEN_HEX", inbox_token},
        {"VOPS_PUBLIC_URL", "https://localhost:" + port},
        {"VOPS_RUNTIME", "process"},
        {"VOPS_SUPERVISOR_KEY", supervisor_key},
        {"VOPS_RUNTIME_ASSETS", source_path("platform/runtime")},
        {"VOPS_RUNTIME_BINARIES", deno_binary()},
        {"VOPS_RUNTIME_IMAGE", supervisor_image()},
        {"VOPS_RUNTIME_STORAGE", storage_.string()},
        {"VOPS_IMPORT_HOST", "localhost:" + port},
        {"VOPS_RUNTIME_SERVICE_URL", "http://localhost:" + port},
        // A short run-time limit, so that an overrun is seen quickly.
        {"VOPS_LIMIT_RUN_SECONDS", "1"},
        {"VOPS_LIMIT_LOG_LINES_PER_RUN", "1000"},
        {"VOPS_LOG_RING_LINES", "10000"},
        // The supervisor is detached from the service; it ends with this test process.
        {"VOPS_SUPERVISOR_EXIT_WITH_PID", std::to_string(::getpid())},
        // Out of vop code's reach, as make run sets it (the driver never sees DATABASE_URL).
        {"VOPS_RUNTIME_PRIVATE_PORTS", std::to_string(database_port())},
    };
    for (const auto& [name, value] : extra_env_) env[name] = value;
    if (with_object_store_) {
      objects_ = std::make_unique<ObjectStore>();
      env["VOPS_FILE_URL"] = objects_->base();
      env["VOPS_FILE_TOKEN"] = objects_->token();
      env["VOPS_FILE_BUCKET"] = "e2e-files";
    }
    service_ = std::make_unique<Process>(std::vector<std::string>{service_binary(), "serve"}, env);
    ASSERT_TRUE(service_->wait_for_stderr("brevant-vops listening")) << service_->err();
    // Its log is read to the end on a thread of its own, so that a full pipe never stalls it.
    drain_ = std::thread([this] {
      // A quiet minute only ends one read; reading goes on until the service has ended.
      while (true) {
        try {
          service_->wait();
          return;
        } catch (const std::runtime_error&) {
        }
      }
    });

    http::ClientOptions options;
    options.timeout = std::chrono::seconds(120);
    client_ = *http::Client::create(options);
    pool_ = io_.run(db::connect(database_.url())).value();
  }

  void TearDown() override {
    runtime_.reset();
    vops_.reset();
    boundary_.reset();
    pool_ = db::Pool();
    if (service_) {
      stop_service();
      if (HasFailure()) std::cerr << "service log:\n" << service_->err();
    }
    // The supervisor is no child of ours: it is stopped by its recorded pid, and stops its
    // vop processes on the way out.
    std::ifstream recorded_file(storage_ / org / "supervisor.json");
    auto recorded = Json::parse(recorded_file, nullptr, false);
    if (recorded.is_object() && recorded["pid"].is_number_integer()) {
      const pid_t pid = recorded["pid"].get<int>();
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_NE(::kill(pid, 0), 0) << "the supervisor outlived the test";
      ::kill(pid, SIGKILL);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  Answer api(std::string method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    http::Request request{.method = std::move(method),
                          .url = "http://localhost:" + std::to_string(port_) + "/v1/orgs/" + org + path,
                          .headers = {{"x-session-token", session}, {"x-brevant-client", "e2e-test"}},
                          .body = {}};
    if (body) {
      request.headers.emplace_back("content-type", "application/json");
      request.body = brevant_vops::json::write(*body);
    }
    auto reply = send(std::move(request));
    return {reply.status, Json::parse(reply.body, nullptr, false)};
  }

  http::Reply send(http::Request request) {
    auto reply = io_.run([](std::shared_ptr<http::Client> c, http::Request r)
                             -> boost::asio::awaitable<std::expected<http::Reply, http::Failure>> {
      auto out = co_await c->send(std::move(r));
      co_return out;
    }(client_, std::move(request)));
    if (!reply) throw std::runtime_error("no answer: " + reply.error().message);
    return std::move(*reply);
  }

  // The runtime as the service builds it, on the same database, key and settings.
  void build_runtime() {
    limits::RuntimeLimits limits;
    limits.wall_clock_ms = 1000;
    limits.log_lines_per_run = 1000;
    limits.log_ring_lines = 10000;
    boundary::BoundaryConfig config;
    config.supervisor_key = boundary::decode_hex(supervisor_key).value();
    config.assets = source_path("platform/runtime");
    config.binaries = deno_binary();
    config.image = supervisor_image();
    config.storage = storage_.string();
    config.import_host = "localhost:" + std::to_string(port_);
    boundary_ = std::make_shared<const boundary::OrgBoundary>(config, pool_, limits);
    auto key = std::make_shared<const secrets::SecretKey>(std::move(secrets::SecretKey::from_hex(secret_key).value()));
    vops_ = store::VopStore::create(pool_, key, database_.url(),
                                        "https://localhost:" + std::to_string(port_), std::nullopt)
                    .value();
    runtime_ = runtime::ProcessPerVopRuntime::create(pool_, boundary_, vops_, limits).value();
  }

  // One row of the query, read as T on the loop (a bare row never leaves it).
  template <class T>
  T read_one(std::string_view sql, std::string id) {
    return io_
        .run([](db::Pool pool, std::string_view sql, std::string id) -> boost::asio::awaitable<Result<T>> {
          BV_CO_TRY(auto row, co_await pool.query_one(sql, id));
          co_return db::record<T>(row);
        }(pool_, sql, std::move(id)))
        .value();
  }
  model::Vop vop(const std::string& id) { return read_one<model::Vop>("SELECT * FROM vops WHERE id=$1::uuid", id); }
  model::Version version(const std::string& id) {
    return read_one<model::Version>("SELECT * FROM versions WHERE id=$1::uuid", id);
  }

  Result<web::Response> visit(const model::Vop& v, const model::Version& ver, const std::string& path) {
    return io_.run([](std::shared_ptr<runtime::ProcessPerVopRuntime> rt, model::Vop v, model::Version ver,
                      std::string url) -> boost::asio::awaitable<Result<web::Response>> {
      web::Head head;
      head.method = "GET";
      head.target = url;
      head.headers = {{"host", "hello.acme.vops.localhost"}};
      auto request = web::Request::with_body(std::move(head), "");
      auto out = co_await rt->serve(v, ver, request);
      co_return out;
    }(runtime_, v, ver, "http://hello.acme.vops.localhost" + path));
  }

  Result<void> run(const model::Vop& v, const model::Version& ver, const std::string& file_path) {
    return io_.run([](std::shared_ptr<runtime::ProcessPerVopRuntime> rt, model::Vop v, model::Version ver,
                      std::string path) -> boost::asio::awaitable<Result<void>> {
      auto invocation = triggers::Invocation::schedule(model::Uuid::v4(), std::move(path), std::nullopt);
      auto out = co_await rt->invoke(v, ver, invocation);
      co_return out;
    }(runtime_, v, ver, file_path));
  }

  boundary::SupervisorEndpoint endpoint() {
    auto id = model::Uuid::parse(org).value();
    return io_.run([](std::shared_ptr<const boundary::OrgBoundary> b, model::Uuid id)
                       -> boost::asio::awaitable<Result<boundary::SupervisorEndpoint>> {
             auto out = co_await b->endpoint(id);
             co_return out;
           }(boundary_, id))
        .value();
  }

  // Straight to the supervisor, without the runtime's staging retry: answers only when the
  // version is already staged there.
  http::Reply supervisor_visit(const std::string& vop_id, const std::string& version_id) {
    auto at = endpoint();
    return send(http::Request{.method = "GET",
                              .url = at.address + "/serve/" + vop_id + "/" + version_id,
                              .headers = {{"authorization", "Bearer " + at.token},
                                          {"x-vops-request-url", "http://hello.acme.vops.localhost/direct"}},
                              .body = {}});
  }

  Json supervisor_health() {
    auto at = endpoint();
    auto reply = send(http::Request{.method = "GET", .url = at.address + "/health",
                                    .headers = {{"authorization", "Bearer " + at.token}}, .body = {}});
    return Json::parse(reply.body, nullptr, false);
  }

  // Rows of `vop_id` in vop_logs with this stream and message.
  int log_rows(const std::string& vop_id, const std::string& stream, const std::string& message) {
    return io_
        .run([](db::Pool pool, std::string vop_id, std::string stream,
                std::string message) -> boost::asio::awaitable<Result<std::int64_t>> {
          BV_CO_TRY(auto row, co_await pool.query_one(
                                  "SELECT count(*) AS n FROM vop_logs WHERE vop_id=$1::uuid AND stream=$2 "
                                  "AND message=$3",
                                  vop_id, stream, message));
          co_return row.get<std::int64_t>("n");
        }(pool_, vop_id, stream, message))
        .value();
  }

  // The rows of `sql` (its text parameters cast in the statement) as a JSON array of objects.
  Json rows(const std::string& sql, std::vector<std::string> params = {}) {
    const std::string wrapped = "SELECT coalesce(json_agg(r),'[]'::json)::text AS j FROM (" + sql + ") r";
    return io_
        .run([](db::Pool pool, std::string sql, std::vector<std::string> params)
                 -> boost::asio::awaitable<Result<Json>> {
          db::Params bound;
          for (auto& p : params) bound.emplace_back(std::move(p));
          BV_CO_TRY(auto row, co_await pool.query_one(sql, std::move(bound)));
          co_return Json::parse(row.get<std::string>("j"));
        }(pool_, wrapped, std::move(params)))
        .value();
  }

  void execute(const std::string& sql, std::vector<std::string> params = {}) {
    io_.run([](db::Pool pool, std::string sql, std::vector<std::string> params)
                -> boost::asio::awaitable<Result<void>> {
         db::Params bound;
         for (auto& p : params) bound.emplace_back(std::move(p));
         BV_CO_TRY_VOID(co_await pool.execute(sql, std::move(bound)));
         co_return ok();
       }(pool_, sql, std::move(params)))
        .value();
  }

  // Stops the service and answers all it logged.
  std::string stop_service() {
    if (drain_.joinable()) {
      service_->signal(SIGTERM);
      drain_.join();
    }
    return service_->err();
  }

  // Waits until the line is collected or `bound` has passed.
  bool collected_within(const std::string& vop_id, const std::string& stream, const std::string& message,
                        std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    while (true) {
      if (log_rows(vop_id, stream, message) > 0) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  int database_port() const {
    const std::string url = database_.url();
    const auto at = url.rfind('@');
    const auto colon = url.find(':', at);
    return std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1));
  }

  // Set in a test class's constructor to give the service the object-store stand-in.
  bool with_object_store_ = false;
  // Set in a test class's constructor: more settings of the service (and so of the driver).
  std::map<std::string, std::string> extra_env_;
  std::unique_ptr<ObjectStore> objects_;
  IoThreads io_{2};
  TempDatabase database_;
  fs::path dir_;
  fs::path storage_;
  std::unique_ptr<Process> standin_;
  // The stand-in's origin, for its test controls (/__standin/...), which answer only when a
  // test class's constructor sets `with_standin_controls_`: they stay closed as under make run.
  std::string standin_base_;
  bool with_standin_controls_ = false;
  int port_ = 0;
  std::unique_ptr<Process> service_;
  std::thread drain_;
  std::shared_ptr<http::Client> client_;
  db::Pool pool_;
  std::shared_ptr<const boundary::OrgBoundary> boundary_;
  std::shared_ptr<runtime::ProcessPerVopRuntime> runtime_;
  std::shared_ptr<const store::VopStore> vops_;
};

}  // namespace brevant_vops::testing::e2e
