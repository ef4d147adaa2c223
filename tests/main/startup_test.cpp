// Serve start-up of the real binary against the platform stand-in and a real database: each
// refusal, the warnings in their order, and the SIGINT drain.
#include <signal.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "http/client.h"
#include "json/strict.h"
#include "process.h"
#include "support/async.h"
#include "support/database.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

namespace asio = boost::asio;

// Runs a shell command and returns everything it wrote to stdout, read in 4096-byte chunks until
// fread returns 0; stderr is not captured. The output is read to the end before pclose, and any
// nonzero wait status (a nonzero exit or a signal) throws after the output has been discarded.
std::string shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  if (::pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
  return out;
}

using Overrides = std::map<std::string, std::optional<std::string>>;

class StartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern has to be a writable char
    // array rather than a string literal.
    char pattern[] = "/tmp/brevant-startup-XXXXXX";
    dir_ = new std::string(::mkdtemp(pattern));
    // shell throws if openssl fails, which aborts suite set-up before any test can run against a
    // missing key file.
    shell("openssl genrsa -out " + *dir_ + "/identity.pem 2048 2>/dev/null");
    standin_ = new Process({"python3", source_path("platform/auth_standin.py"), "--port", "0", "--state",
                            *dir_ + "/platform", "--test-controls"},
                           {});
    std::string line = standin_->first_stdout_line();
    if (!line.starts_with("listening ")) throw std::runtime_error("stand-in: " + line + standin_->err());
    // substr(10) skips the 10 characters of "listening ", so "listening 43117" gives 43117.
    standin_port_ = std::stoi(line.substr(10));
    database_ = new TempDatabase();
  }

  static void TearDownTestSuite() {
    delete standin_;
    delete database_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  // Builds a baseline environment that passes every start-up check and then applies the overrides.
  // A value replaces the entry, and nullopt erases it. For example, {"VOPS_RECOVERY_DAYS",
  // nullopt} leaves the variable unset, while {"VOPS_RECOVERY_DAYS", ""} sets it to empty, and the
  // refusal test treats these as two separate cases.
  static std::map<std::string, std::string> environment(const Overrides& overrides, int port) {
    std::map<std::string, std::string> env = {
        {"DATABASE_URL", database_->url()},
        {"VOPS_IDENTITY_PRIV_KEY_PATH", *dir_ + "/identity.pem"},
        {"AUTH_VALIDATE_URL", "http://127.0.0.1:" + std::to_string(standin_port_)},
        {"VOPS_RECOVERY_DAYS", "30"},
        {"AUTH_CALLBACK_TOKEN", "callback-token"},
        {"VOPS_CONTROL_HOST", "control.test"},
        {"VOPS_APP_DOMAIN", "apps.test"},
        {"VOPS_AUTH_DOMAIN", "org.test"},
        {"PORT", std::to_string(port)},
    };
    for (const auto& [name, value] : overrides) {
      if (value) {
        env[name] = *value;
      } else {
        env.erase(name);
      }
    }
    return env;
  }

  // Raw static pointers: they are null until SetUpTestSuite runs and are deleted in
  // TearDownTestSuite.
  static std::string* dir_;
  static Process* standin_;
  static int standin_port_;
  static TempDatabase* database_;
};

std::string* StartupTest::dir_ = nullptr;
Process* StartupTest::standin_ = nullptr;
int StartupTest::standin_port_ = 0;
TempDatabase* StartupTest::database_ = nullptr;

// Renders overrides for failure messages, in the map's sorted key order. For example,
// {"VOPS_RECOVERY_DAYS", "0"} becomes "VOPS_RECOVERY_DAYS='0' ", and an erased entry becomes
// "VOPS_RECOVERY_DAYS=(unset) ".
std::string describe(const Overrides& overrides) {
  std::string out;
  for (const auto& [name, value] : overrides) out += name + "=" + (value ? "'" + *value + "'" : "(unset)") + " ";
  return out;
}

// Each case runs the binary once with one or two overrides on top of the baseline. It expects exit
// status 1, stderr whose last line is "Error: " followed by the case's message, no listening line
// and empty stdout. Because stderr is only checked with ends_with, warnings logged before the
// refusal are allowed.
TEST_F(StartupTest, EachRefusalStopsStartUpWithItsMessage) {
  struct Case {
    Overrides overrides;
    std::string message;
  };
  const std::string days_range = "VOPS_RECOVERY_DAYS must be between 1 and 36500";
  // These two texts, and the overflow text below, come from the integer parser rather than from
  // the service's own wording; a leading "+" is accepted, as a later test shows.
  const std::string bad_digit = "invalid digit found in string";
  const std::string runtime = "VOPS_RUNTIME must be process or unconfigured";
  const std::vector<Case> cases = {
      {{{"VOPS_IDENTITY_PRIV_KEY_PATH", std::nullopt}},
       "VOPS_IDENTITY_PRIV_KEY_PATH is required; see README.md. (IDENTITY_KEY_CONFIG_INVALID)"},
      {{{"VOPS_IDENTITY_PRIV_KEY_PATH", "/nonexistent/key.pem"}},
       "Cannot read VOPS_IDENTITY_PRIV_KEY_PATH; check its path and permissions. (IDENTITY_KEY_CONFIG_INVALID)"},
      // The platform is asked before the database is opened.
      {{{"AUTH_VALIDATE_URL", "http://127.0.0.1:1"}, {"DATABASE_URL", "postgres://nobody@127.0.0.1:1/none"}},
       "Cannot fetch the platform JWKS; check AUTH_VALIDATE_URL and auth availability. (IDENTITY_JWKS_UNAVAILABLE)"},
      {{{"AUTH_VALIDATE_URL", "http://127.0.0.1:" + std::to_string(standin_port_) + "/nowhere"}},
       "The platform JWKS request failed; redirects are not accepted. (IDENTITY_JWKS_UNAVAILABLE)"},
      {{{"VOPS_RECOVERY_DAYS", std::nullopt}}, "VOPS_RECOVERY_DAYS is required; see README.md"},
      {{{"VOPS_RECOVERY_DAYS", ""}}, "VOPS_RECOVERY_DAYS is required; see README.md"},
      {{{"VOPS_RECOVERY_DAYS", "0"}}, days_range},
      {{{"VOPS_RECOVERY_DAYS", "36501"}}, days_range},
      {{{"VOPS_RECOVERY_DAYS", "-3"}}, days_range},
      {{{"VOPS_RECOVERY_DAYS", " 30"}}, bad_digit},
      {{{"VOPS_RECOVERY_DAYS", "30d"}}, bad_digit},
      // Three spaces pass `required` unchanged and then fail as a number.
      {{{"VOPS_RECOVERY_DAYS", "   "}}, bad_digit},
      {{{"VOPS_RECOVERY_DAYS", "99999999999"}}, "number too large to fit in target type"},
      {{{"AUTH_CALLBACK_TOKEN", std::nullopt}}, "AUTH_CALLBACK_TOKEN is required; see README.md"},
      {{{"AUTH_CALLBACK_TOKEN", ""}}, "AUTH_CALLBACK_TOKEN is required; see README.md"},
      {{{"AUTH_CALLBACK_TOKEN", " \t "}},
       "AUTH_CALLBACK_TOKEN is required: the hostname namespace is service-authenticated. (INVALID_REQUEST)"},
      {{{"COOKIE_SECRET", std::string(63, 'c')}}, "Cookie secrets must contain at least 64 bytes. (INVALID_REQUEST)"},
      {{{"COOKIE_SECRET", std::string(64, 'c')}, {"COOKIE_SECRET_PREVIOUS", "short"}},
       "Cookie secrets must contain at least 64 bytes. (INVALID_REQUEST)"},
      {{{"COMMS_VOPS_SIGNING_KEY_HEX", "abc"}}, "COMMS_VOPS_SIGNING_KEY_HEX must be hex. (INVALID_REQUEST)"},
      {{{"COMMS_VOPS_SIGNING_KEY_HEX", ""}},
       "COMMS_VOPS_SIGNING_KEY_HEX requires at least 32 random bytes. (INVALID_REQUEST)"},
      // The vop store, after the hosting client and before the runtime.
      {{{"VOPS_SECRET_KEY", std::string(63, 'a')}, {"VOPS_RUNTIME", "Process"}},
       "Configure the service's 32-byte VOPS_SECRET_KEY; no secret value was returned. "
       "(SECRETS_NOT_CONFIGURED)"},
      {{{"VOPS_FILE_TOKEN", "t"}}, "Set VOPS_FILE_URL and VOPS_FILE_TOKEN together. (INVALID_REQUEST)"},
      {{{"VOPS_PUBLIC_URL", "http://vops.localhost"}},
       "VOPS_PUBLIC_URL must be an HTTPS origin without credentials or a path. (INVALID_REQUEST)"},
      {{{"VOPS_RUNTIME", "Process"}}, runtime},
      {{{"VOPS_RUNTIME", " process"}}, runtime},
      {{{"VOPS_RUNTIME", ""}}, runtime},
      {{{"VOPS_ENDPOINT_KEY", "abc"}}, "VOPS_ENDPOINT_KEY must be 64 hexadecimal characters"},
      {{{"VOPS_LIMIT_SCHEDULES_PER_VOP", "0"}}, "Trigger limits must be positive and retention at most 36500 days"},
  };
  // Every case gets a fresh free port, so a case that wrongly got as far as binding cannot collide
  // with another case.
  for (const auto& c : cases) {
    auto run = run_service({}, environment(c.overrides, free_port()));
    EXPECT_EQ(run.status, 1) << describe(c.overrides);
    EXPECT_TRUE(run.err.ends_with("Error: " + c.message + "\n")) << describe(c.overrides) << "\n" << run.err;
    // The absence of the listening line shows the refusal happened before the service began
    // serving.
    EXPECT_EQ(run.err.find("brevant-vops listening"), std::string::npos) << describe(c.overrides);
    EXPECT_EQ(run.out, "");
  }
}

// A blocking call to the stand-in (its key set, its test control routes).
http::Reply standin_call(int port, std::string method, std::string path, std::string body = "") {
  // run_sync blocks until the coroutine finishes, which is why capturing method, path and body by
  // reference is sound here. Only a transport failure throws; a reply with any HTTP status is
  // returned to the caller.
  return run_sync([&]() -> boost::asio::awaitable<http::Reply> {
    auto client = *http::Client::create({});
    http::Request request;
    request.method = std::move(method);
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.body = std::move(body);
    auto reply = co_await client->send(std::move(request));
    if (!reply) throw std::runtime_error("stand-in: " + reply.error().message);
    co_return std::move(*reply);
  }());
}

TEST_F(StartupTest, RefusesAPlatformThatPublishesTheServiceKey) {
  // The public-jwk subcommand needs only the key path, so it runs with an otherwise empty
  // environment.
  auto jwk = run_service({"identity", "public-jwk"}, {{"VOPS_IDENTITY_PRIV_KEY_PATH", *dir_ + "/identity.pem"}});
  ASSERT_EQ(jwk.status, 0) << jwk.err;
  auto document = json::parse_strict(standin_call(standin_port_, "GET", "/.well-known/jwks.json").body).value();
  document["keys"].push_back(json::parse_strict(jwk.out).value());
  json::Value script = {{"path", "/.well-known/jwks.json"}, {"status", 200}, {"body", document}};
  standin_call(standin_port_, "POST", "/__standin/script", json::write(script));
  auto run = run_service({}, environment({}, free_port()));
  standin_call(standin_port_, "DELETE", "/__standin/script");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.ends_with(
      "Error: A vops identity key is published in the platform JWKS. Remove it from auth; "
      "ADDITIONAL_JWKS_SIGNERS must remain unset for vops (D31). (IDENTITY_KEY_IN_PLATFORM_JWKS)\n"))
      << run.err;
}

// Reaching the bind step proves the day count was accepted. Holding the port makes each run exit
// instead of staying up as a server.
TEST_F(StartupTest, RecoveryDaysAtTheBoundsAndWithAPlusSignStart) {
  // Each starts past the recovery period and is stopped by the port being taken.
  asio::io_context io;
  // Binding to port 0 gets a port from the OS, and the acceptor keeps it occupied for all three
  // runs.
  asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
  const int port = taken.local_endpoint().port();
  for (const std::string days : {"1", "36500", "+30"}) {
    auto run = run_service({}, environment({{"VOPS_RECOVERY_DAYS", days}}, port));
    EXPECT_EQ(run.status, 1) << days;
    EXPECT_TRUE(run.err.ends_with("Error: Address already in use\n")) << days << "\n" << run.err;
    EXPECT_EQ(run.err.find("brevant-vops listening"), std::string::npos);
  }
}

// One connection to the service, written and read by hand so that a request can be left
// half-sent across the shutdown.
class RawClient {
 public:
  // The connect is blocking, and the socket's own io_context never needs run() because only
  // synchronous operations are used.
  explicit RawClient(int port) : socket_(io_) {
    socket_.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Raw bytes up to and including the first blank line.
  std::string read_head() {
    std::string out;
    // read_until can read past the delimiter into out, so any bytes already received after the
    // blank line are returned too. The HEAD reply used below has no body, so nothing extra arrives
    // there.
    asio::read_until(socket_, asio::dynamic_buffer(out), "\r\n\r\n");
    return out;
  }
  // Everything until the service closes the connection.
  std::string read_to_end() {
    std::string out;
    boost::system::error_code ec;
    // The end-of-stream error is swallowed on purpose; whatever arrived before the close is the
    // result.
    asio::read(socket_, asio::dynamic_buffer(out), ec);
    return out;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

// True only when the connect fails with connection_refused. A successful connect, or any other
// error, counts as still accepting.
bool refuses(int port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  return ec == asio::error::connection_refused;
}

TEST_F(StartupTest, WarnsInOrderServesAndDrainsOnSigint) {
  const int port = free_port();
  std::vector<std::string> argv = {service_binary()};
  Process service(argv, environment({}, port));
  ASSERT_TRUE(service.wait_for_stderr("brevant-vops listening")) << service.err();

  // The warnings must appear in exactly this order, with the listening line last.
  const std::vector<std::string> order = {
      "Colleague requests return COLLEAGUE_AUTH_NOT_CONFIGURED.",
      "Runtime operations return RUNTIME_NOT_CONFIGURED; set VOPS_RUNTIME=process.",
      "Recovery purge is pending ITEM-14; no expired data is destroyed.",
      "Inbox delivery returns INBOX_NOT_CONFIGURED; configure VOPS_INBOX_TOKEN_HEX and the email worker route.",
      "brevant-vops listening port=" + std::to_string(port),
  };
  // Each search starts just past the previous match, so a line found earlier in stderr does not
  // count toward a later position.
  std::size_t at = 0;
  for (const auto& line : order) {
    auto found = service.err().find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << service.err();
    at = found + line.size();
  }

  // The migrated database answers the health check.
  RawClient probe(port);
  // "connection: close" makes the service close the connection after replying, which is what ends
  // read_to_end.
  probe.send("GET /health HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n");
  std::string health = probe.read_to_end();
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  // The body's keys appear sorted, with runtime before status.
  EXPECT_TRUE(health.ends_with(R"({"runtime":{"status":"unconfigured"},"status":"ok"})")) << health;

  // A request whose first bytes are in when SIGINT arrives is still answered. A first exchange
  // makes sure the service has taken the connection off the listener's queue.
  RawClient in_flight(port);
  // This request has no connection header, so the connection stays open for the next request.
  in_flight.send("HEAD /nothing HTTP/1.1\r\nhost: control.test\r\n\r\n");
  EXPECT_TRUE(in_flight.read_head().starts_with("HTTP/1.1 404 Not Found\r\n"));
  // The head stops before its final blank line, so this request is still incomplete when the
  // signal is sent.
  in_flight.send("GET /nothing HTTP/1.1\r\nhost: control.test\r\n");
  service.signal(SIGINT);
  // Polls up to 200 times at 50 ms intervals, about 10 seconds, until the listener is closed.
  for (int i = 0; i < 200 && !refuses(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(refuses(port)) << "still accepting after SIGINT";
  // A second SIGINT does not cut the drain short.
  service.signal(SIGINT);
  // Completes the pending request after the listener has gone; the reply must still be served, and
  // it carries Connection: close.
  in_flight.send("\r\n");
  std::string answer = in_flight.read_to_end();

  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"NOT_FOUND\""), std::string::npos) << answer;

  // A clean drain exits 0 with nothing on stdout and no Error line.
  EXPECT_EQ(service.wait(), 0) << service.err();
  EXPECT_EQ(service.out(), "");
  EXPECT_EQ(service.err().find("Error:"), std::string::npos) << service.err();
}

TEST_F(StartupTest, ALogFilterThatDoesNotParseKeepsTheDefault) {
  // Erasing AUTH_CALLBACK_TOKEN makes start-up stop with exit 1 after the first warnings have been
  // logged, so no server is left running.
  auto noisy = run_service({}, environment({{"SPDLOG_LEVEL", "brevant_vops=loud=x"}, {"AUTH_CALLBACK_TOKEN", std::nullopt}}, free_port()));
  EXPECT_EQ(noisy.status, 1);
  // One event per line, stamped in UTC to the microsecond.
  EXPECT_TRUE(std::regex_search(
      noisy.err, std::regex("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z  "
                            "WARN brevant_vops: Colleague requests return "
                            "COLLEAGUE_AUTH_NOT_CONFIGURED\\.\n")))
      << noisy.err;
  auto quiet = run_service({}, environment({{"SPDLOG_LEVEL", "error"}, {"AUTH_CALLBACK_TOKEN", std::nullopt}}, free_port()));
  // With the level set to error, the warnings are suppressed; the final Error line is plain text,
  // not a stamped log event, so it is all that remains.
  EXPECT_EQ(quiet.err, "Error: AUTH_CALLBACK_TOKEN is required; see README.md\n");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

// Running migrate twice against one database must succeed silently both times, with no stdout or
// stderr output.
TEST(MigrateTest, AppliesTheMigrationsQuietlyAndOnlyOnce) {
  TempDatabase database;
  for (int round = 0; round < 2; ++round) {
    auto run = run_service({"--database-url", database.url(), "migrate"}, {});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
  // 17 rows after two rounds shows the second round added nothing.
  EXPECT_EQ(database.scalar("SELECT count(*)::text FROM _brevant_vops_migrations"), "17");
  EXPECT_EQ(database.scalar("SELECT count(*)::text FROM _brevant_vops_migrations WHERE NOT success"), "0");
}

TEST(MigrateTest, ReportsTheDatabaseClientsError) {
  // The scheme cannot be parsed, and only the "Error: " prefix is checked because the rest of the
  // text comes from the database client.
  auto run = run_service({"migrate"}, {{"DATABASE_URL", "nonsense://"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
