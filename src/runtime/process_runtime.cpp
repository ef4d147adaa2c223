/*
 * Talks to an organisation's supervisor over HTTP on behalf of the supervisor-backed runtime.
 * Every call goes through `control`, which sends JSON with a bearer token to an endpoint from the
 * boundary, parses the reply strictly and maps transport and status failures to API errors.
 * `stage` posts a version's files and freshly read environment to `/deploy`; `deploy` and `invoke`
 * stage first, and `invoke` then runs the trigger. `reconcile` builds a snapshot of every vop of
 * the organisation from the database and posts it, and `committed` and the maintenance loop call
 * it. `healthy` probes each ready organisation.
 */
#include "runtime/process_runtime.h"

#include <algorithm>
#include <utility>

#include "json/strict.h"
#include "log/log.h"
#include "log/targets.h"
#include "model/version.h"
#include "model/vop.h"
#include "triggers/invocation.h"

namespace brevant_vops::runtime {

namespace {


constexpr std::string_view ready_orgs_sql = "SELECT id FROM orgs WHERE runtime_state='ready'";

// One row per vop of the organisation, deleted ones included. Each row gives the id, the current
// version, a deleted flag, the highest history sequence (0 if none) and an object mapping branch
// name to head version for branches with a head ('{}' if none).
constexpr std::string_view reconcile_sql =
    "SELECT k.id,k.current_version_id,k.deleted_at IS NOT NULL,COALESCE((SELECT max(e.sequence) "
    "FROM history_events e WHERE e.org_id=$1 AND e.vop_id=k.id),0),COALESCE((SELECT "
    "jsonb_object_agg(b.name,b.current_version_id) FROM vop_branches b WHERE b.org_id=k.org_id "
    "AND b.vop_id=k.id AND b.current_version_id IS NOT NULL),'{}'::jsonb) FROM vops k WHERE "
    "k.org_id=$1";

// Stops a version that belongs to another vop or organisation from being staged or invoked under
// this vop.
bool owns(const model::Vop& vop, const model::Version& version) {
  return version.org_id == vop.org_id && version.vop_id == vop.id;
}

// A member of a reply object, or null.
nlohmann::json member_or_null(const nlohmann::json& reply, const char* name) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(name);
  return it == reply.end() ? nlohmann::json(nullptr) : *it;
}

// Only a JSON boolean true counts; the string "true" or a missing member is false.
bool is_true(const nlohmann::json& reply, const char* name) {
  auto value = member_or_null(reply, name);
  return value.is_boolean() && value.get<bool>();
}

bool string_equals(const nlohmann::json& reply, const char* name, std::string_view expected) {
  auto value = member_or_null(reply, name);
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

}  // namespace

ApiError supervisor_unavailable() {
  return ApiError(503, "SUPERVISOR_UNAVAILABLE", "The org supervisor could not complete the request.");
}

ApiError supervisor_protocol_error() {
  return ApiError(502, "SUPERVISOR_PROTOCOL_ERROR", "The org supervisor returned an invalid response.");
}

ApiError response_body_limit() {
  return ApiError(502, "RESPONSE_BODY_LIMIT", "The response exceeds the 8 MiB transport limit.");
}

// Maps a transport failure to an API error: an oversized reply becomes 502 RESPONSE_BODY_LIMIT,
// and every other failure becomes 503 SUPERVISOR_UNAVAILABLE.
Result<http::Reply> bounded(std::expected<http::Reply, http::Failure> outcome) {
  if (outcome) return std::move(*outcome);
  if (outcome.error().kind == http::FailureKind::too_large) return std::unexpected(response_body_limit());
  return std::unexpected(supervisor_unavailable());
}

// Keeps the supervisor's HTTP status, takes `error.code` when it is a string and passes
// `error.details` through untyped. E.g. status 409 with {"error":{"code":"X"}} gives 409 X with
// null details, while a body without an error object gives the same status with
// SUPERVISOR_PROTOCOL_ERROR.
ApiError supervisor_error(int status, const nlohmann::json& reply) {
  std::string code = "SUPERVISOR_PROTOCOL_ERROR";
  nlohmann::json details = nullptr;
  if (reply.is_object()) {
    if (auto error = reply.find("error"); error != reply.end() && error->is_object()) {
      if (auto c = error->find("code"); c != error->end() && c->is_string()) code = c->get<std::string>();
      if (auto d = error->find("details"); d != error->end()) details = *d;
    }
  }
  return ApiError(status, code, "The isolated runtime refused the operation.").details(std::move(details));
}

nlohmann::json reconcile_message(model::Uuid org_id, const std::vector<ReconcileRow>& rows) {
  auto branch_heads = nlohmann::json::object();
  auto committed = nlohmann::json::object();
  auto deleted = nlohmann::json::array();
  auto revisions = nlohmann::json::object();
  for (const auto& row : rows) {
    const auto id = row.vop_id.str();
    // Deleted vops are listed under `deleted` and get no branch heads; a heads value that is not
    // an object is sent as {}.
    if (!row.deleted) branch_heads[id] = row.branch_heads.is_object() ? row.branch_heads : nlohmann::json::object();
    // `committed` is written whenever a current version exists, for deleted vops too.
    if (row.current_version_id) committed[id] = row.current_version_id->str();
    if (row.deleted) deleted.push_back(id);
    // Revisions are sent as decimal strings, e.g. 42 becomes "42".
    revisions[id] = std::to_string(row.revision);
  }
  return {{"branch_heads", std::move(branch_heads)},
          {"committed", std::move(committed)},
          {"deleted", std::move(deleted)},
          {"org_id", org_id.str()},
          {"revisions", std::move(revisions)}};
}

http::ClientOptions ProcessPerVopRuntime::client_options(const limits::RuntimeLimits& limits) {
  http::ClientOptions options;
  // Saturating: the limit is bounded by validation, but a total time-out must never wrap.
  const std::uint64_t wall = std::min<std::uint64_t>(limits.wall_clock_ms, 1'000'000'000'000ULL);
  options.timeout = std::chrono::milliseconds(std::max<std::uint64_t>(wall + 5000, 50'000));
  options.connect_timeout = std::chrono::milliseconds(3000);
  options.max_body_bytes = reply_limit;
  options.user_agent.clear();
  return options;
}

ProcessPerVopRuntime::ProcessPerVopRuntime(db::Pool pool,
                                           std::shared_ptr<const boundary::Boundary> boundary,
                                           std::shared_ptr<const VopEnvironment> environment,
                                           limits::RuntimeLimits limits,
                                           std::shared_ptr<http::Client> client)
    : pool_(std::move(pool)),
      boundary_(std::move(boundary)),
      environment_(std::move(environment)),
      limits_(limits),
      client_(std::move(client)),
      revival_(std::make_shared<Revival>(boundary_)) {}

Result<std::shared_ptr<ProcessPerVopRuntime>> ProcessPerVopRuntime::create(
    db::Pool pool, std::shared_ptr<const boundary::Boundary> boundary,
    std::shared_ptr<const VopEnvironment> environment, limits::RuntimeLimits limits) {
  auto client = http::Client::create(client_options(limits));
  // Only the fact that the client could not be built is reported, as a generic internal error.
  if (!client) return std::unexpected(ApiError::internal());
  return std::make_shared<ProcessPerVopRuntime>(std::move(pool), std::move(boundary),
                                                std::move(environment), limits,
                                                std::move(*client));
}

boost::asio::awaitable<Result<nlohmann::json>> ProcessPerVopRuntime::control(
    const boundary::SupervisorEndpoint& endpoint, std::string_view method, std::string_view path,
    const std::optional<nlohmann::json>& body) const {
  http::Request request;
  request.method = std::string(method);
  // The path is appended to the endpoint address as given, with no separator added.
  request.url = endpoint.address + std::string(path);
  request.headers.emplace_back("authorization", "Bearer " + endpoint.token);
  // The content type is set only when there is a body, so the GET calls, which pass none, send no
  // content type.
  if (body) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = json::write(*body);
  }
  auto outcome = co_await client_->send(std::move(request));
  BV_CO_TRY(auto reply, bounded(std::move(outcome)));
  // Parsing comes before the status check, so an error status whose body is not strict JSON is
  // reported as SUPERVISOR_PROTOCOL_ERROR, not as the supervisor's refusal.
  auto value = json::parse_strict(reply.body);
  if (!value) co_return std::unexpected(supervisor_protocol_error());
  // Any status outside 200 to 299, including 3xx, counts as a refusal.
  if (reply.status < 200 || reply.status > 299)
    co_return std::unexpected(supervisor_error(reply.status, *value));
  co_return std::move(*value);
}

boost::asio::awaitable<Result<Ready>> ProcessPerVopRuntime::stage(
    const boundary::SupervisorEndpoint& endpoint, const model::Vop& vop,
    const model::Version& version) const {
  // Timed from before the ownership check and the environment read, so `elapsed_ms` covers the
  // whole stage, not only the HTTP call.
  const auto started = std::chrono::steady_clock::now();
  if (!owns(vop, version)) co_return std::unexpected(ApiError::forbidden());
  // A failing environment read stops the stage before anything is sent.
  BV_CO_TRY(auto env, co_await environment_->read(vop.org_id, vop.id));

  nlohmann::json files = nlohmann::json::object();
  for (const auto& [path, content] : version.files) files[path] = content;
  nlohmann::json env_json = nlohmann::json::object();
  for (auto& [name, value] : env) env_json[name] = std::move(value);
  std::optional<nlohmann::json> body = nlohmann::json{{"entry", version.main_file},
                                                      {"env", std::move(env_json)},
                                                      {"files", std::move(files)},
                                                      {"org_id", vop.org_id.str()},
                                                      {"version_id", version.id.str()},
                                                      {"vop_id", vop.id.str()}};
  BV_CO_TRY(auto reply, co_await control(endpoint, "POST", "/deploy", body));

  // Built only when debug logging is on for the runtime target. The reply's `startup_ms` and
  // `phases` are written as raw JSON, or null when absent.
  if (log::enabled(log::Level::debug, log::target::runtime)) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    log::Field startup("startup_ms", json::write(member_or_null(reply, "startup_ms")));
    log::Field phases("phases", json::write(member_or_null(reply, "phases")));
    startup.quoted = false;
    phases.quoted = false;
    std::vector<log::Field> fields = {{"org", vop.org_id.str()},
                                      {"vop", vop.id.str()},
                                      {"version", version.id.str()},
                                      {"elapsed_ms", static_cast<std::int64_t>(elapsed.count())},
                                      startup,
                                      phases};
    log::emit(log::Level::debug, log::target::runtime, "Runtime generation staged", fields);
  }

  // The supervisor must echo the staged version id as a string that parses and matches. A
  // well-formed but different id gives RUNTIME_VERSION_MISMATCH rather than
  // SUPERVISOR_PROTOCOL_ERROR.
  auto named = member_or_null(reply, "version_id");
  if (!named.is_string()) co_return std::unexpected(supervisor_protocol_error());
  auto prepared = model::Uuid::parse(named.get_ref<const std::string&>());
  if (!prepared) co_return std::unexpected(supervisor_protocol_error());
  if (*prepared != version.id)
    co_return std::unexpected(
        ApiError(502, "RUNTIME_VERSION_MISMATCH", "The supervisor prepared a different version."));
  co_return Ready{*prepared};
}

boost::asio::awaitable<Result<nlohmann::json>> ProcessPerVopRuntime::reconcile_body(
    model::Uuid org_id) const {
  auto pool = pool_;
  BV_CO_TRY(auto rows, co_await pool.query(reconcile_sql, org_id));
  // Columns are read by position, in the order of reconcile_sql's select list.
  BV_CO_TRY(auto read, rows.map([](const db::Row& r) {
    ReconcileRow row;
    row.vop_id = r.get<model::Uuid>(std::size_t{0});
    row.current_version_id = r.get<std::optional<model::Uuid>>(std::size_t{1});
    row.deleted = r.get<bool>(std::size_t{2});
    row.revision = r.get<std::int64_t>(std::size_t{3});
    row.branch_heads = r.get<nlohmann::json>(std::size_t{4});
    return row;
  }));
  co_return reconcile_message(org_id, read);
}

boost::asio::awaitable<Result<void>> ProcessPerVopRuntime::reconcile(model::Uuid org_id) const {
  // The database snapshot is built before the endpoint is looked up, so a database failure never
  // reaches the supervisor.
  BV_CO_TRY(auto message, co_await reconcile_body(org_id));
  BV_CO_TRY(auto endpoint, co_await boundary_->endpoint(org_id));
  std::optional<nlohmann::json> body = std::move(message);
  BV_CO_TRY_VOID(co_await control(endpoint, "POST", "/reconcile", body));
  co_return ok();
}

boost::asio::awaitable<Result<void>> ProcessPerVopRuntime::prepare_org(model::Uuid org_id) const {
  BV_CO_TRY_VOID(co_await boundary_->ensure(org_id));
  co_return ok();
}

boost::asio::awaitable<Result<Ready>> ProcessPerVopRuntime::deploy(
    const model::Vop& vop, const model::Version& version) const {
  BV_CO_TRY(auto endpoint, co_await boundary_->endpoint(vop.org_id));
  co_return co_await stage(endpoint, vop, version);
}

boost::asio::awaitable<Result<void>> ProcessPerVopRuntime::invoke(
    const model::Vop& vop, const model::Version& version,
    const triggers::Invocation& invocation) const {
  // Refused with 403 before any supervisor call unless the version is this vop's and contains the
  // invoked file.
  if (!owns(vop, version) || !version.files.contains(invocation.file_path))
    co_return std::unexpected(ApiError::forbidden());
  BV_CO_TRY(auto endpoint, co_await boundary_->endpoint(vop.org_id));
  // Each invocation stages the version first, so the files and environment are sent before it
  // runs; a failing stage aborts the invocation.
  BV_CO_TRY_VOID(co_await stage(endpoint, vop, version));

  std::optional<nlohmann::json> body;
  try {
    // A serialisation exception from the invocation becomes a 502 instead of escaping the
    // coroutine.
    body = triggers::to_json_value(invocation);
  } catch (const std::exception&) {
    co_return std::unexpected(supervisor_protocol_error());
  }
  const auto path = "/invoke/" + vop.id.str() + "/" + version.id.str();
  BV_CO_TRY(auto reply, co_await control(endpoint, "POST", path, body));
  // The reply must be an object that echoes this run's id and carries "ok": true. Anything else,
  // e.g. a different run_id, is a protocol error.
  if (!reply.is_object() || !string_equals(reply, "run_id", invocation.run_id.str()) ||
      !is_true(reply, "ok"))
    co_return std::unexpected(supervisor_protocol_error());
  co_return ok();
}

boost::asio::awaitable<Result<void>> ProcessPerVopRuntime::stop(model::Uuid org_id,
                                                                model::Uuid vop_id) const {
  BV_CO_TRY(auto endpoint, co_await boundary_->endpoint(org_id));
  std::optional<nlohmann::json> body = nlohmann::json{{"org_id", org_id.str()}, {"vop_id", vop_id.str()}};
  BV_CO_TRY_VOID(co_await control(endpoint, "POST", "/stop", body));
  co_return ok();
}

// Never fails: a reconcile failure is logged as a warning and the caller continues, and the
// maintenance loop reconciles ready organisations again later.
boost::asio::awaitable<void> ProcessPerVopRuntime::committed(model::Uuid org_id) const {
  auto done = co_await reconcile(org_id);
  if (!done)
    log::warn(log::target::runtime,
              "Committed save awaits runtime lifecycle reconciliation; traffic still selects its "
              "database version",
              {{"org", org_id.str()}, {"code", done.error().body.code}});
}

boost::asio::awaitable<Result<nlohmann::json>> ProcessPerVopRuntime::healthy() const {
  auto pool = pool_;
  // The same listing as the maintenance loop's ready organisations.
  BV_CO_TRY(auto rows, co_await pool.query(ready_orgs_sql));
  BV_CO_TRY(auto orgs, rows.map([](const db::Row& r) { return r.get<model::Uuid>("id"); }));
  const std::optional<nlohmann::json> no_body;
  for (const auto& org_id : orgs) {
    // The first organisation whose endpoint, health call or echo fails fails the whole check. With
    // zero ready organisations the check reports healthy with a count of 0.
    BV_CO_TRY(auto endpoint, co_await boundary_->endpoint(org_id));
    BV_CO_TRY(auto reply, co_await control(endpoint, "GET", "/health", no_body));
    if (!string_equals(reply, "org_id", org_id.str()) || !is_true(reply, "ok"))
      co_return std::unexpected(supervisor_protocol_error());
  }
  co_return nlohmann::json{{"ready_orgs", orgs.size()}, {"status", "process"}};
}

}  // namespace brevant_vops::runtime
