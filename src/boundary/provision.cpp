// Provisioning an organisation's supervisor: the driver script as a child process, its JSON
// report lines, and the wait for the supervisor's health.
#include <filesystem>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "boundary/child_process.h"
#include "boundary/org_boundary.h"
#include "http/client.h"
#include "json/strict.h"
#include "model/text.h"

// The process environment. `driver_environment` walks it to build the driver's environment without
// the withheld secrets.
extern char** environ;

namespace brevant_vops::boundary {

namespace asio = boost::asio;

namespace {

// Written on the pool each time a report line names a container, so the row shows the container
// while the driver is still running. A count of zero changed rows is not treated as an error.
constexpr std::string_view UPDATE_CONTAINER = "UPDATE orgs SET runtime_container=$2 WHERE id=$1";
// Runs only after the health wait has passed. One statement sets the address, marks the state and
// step ready, and clears any reason left by an earlier failure.
constexpr std::string_view MARK_READY =
    "UPDATE orgs SET supervisor_address=$2,runtime_state='ready',runtime_step='ready',"
    "runtime_reason=NULL,runtime_updated_at=now() WHERE id=$1";

// The redirects one health attempt may follow. With `redirects` counting from 0, the eleventh
// redirect reply fails the attempt.
constexpr int max_redirects = 10;

// Compact, keys in ascending order (nlohmann's default object is ordered by key), no line end.
std::string driver_request(const BoundaryConfig& config, const limits::RuntimeLimits& limits,
                           model::Uuid org_id, const std::string& token) {
  // The whole request goes to the driver as its only input. `proof_controller` becomes JSON null
  // when it is unset, so the key is always present.
  nlohmann::json request = {
      {"assets", config.assets},
      {"binaries", config.binaries},
      {"image", config.image},
      {"import_host", config.import_host},
      {"limits", limits},
      {"org_id", org_id.str()},
      {"prefix", config.prefix},
      {"proof_controller",
       config.proof_controller ? nlohmann::json(*config.proof_controller) : nlohmann::json()},
      {"storage", config.storage},
      {"token", token},
  };
  return json::write(request);
}

// The member only when it is present and a string. A member of another type reads as absent, so a
// numeric "step" fails the protocol check instead of throwing.
const std::string* string_member(const nlohmann::json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Follows the driver's report to its end and the driver to its exit; the supervisor's address.
asio::awaitable<Result<std::string>> follow_driver(const OrgBoundary& boundary, db::Pool pool,
                                                   model::Uuid org_id, ChildProcess& driver,
                                                   std::string request) {
  // The whole request goes in before any output is read.
  const bool written = co_await driver.write_and_close(request);
  if (!written) co_return std::unexpected(boundary_error("BOUNDARY_DRIVER_FAILED"));

  // The last address reported wins, because a later line overwrites an earlier one.
  std::optional<std::string> address;
  for (;;) {
    auto line = co_await driver.read_line();
    // `read_line` yields a failure, a line, or an empty optional at the end of output. A failed
    // read and a line that is not UTF-8 both count as driver failure before any JSON parse.
    if (!line || (*line && !model::text::valid_utf8(**line)))
      co_return std::unexpected(boundary_error("BOUNDARY_DRIVER_FAILED"));
    if (!*line) break;
    // Blank lines are not skipped: they are not JSON.
    auto report = json::parse_strict(**line);
    // Arrays, strings and other scalars break the protocol just as unparseable text does.
    if (!report || !report->is_object())
      co_return std::unexpected(boundary_error("BOUNDARY_DRIVER_PROTOCOL"));
    const std::string* step = string_member(*report, "step");
    if (!step) co_return std::unexpected(boundary_error("BOUNDARY_DRIVER_PROTOCOL"));
    // Each line's step is written as progress before its other members are acted on, so a line
    // carrying a reason still leaves its step on the row.
    BV_CO_TRY_VOID(co_await boundary.progress(org_id, "provisioning", *step, std::nullopt));
    // A reported reason ends provisioning, and the reason becomes the error code as it stands.
    if (const std::string* reason = string_member(*report, "reason"))
      co_return std::unexpected(boundary_error(*reason));
    if (const std::string* container = string_member(*report, "container")) {
      BV_CO_TRY(auto changed, co_await pool.execute(UPDATE_CONTAINER, org_id, *container));
      (void)changed;
    }
    if (const std::string* reported = string_member(*report, "address")) address = *reported;
  }

  // The exit is awaited only after the output has ended. A failed exit outranks a missing address,
  // so a run that printed an address and then exited non-zero still fails as
  // BOUNDARY_PROVISION_FAILED.
  auto status = co_await driver.wait();
  if (!status) co_return std::unexpected(boundary_error("BOUNDARY_DRIVER_FAILED"));
  if (!status->success()) co_return std::unexpected(boundary_error("BOUNDARY_PROVISION_FAILED"));
  if (!address) co_return std::unexpected(boundary_error("BOUNDARY_ADDRESS_MISSING"));
  co_return std::move(*address);
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string origin_of(const boost::urls::url_view& url) {
  return std::string(url.scheme()) + "://" + std::string(url.encoded_host_and_port());
}

// One health attempt: a reply whose body is {"ok": true, "org_id": <this organisation>}, in
// whatever status, after at most ten redirects. The bearer token goes only to the supervisor's
// own origin: a redirect elsewhere is followed without it.
asio::awaitable<bool> health_answer(http::Client& client, std::string url, std::string token,
                                    std::string org_id) {
  // An address that does not parse as an absolute URI fails the attempt without sending anything.
  auto first = boost::urls::parse_absolute_uri(url);
  if (!first) co_return false;
  const std::string origin = origin_of(*first);
  for (int redirects = 0;; ++redirects) {
    http::Request request;
    request.method = "GET";
    request.url = url;
    // The origin is checked on every hop, so a redirect that comes back to the supervisor's origin
    // carries the token again.
    if (auto here = boost::urls::parse_absolute_uri(url); here && origin_of(*here) == origin)
      request.headers.emplace_back("authorization", "Bearer " + token);
    auto reply = co_await client.send(std::move(request));
    if (!reply) co_return false;
    const std::string* location = reply->header("location");
    // A redirect status without a location header is treated as a final reply, and its body is
    // checked like any other.
    if (is_redirect(reply->status) && location) {
      if (redirects >= max_redirects) co_return false;
      // A relative location resolves against the current URL, not the first one.
      auto base = boost::urls::parse_absolute_uri(url);
      auto target = boost::urls::parse_uri_reference(*location);
      if (!base || !target) co_return false;
      boost::urls::url next;
      if (!boost::urls::resolve(*base, *target, next)) co_return false;
      url = std::string(next.buffer());
      continue;
    }
    auto body = json::parse_strict(reply->body);
    if (!body || !body->is_object()) co_return false;
    auto ok = body->find("ok");
    const std::string* reported = string_member(*body, "org_id");
    // `ok` must be the boolean true, not a truthy string or number, and `org_id` must match
    // exactly, so a supervisor answering for another organisation fails.
    co_return ok != body->end() && ok->is_boolean() && ok->get<bool>() && reported &&
        *reported == org_id;
  }
}

}  // namespace

// Names are compared exactly. An entry without '=' is taken whole as its name, and a kept entry is
// copied with its value as written.
std::vector<std::string> driver_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool withheld = false;
    for (auto secret : driver_withheld) withheld = withheld || name == secret;
    if (!withheld) out.emplace_back(text);
  }
  return out;
}

asio::awaitable<Result<SupervisorEndpoint>> OrgBoundary::provision(model::Uuid org_id) const {
  // A failure resolving this organisation's effective limits ends provisioning before the driver
  // is started.
  BV_CO_TRY(auto effective, co_await limits::RuntimeLimits::effective(limits_, pool_, org_id));
  // The address stays empty until the driver reports one. The token is derived now because the
  // request carries it.
  SupervisorEndpoint endpoint{"", token(org_id)};
  const std::string request = driver_request(config_, effective, org_id, endpoint.token);

  const std::string script =
      (std::filesystem::path(config_.assets) / "ops" / "provision-org.py").string();
  // Only the script path is passed, unlike revive, which adds "--revive", the storage and the id;
  // everything else travels in the request.
  const std::vector<std::string> args = {script};
  auto executor = co_await asio::this_coro::executor;
  auto spawned = ChildProcess::spawn(executor, options_.interpreter, args, driver_environment());
  // The operating system's reason is not reported.
  if (!spawned) co_return std::unexpected(boundary_error("BOUNDARY_DRIVER_UNAVAILABLE"));
  std::unique_ptr<ChildProcess> driver = std::move(*spawned);

  auto address = co_await follow_driver(*this, pool_, org_id, *driver, request);
  // Any failure while following the driver kills it before the error is returned, whether or not
  // it has exited.
  if (!address) {
    co_await driver->kill();
    co_return std::unexpected(std::move(address).error());
  }
  endpoint.address = std::move(*address);

  // The row is marked ready only after health passes. A health failure leaves the row at its last
  // progress write.
  BV_CO_TRY_VOID(co_await wait_healthy(org_id, endpoint));
  BV_CO_TRY(auto changed, co_await pool_.execute(MARK_READY, org_id, endpoint.address));
  (void)changed;
  // The cached serving address is dropped, so the next serving lookup reads the new address from
  // the row.
  addresses_->forget(org_id);
  co_return endpoint;
}

asio::awaitable<Result<void>> OrgBoundary::wait_healthy(model::Uuid org_id,
                                                        const SupervisorEndpoint& endpoint) const {
  using namespace asio::experimental::awaitable_operators;
  // One client serves all attempts, and each request is bounded by `health_timeout`.
  http::ClientOptions client_options;
  client_options.timeout = options_.health_timeout;
  auto client = http::Client::create(client_options);
  if (!client) co_return std::unexpected(ApiError::internal());
  auto executor = co_await asio::this_coro::executor;
  // With the defaults there are 50 attempts, each followed by a 100 ms pause, the last one
  // included. The worst case is about 50 × (2 s + 0.1 s), roughly 105 s, before
  // SUPERVISOR_NOT_READY.
  for (int attempt = 1;; ++attempt) {
    // One bound for the whole attempt, redirects included.
    asio::steady_timer limit(executor, options_.health_timeout);
    auto answered = co_await (health_answer(**client, endpoint.address + "/health", endpoint.token,
                                            org_id.str()) ||
                              limit.async_wait(asio::use_awaitable));
    // Index 1 means the timer fired first and the attempt was cancelled. Index 0 holding false
    // means replies arrived but none proved health.
    if (answered.index() == 0 && std::get<0>(answered)) co_return ok();
    asio::steady_timer pause(executor, options_.health_pause);
    co_await pause.async_wait(asio::use_awaitable);
    if (attempt >= options_.health_attempts)
      co_return std::unexpected(boundary_error("SUPERVISOR_NOT_READY"));
  }
}

}  // namespace brevant_vops::boundary
