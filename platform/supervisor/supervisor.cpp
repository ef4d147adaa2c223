/*
 * Serves the supervisor's HTTP routes. Visits and runs are forwarded to a Deno process for each
 * version, and control messages deploy, stop and reconcile versions and read and acknowledge logs.
 * Every request passes authorised() and then route(); errors travel as ApiError values, which
 * handle() turns into responses. stages_ (version to Stage), processes_ (version to VopProcess)
 * and waiting_ share one mutex, which is held only around map work and never across an await.
 * choose_process starts a version's process lazily under the max_processes cap. Retirement, stop,
 * reconcile, the idle sweep or the process's own exit callback remove it again.
 */
#include "supervisor.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "fresh_id.h"
#include "json/strict.h"
#include "log/log.h"
#include "log_target.h"

namespace brevant_vops::supervisor {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Control messages (deploy, stop, reconcile, acknowledge and invoke) may be read up to 64 MiB.
constexpr std::size_t max_control_body = 64 * 1024 * 1024;
// The service refuses visit bodies over 2 MiB before they reach us; a little room above it.
constexpr std::size_t max_visit_body = 4 * 1024 * 1024;
// Pages stay well under the service's 8 MiB reply bound.
constexpr std::size_t page_bytes = 4 * 1024 * 1024;
// The number of run ids that invoke() remembers in order to refuse a repeated invocation; the
// oldest is forgotten first.
constexpr std::size_t remembered_runs = 100000;
// A process used within this time counts as in active use when the cap makes room.
constexpr auto recently_used = std::chrono::seconds(1);
// A version refused for want of room keeps its turn while it is asked for again this often.
constexpr auto turn_kept = std::chrono::seconds(3);
// A stage the reconcile does not name is kept this long after its last deploy or use: the
// deploy of a save precedes the commit that names it, and a run stages just before it starts.
constexpr auto stage_grace = std::chrono::seconds(120);

ApiError refusal(int status, std::string_view code, std::string_view message) {
  return ApiError(status, code, message);
}

web::Response json_reply(const nlohmann::json& value) { return web::Response::json(200, json::write(value)); }

// An id of a path: the hyphenated form the service sends is read without building a string of
// its digits; every other form goes the general way.
std::optional<model::Uuid> path_id(std::string_view text) {
  // A 36-character id must have dashes exactly at positions 8, 13, 18 and 23 and nowhere else. The
  // 32 remaining characters go to Uuid::parse, which judges the digits.
  if (text.size() != 36) return model::Uuid::parse(text);
  std::array<char, 32> digits;
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_here != (text[i] == '-')) return std::nullopt;
    if (!dash_here) digits[n++] = text[i];
  }
  return model::Uuid::parse(std::string_view(digits.data(), digits.size()));
}

// The ids of a path /<prefix>/<vop>/<version>.
std::optional<std::pair<model::Uuid, model::Uuid>> two_ids(std::string_view rest) {
  // rest is the path after the prefix. Everything after its first slash is taken as the version
  // id.
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto vop = path_id(rest.substr(0, slash));
  auto version = path_id(rest.substr(slash + 1));
  if (!vop || !version) return std::nullopt;
  return std::pair{*vop, *version};
}

ApiError wrong_method() { return refusal(405, "METHOD_NOT_ALLOWED", "This method is not allowed here."); }

Result<nlohmann::json> read_json(std::expected<std::string, web::BodyError> body) {
  if (!body) {
    if (body.error() == web::BodyError::too_large)
      return std::unexpected(refusal(413, "REQUEST_BODY_LIMIT", "The control message is too large."));
    return std::unexpected(refusal(400, "INVALID_CONTROL_JSON", "The control message could not be read."));
  }
  auto parsed = json::parse_strict(*body);
  if (!parsed) return std::unexpected(refusal(400, "INVALID_CONTROL_JSON", "The control message is not JSON."));
  return std::move(*parsed);
}

// These headers describe a single connection, not the visit, so they are dropped in both
// directions.
bool hop_by_hop(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "transfer-encoding" ||
         name == "content-length" || name == "te" || name == "trailer" || name == "upgrade" ||
         name == "proxy-connection" || name == "expect" || name == "host";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Supervisor::Supervisor(asio::any_io_executor executor, Settings settings)
    : executor_(executor), settings_(std::move(settings)), logs_(std::make_shared<LogBook>()) {
  // The layout is fixed at construction, so vop_area and vop_user must already be set in the
  // settings passed in.
  layout_.root = settings_.vop_area / "stages";
  layout_.reader = settings_.vop_user;
  layout_.bootstrap = settings_.bootstrap;
  layout_.import_host = settings_.import_host;
  layout_.service_url = settings_.service_url;
}

bool Supervisor::authorised(const web::Request& request) const {
  const std::string* value = request.head.header("authorization");
  // There must be exactly one Authorization header; a duplicated header is refused rather than
  // having one of its values picked.
  if (!value || request.head.header_count("authorization") != 1) return false;
  std::string_view text = *value;
  if (!text.starts_with("Bearer ")) return false;
  // Digests of equal length compared in constant time: nothing about the token leaks.
  std::array<unsigned char, 32> presented;
  // "Bearer " is 7 characters. The rest is hashed and compared digest to digest, so the timing
  // does not depend on where the token differs. A failed hash or a stored digest of another size
  // means refusal.
  return sha256_into(text.substr(7), presented) && presented.size() == settings_.token_digest.size() &&
         CRYPTO_memcmp(presented.data(), settings_.token_digest.data(), presented.size()) == 0;
}

asio::awaitable<web::Response> Supervisor::handle(web::Request request) {
  const bool serving = request.head.path().starts_with("/serve/");
  auto outcome = co_await route(request);
  if (outcome) co_return std::move(*outcome);
  auto response = web::error_response(std::move(outcome.error()));
  // On the serve route only this mark tells the service's error from the vop's own answer.
  if (serving) response.set_header("x-vops-runtime-error", "1");
  co_return response;
}

asio::awaitable<Result<web::Response>> Supervisor::route(web::Request& request) {
  // Authentication comes before any parsing, so even an unknown path or a wrong method gets 401
  // from an unauthenticated caller.
  if (!authorised(request))
    co_return std::unexpected(refusal(401, "CONTROL_AUTH_REQUIRED", "The supervisor's bearer token is required."));
  std::string_view path = request.head.path();
  const std::string& method = request.head.method;

  // /serve/ accepts any method, because the method is forwarded to the vop unchanged.
  if (path.starts_with("/serve/")) {
    auto ids = two_ids(path.substr(7));
    if (!ids) co_return std::unexpected(refusal(400, "INVALID_VOP_ID", "The vop or version id is not a UUID."));
    co_return co_await serve(request, ids->first, ids->second);
  }
  if (path.starts_with("/invoke/")) {
    if (method != "POST") co_return std::unexpected(wrong_method());
    auto ids = two_ids(path.substr(8));
    if (!ids) co_return std::unexpected(refusal(400, "INVALID_VOP_ID", "The vop or version id is not a UUID."));
    co_return co_await invoke(request, ids->first, ids->second);
  }
  if (path == "/health") {
    if (method != "GET" && method != "HEAD") co_return std::unexpected(wrong_method());
    co_return health();
  }
  if (path == "/logs") {
    if (method != "GET") co_return std::unexpected(wrong_method());
    co_return web::Response::json(200, logs_->page(page_bytes));
  }
  if (path == "/deploy" || path == "/stop" || path == "/reconcile" || path == "/logs/ack") {
    if (method != "POST") co_return std::unexpected(wrong_method());
    if (path == "/deploy") co_return co_await deploy(request);
    if (path == "/stop") co_return co_await stop(request);
    if (path == "/reconcile") co_return co_await reconcile(request);
    co_return co_await acknowledge(request);
  }
  co_return std::unexpected(refusal(404, "NOT_FOUND", "The supervisor has no such route."));
}

web::Response Supervisor::health() {
  std::size_t staged = 0, running = 0;
  {
    std::lock_guard lock(mutex_);
    staged = stages_.size();
    // Processes that are still in the map but already dead are not counted.
    for (const auto& [id, p] : processes_) running += p->dead() ? 0 : 1;
  }
  return json_reply({{"ok", true},
                     {"org_id", settings_.org_id.str()},
                     {"pending_logs", logs_->pending()},
                     {"processes", running},
                     {"staged", staged}});
}

asio::awaitable<Result<web::Response>> Supervisor::deploy(web::Request& request) {
  auto started = Clock::now();
  auto bytes = co_await request.read_body(max_control_body);
  BV_CO_TRY(auto body, read_json(std::move(bytes)));
  BV_CO_TRY(auto stage_request, read_stage_request(body));
  if (stage_request.org_id != settings_.org_id)
    co_return std::unexpected(refusal(403, "ORG_MISMATCH", "This supervisor serves another organisation."));
  BV_CO_TRY(auto stage, write_stage(layout_, std::move(stage_request)));
  auto version = stage.version_id;
  {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(version);
    // A process whose identity differs from the new stage's is retired, so the next use spawns one
    // from the new stage. A redeploy with the same identity keeps the warm process.
    if (it != processes_.end() && it->second->identity != VopProcess::identity_of(stage))
      retire_locked(version);
    stages_.insert_or_assign(version, std::move(stage));
  }
  auto write_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  // The process starts on the version's first visit or run, so staging reports no start-up.
  co_return json_reply({{"phases", {{"process", "on first use"}, {"stage_ms", write_ms}}},
                        {"startup_ms", nullptr},
                        {"version_id", version.str()}});
}

void Supervisor::retire_locked(const model::Uuid& version) {
  auto it = processes_.find(version);
  if (it == processes_.end()) return;
  auto p = it->second;
  processes_.erase(it);
  // The process is removed from the map so that no new caller can get it. A process with calls in
  // flight is only marked retired here, not killed.
  p->retired = true;
  if (p->in_flight.load() == 0) p->kill();
}

asio::awaitable<Result<VopProcess::Use>> Supervisor::process_for(model::Uuid vop,
                                                                model::Uuid version) {
  BV_CO_TRY(auto use, choose_process(vop, version));
  // A warm process needs no wait (and no coroutine of its own for one).
  if (use->state() != VopProcess::State::ready) BV_CO_TRY_VOID(co_await use->ready(settings_.start_timeout));
  co_return std::move(use);
}

Result<VopProcess::Use> Supervisor::choose_process(const model::Uuid& vop, const model::Uuid& version) {
  std::optional<VopProcess::Use> use;
  {
    std::lock_guard lock(mutex_);
    auto st = stages_.find(version);
    // The version must be staged under the vop named in the path; a version staged under another
    // vop counts as missing.
    if (st == stages_.end() || st->second.vop_id != vop)
      return std::unexpected(refusal(409, "GENERATION_MISSING", "This supervisor does not hold that version."));
    // Use counts as a touch, so reconcile's grace period does not drop a stage that is being
    // served.
    st->second.touched = Clock::now();
    auto waits = [&](const auto& w) { return w.first == version; };
    auto it = processes_.find(version);
    if (it != processes_.end() && !it->second->dead()) {
      // Counted before the lock goes: from here on no eviction can choose it, not even while it
      // is still starting.
      use.emplace(it->second);
    } else {
      // A dead process left in the map is dropped so that a fresh one can take its key.
      if (it != processes_.end()) processes_.erase(it);
      // Room for one more: the least recently used process nobody holds goes first. A process
      // that is starting or serving is held by its callers and never chosen.
      //
      // One that was in use a moment ago belongs to a vop whose visitors are still coming: its
      // next visit would take the place of another such process, and so on at the pace of
      // visits, not of start-ups, until every process is starting and none serves warm. So
      // such a process gives up its place only while no other process is starting, and then
      // to the version refused longest ago: vops beyond the cap take turns, one start-up at a
      // time, in the order they asked.
      while (processes_.size() >= settings_.max_processes) {
        auto lru = processes_.end();
        bool starting = false;
        // A single pass finds the least recently used process with nothing in flight and notes
        // whether any process is still starting.
        for (auto i = processes_.begin(); i != processes_.end(); ++i) {
          starting = starting || i->second->state() == VopProcess::State::starting;
          if (i->second->in_flight.load() == 0 &&
              (lru == processes_.end() || i->second->last_used.load() < lru->second->last_used.load()))
            lru = i;
        }
        const auto now = Clock::now();
        // A waiting entry that has not been asked for again within 3 s loses its place in the
        // queue.
        std::erase_if(waiting_, [&](const auto& w) { return now - w.second > turn_kept; });
        const auto active_since = (now - recently_used).time_since_epoch().count();
        const bool active = lru != processes_.end() && lru->second->last_used.load() > active_since;
        const bool my_turn = waiting_.empty() || waits(waiting_.front());
        // Worked, with a cap of 2: A served a visit 0.5 s ago and is now idle, B is starting, and
        // version C asks. A is the LRU and active, and B is starting, so C gets a 503 and is
        // queued. Once B is ready and C is at the front of waiting_, A is killed to make room for
        // C. Had A been unused for 5 s, it would be killed at once.
        if (lru == processes_.end() || (active && (starting || !my_turn))) {
          if (auto queued = std::find_if(waiting_.begin(), waiting_.end(), waits); queued != waiting_.end())
            queued->second = now;
          else
            waiting_.emplace_back(version, now);
          return std::unexpected(refusal(503, "RUNTIME_PROCESS_CAPACITY",
                                         "Every vop process of this supervisor is busy.")
                                     .details({{"maximum", settings_.max_processes}}));
        }
        // The loop runs again, in case the cap is still reached after this removal.
        lru->second->kill();
        processes_.erase(lru);
      }
      // The callback keeps only a weak pointer, so a process does not keep the Supervisor alive.
      // It erases the map entry only if the entry still holds this very process, not a later one
      // spawned for the same version.
      std::weak_ptr<Supervisor> weak = weak_from_this();
      auto on_exit = [weak, version](VopProcess& gone) {
        if (auto self = weak.lock()) {
          std::lock_guard lock(self->mutex_);
          auto at = self->processes_.find(version);
          if (at != self->processes_.end() && at->second.get() == &gone) self->processes_.erase(at);
        }
      };
      BV_TRY(auto p, VopProcess::spawn(executor_, settings_, st->second, logs_, on_exit));
      // The process enters the map while still starting, so concurrent callers for the same
      // version share it and wait for it to be ready, instead of each spawning one.
      processes_.emplace(version, p);
      use.emplace(std::move(p));
    }
    // Served, however it came about: it no longer waits for a turn.
    std::erase_if(waiting_, waits);
  }
  return std::move(*use);
}

void Supervisor::system_line(const VopProcess& p, const model::Uuid& run, std::string_view message) {
  logs_->add(p.vop_id, p.version_id, run, "system", message);
}

asio::awaitable<Result<web::Response>> Supervisor::serve(web::Request& request, model::Uuid vop,
                                                         model::Uuid version) {
  // The body is read before a process is chosen, so a slow upload does not hold a process.
  auto bytes = co_await request.read_body(max_visit_body);
  if (!bytes) {
    if (bytes.error() == web::BodyError::too_large)
      co_return std::unexpected(refusal(413, "REQUEST_BODY_LIMIT", "The request body is too large."));
    co_return std::unexpected(refusal(400, "INVALID_REQUEST", "The request body could not be read."));
  }
  BV_CO_TRY(auto use, co_await process_for(vop, version));
  VopProcess& process = *use;

  VopRequest forward(request.head.method);
  const std::string* url = nullptr;
  for (const auto& [name, value] : request.head.headers) {
    if (name == "x-vops-request-url") {
      // When several x-vops-request-url headers arrive, the first non-empty one is used.
      if (!url || url->empty()) url = &value;
      continue;
    }
    // Vop code never sees the supervisor's credential, nor our own signalling.
    if (name == "authorization" || name.starts_with("x-vops-sv-") || hop_by_hop(name)) continue;
    forward.header(name, value);
  }
  const auto run = fresh_id();
  forward.header("x-vops-sv-url", url && !url->empty() ? std::string_view(*url) : "http://localhost/");
  forward.header("x-vops-sv-run", run);
  forward.header("x-vops-sv-mode", "visit");
  forward.body = std::move(*bytes);

  const auto limit = settings_.visit_timeout;
  auto reply = co_await process.exchange(std::move(forward), limit);
  if (!reply && reply.error() == ExchangeFailure::timeout) {
    // Only this visit is abandoned: the process serves others at the same time.
    system_line(process, run, "stopped: wall clock");
    co_return std::unexpected(
        refusal(504, "RUN_WALL_CLOCK_LIMIT", "The vop did not answer the visit within its time limit.")
            .details({{"maximum_ms", limit.count()}}));
  }
  if (!reply) {
    system_line(process, run, "request failed");
    co_return std::unexpected(refusal(502, "RUNTIME_REQUEST_FAILED", "The vop's process did not answer the visit."));
  }
  // An x-vops-sv-error header from the process carries an error code, which is passed on as the
  // refusal's code with status 502.
  if (auto code = reply->find("x-vops-sv-error"); code != reply->end()) {
    system_line(process, run, "request failed");
    co_return std::unexpected(refusal(502, std::string(code->value()), "The vop has no handler to call."));
  }
  const bool failed = reply->find("x-vops-sv-failed") != reply->end();
  if (failed) {
    system_line(process, run, "request failed");
  } else {
    char line[40];
    // "request completed: " plus at most ten digits fits in the 40-byte buffer, so n is the full
    // length.
    const int n = std::snprintf(line, sizeof line, "request completed: %u", reply->result_int());
    system_line(process, run, std::string_view(line, static_cast<std::size_t>(n)));
  }

  web::Response response;
  response.status = static_cast<int>(reply->result_int());
  response.headers.reserve(static_cast<std::size_t>(std::distance(reply->begin(), reply->end())));
  for (const auto& field : *reply) {
    // Names are lower-cased so that the lower-case filters catch every spelling.
    std::string name = lower(field.name_string());
    if (hop_by_hop(name) || name.starts_with("x-vops-sv-")) continue;
    response.add_header(name, std::string(field.value()));
  }
  response.body = std::move(reply->body());
  co_return response;
}

asio::awaitable<Result<web::Response>> Supervisor::invoke(web::Request& request, model::Uuid vop,
                                                          model::Uuid version) {
  auto bytes = co_await request.read_body(max_control_body);
  // Every read failure here is refused with 400, so read_json below only ever sees a body that was
  // read.
  if (!bytes) co_return std::unexpected(refusal(400, "INVALID_CONTROL_JSON", "The invocation could not be read."));
  // The raw text is copied before read_json takes the body, because the process receives the
  // invocation exactly as it was sent.
  std::string text = *bytes;
  BV_CO_TRY(auto body, read_json(std::move(bytes)));
  auto invalid = refusal(400, "INVALID_TRIGGER", "The invocation is not valid.");
  if (!body.is_object()) co_return std::unexpected(invalid);
  auto run_text = body.find("run_id");
  auto file_text = body.find("file_path");
  if (run_text == body.end() || !run_text->is_string() || file_text == body.end() || !file_text->is_string())
    co_return std::unexpected(invalid);
  auto run = model::Uuid::parse(run_text->get<std::string>());
  if (!run) co_return std::unexpected(invalid);
  std::string file = file_text->get<std::string>();

  {
    std::lock_guard lock(mutex_);
    auto st = stages_.find(version);
    if (st == stages_.end() || st->second.vop_id != vop)
      co_return std::unexpected(refusal(409, "GENERATION_MISSING", "This supervisor does not hold that version."));
    if (!st->second.files.contains(file))
      co_return std::unexpected(refusal(404, "TRIGGER_FILE_MISSING", "The run's file is not part of the version."));
    // A run starts at most once: a second invocation of the same run could repeat its effects.
    if (!runs_.insert(*run).second)
      co_return std::unexpected(refusal(409, "TRIGGER_ALREADY_INVOKED", "This run was invoked before."));
    run_order_.push_back(*run);
    // Once 100000 ids are remembered, each new one pushes out the oldest, which could then be
    // invoked again.
    if (run_order_.size() > remembered_runs) {
      runs_.erase(run_order_.front());
      run_order_.pop_front();
    }
  }

  BV_CO_TRY(auto use, co_await process_for(vop, version));
  VopProcess& process = *use;
  VopRequest forward("POST");
  forward.header("content-type", "application/json");
  forward.header("x-vops-sv-mode", "invoke");
  forward.header("x-vops-sv-run", run->str());
  forward.header("x-vops-sv-file", file);
  forward.body = std::move(text);

  // A run is bounded by wall_clock, whereas a visit is bounded by visit_timeout.
  auto reply = co_await process.exchange(std::move(forward), settings_.wall_clock);
  if (!reply && reply.error() == ExchangeFailure::timeout) {
    // The run cannot be stopped alone inside its process: the process goes, and the next
    // visit or run starts a fresh one.
    process.kill();
    system_line(process, *run, "stopped: wall clock");
    co_return std::unexpected(
        refusal(422, "RUN_WALL_CLOCK_LIMIT", "The run did not finish within its time limit.")
            .details({{"current", settings_.wall_clock.count()}}));
  }
  nlohmann::json outcome;
  // The reply is parsed without exceptions. Invalid JSON yields a discarded value, which is not an
  // object and so falls into the failure below.
  if (reply) outcome = nlohmann::json::parse(reply->body(), nullptr, false);
  if (!reply || !outcome.is_object() || !outcome.contains("ok")) {
    system_line(process, *run, "request failed");
    co_return std::unexpected(refusal(500, "RUNTIME_TRIGGER_FAILED", "The vop's process did not finish the run."));
  }
  if (outcome["ok"] == true) {
    system_line(process, *run, "request completed: ok");
    co_return json_reply({{"ok", true}, {"run_id", run->str()}});
  }
  system_line(process, *run, "request failed");
  if (outcome.value("code", "") == "ENTRY_MISSING")
    co_return std::unexpected(refusal(422, "ENTRY_MISSING", "The run's file exports no default handler."));
  nlohmann::json details = nlohmann::json::object();
  if (outcome.contains("cause") && outcome["cause"].is_string())
    details["cause"] = log_lines(outcome["cause"].get<std::string>()).front();
  else
    details["cause_missing"] = true;
  co_return std::unexpected(refusal(422, "HANDLER_FAILED", "The run's handler threw an error.").details(details));
}

asio::awaitable<Result<web::Response>> Supervisor::stop(web::Request& request) {
  auto bytes = co_await request.read_body(max_control_body);
  BV_CO_TRY(auto body, read_json(std::move(bytes)));
  auto invalid = refusal(400, "INVALID_VOP_ID", "The stop message names no vop.");
  if (!body.is_object() || !body.contains("vop_id") || !body["vop_id"].is_string() ||
      !body.contains("org_id") || !body["org_id"].is_string())
    co_return std::unexpected(invalid);
  auto org = model::Uuid::parse(body["org_id"].get<std::string>());
  auto vop = model::Uuid::parse(body["vop_id"].get<std::string>());
  if (!org || !vop) co_return std::unexpected(invalid);
  if (*org != settings_.org_id)
    co_return std::unexpected(refusal(403, "ORG_MISMATCH", "This supervisor serves another organisation."));
  // Only processes are stopped, even those with calls in flight. The vop's stages stay, so a later
  // visit or run starts a process again.
  std::size_t stopped = 0;
  {
    std::lock_guard lock(mutex_);
    std::vector<model::Uuid> versions;
    // Versions are collected first, because erasing from processes_ inside the range-for would
    // invalidate its iterator.
    for (const auto& [version, p] : processes_)
      if (p->vop_id == *vop) versions.push_back(version);
    for (const auto& version : versions) {
      auto p = processes_[version];
      processes_.erase(version);
      p->kill();
      ++stopped;
    }
  }
  co_return json_reply({{"ok", true}, {"stopped", stopped}});
}

asio::awaitable<Result<web::Response>> Supervisor::reconcile(web::Request& request) {
  auto bytes = co_await request.read_body(max_control_body);
  BV_CO_TRY(auto body, read_json(std::move(bytes)));
  auto invalid = refusal(400, "INVALID_RECONCILE", "The reconcile message is not valid.");
  if (!body.is_object()) co_return std::unexpected(invalid);
  auto org = body.contains("org_id") && body["org_id"].is_string()
                 ? model::Uuid::parse(body["org_id"].get<std::string>())
                 : std::nullopt;
  if (!org) co_return std::unexpected(invalid);
  if (*org != settings_.org_id)
    co_return std::unexpected(refusal(403, "ORG_MISMATCH", "This supervisor serves another organisation."));
  // A missing key becomes a null json, which fails the type checks below, so committed,
  // branch_heads and deleted are all required.
  const auto& committed = body.contains("committed") ? body["committed"] : nlohmann::json();
  const auto& heads = body.contains("branch_heads") ? body["branch_heads"] : nlohmann::json();
  const auto& deleted = body.contains("deleted") ? body["deleted"] : nlohmann::json();
  if (!committed.is_object() || !heads.is_object() || !deleted.is_array()) co_return std::unexpected(invalid);

  // named collects every version that is still wanted, from both committed versions and branch
  // heads; gone collects deleted vops.
  std::unordered_set<model::Uuid> named, gone;
  for (const auto& [vop, version] : committed.items()) {
    auto id = version.is_string() ? model::Uuid::parse(version.get<std::string>()) : std::nullopt;
    if (!id) co_return std::unexpected(invalid);
    named.insert(*id);
  }
  for (const auto& [vop, branches] : heads.items()) {
    if (!branches.is_object()) co_return std::unexpected(invalid);
    for (const auto& [name, version] : branches.items()) {
      auto id = version.is_string() ? model::Uuid::parse(version.get<std::string>()) : std::nullopt;
      if (!id) co_return std::unexpected(invalid);
      named.insert(*id);
    }
  }
  for (const auto& vop : deleted) {
    auto id = vop.is_string() ? model::Uuid::parse(vop.get<std::string>()) : std::nullopt;
    if (!id) co_return std::unexpected(invalid);
    gone.insert(*id);
  }

  std::vector<fs::path> dropped;
  std::size_t stopped = 0;
  {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    for (auto it = stages_.begin(); it != stages_.end();) {
      const Stage& s = it->second;
      const bool deleted_vop = gone.contains(s.vop_id);
      // Worked: a stage of a deleted vop goes at once. A stage that no version names goes only
      // after 120 s without a deploy or use, so one deployed 30 s ago survives this reconcile.
      if (deleted_vop || (!named.contains(s.version_id) && now - s.touched > stage_grace)) {
        if (auto p = processes_.find(s.version_id); p != processes_.end()) {
          // A deleted vop stops at once; an unnamed stage finishes its calls first.
          if (deleted_vop) p->second->kill();
          retire_locked(s.version_id);
          ++stopped;
        }
        // The whole version folder is dropped, along with every digest staged under it.
        dropped.push_back(layout_.root / s.version_id.str());
        it = stages_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::error_code ec;
  // Folders are removed after the lock is released, so disk work does not block other requests;
  // removal errors are ignored.
  for (const auto& dir : dropped) fs::remove_all(dir, ec);
  co_return json_reply({{"dropped", dropped.size()}, {"ok", true}, {"stopped", stopped}});
}

asio::awaitable<Result<web::Response>> Supervisor::acknowledge(web::Request& request) {
  auto bytes = co_await request.read_body(max_control_body);
  BV_CO_TRY(auto body, read_json(std::move(bytes)));
  auto invalid = refusal(400, "INVALID_CONTROL_JSON", "The acknowledgement names no event ids.");
  if (!body.is_object() || !body.contains("event_ids") || !body["event_ids"].is_array())
    co_return std::unexpected(invalid);
  std::vector<model::Uuid> ids;
  for (const auto& id : body["event_ids"]) {
    auto parsed = id.is_string() ? model::Uuid::parse(id.get<std::string>()) : std::nullopt;
    if (!parsed) co_return std::unexpected(invalid);
    ids.push_back(*parsed);
  }
  auto n = logs_->acknowledge(ids);
  co_return json_reply({{"acknowledged", n}, {"ok", true}});
}

asio::awaitable<void> Supervisor::sweep() {
  // The shared pointer keeps the Supervisor alive while the sweep runs. The sweep ends only when
  // the timer wait reports an error, such as cancellation.
  auto self = shared_from_this();
  asio::steady_timer timer(executor_);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // last_used is compared as a steady-clock tick count. With idle at 300 s, a process last used
    // more than 300 s ago and with nothing in flight is stopped.
    auto cutoff = (Clock::now() - settings_.idle).time_since_epoch().count();
    std::lock_guard lock(mutex_);
    for (auto it = processes_.begin(); it != processes_.end();) {
      auto& p = it->second;
      if (p->in_flight.load() == 0 && p->last_used.load() < cutoff) {
        log::debug(log_target, "Idle vop process stopped", {{"vop", p->vop_id.str()}, {"version", p->version_id.str()}});
        p->kill();
        it = processes_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Every process is killed, whatever its calls in flight, and the stages are left in place.
void Supervisor::stop_all() {
  std::lock_guard lock(mutex_);
  for (auto& [version, p] : processes_) p->kill();
  processes_.clear();
}

}  // namespace brevant_vops::supervisor
