#include "web/front_door/serve_vop.h"

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "branches/route.h"
#include "db/store.h"
#include "db/store_rows.h"
#include "endpoints/admission.h"
#include "model/time.h"
#include "runtime/runtime.h"
#include "secrets/refresh.h"
#include "store/vop_store.h"
#include "triggers/config.h"
#include "triggers/request_batch.h"
#include "triggers/request_run.h"
#include "web/front_door/forwarding.h"
#include "web/front_door/vop_caller.h"
#include "web/front_door/vop_sign_in.h"

// The decision order is fixed: each step runs only when every earlier one let the visit
// through, and the first refusal is the answer. Apart from the secret refresh, the endpoint
// counter and refusal notices, nothing is written for a visit before the recording has begun;
// the receipt itself is written off the response path. Nothing here logs: a vop address's target can carry an
// endpoint secret ("/__vops/e/<secret>").

namespace brevant_vops::web {

namespace {

ApiError deleted() {
  return ApiError(410, "VOP_DELETED", "This vop is in recovery. Its address remains reserved.");
}

ApiError trigger_paused() {
  return ApiError(503, "REQUEST_TRIGGER_PAUSED",
                  "This vop's main request trigger is paused or absent.");
}

// The reads of steps 7 to 15 depend on nothing but the addressed vop, so they travel with its
// row (one round trip after the catalogue's) and their answers are taken in step order: a
// refusal at any step discards the rest. The version of step 15 is the branch head the route
// reads whole; the vop row is not read again either.
constexpr db::Kept SELECT_VISIT_TRIGGERS{
    "SELECT id,org_id,vop_id,file_path,kind,enabled,author_kind,author_id,client,created_at,"
    "updated_at,interval_seconds,cron,next_run_at,last_run_at,lease_id,lease_until FROM triggers "
    "WHERE org_id=$1 AND vop_id=$2 ORDER BY created_at,id"};

// Where each early read's answer sits in `Routed::along`.
struct VisitReads {
  std::size_t triggers = 0;
  std::size_t readiness = 1;
  std::optional<std::size_t> bypass;
};

std::int64_t unix_seconds(model::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// The id of the visit's request trigger: the first enabled request trigger on `file`.
std::optional<model::Uuid> request_trigger(const std::vector<model::Trigger>& triggers,
                                           const std::string& file) {
  for (const auto& trigger : triggers)
    if (trigger.kind == "request" && trigger.file_path == file && trigger.enabled)
      return trigger.id;
  return std::nullopt;
}

// The secret store's pool (the Store's, without a vop store) writes a refresh.
db::Pool secret_pool(const AppState& state) {
  return state.vops ? state.vops->secrets().pool : state.store->pool();
}

// Steps 18 to 20: what the recording is handed, refusal or response.
boost::asio::awaitable<Result<Response>> serve_recorded(
    const db::Store& store, const model::Vop& vop, const model::Version& version,
    Request& request, const std::optional<endpoints::Admitted>& admitted,
    std::int64_t arrival_seconds) {
  if (auto disabled = vop.disabled()) co_return std::unexpected(disabled->refusal());
  if (admitted)
    BV_CO_TRY_VOID(co_await endpoint_bound(*store.runtime(), store.pool(), vop.org_id, vop.id,
                                           arrival_seconds));
  co_return co_await store.runtime()->serve(vop, version, request);
}

}  // namespace

boost::asio::awaitable<Result<Response>> serve_vop(const AppState& state, Request request,
                                                   std::string host, std::string vop_label,
                                                   std::string org_label) {
  // 1. The sign-in callback answers for any vop label, existing or not.
  std::string_view path = request.head.path();
  if (path.empty()) path = "/";
  if (path == SIGN_IN_CALLBACK_PATH) {
    std::optional<std::string> query;
    if (auto raw = request.head.query()) query = std::string(*raw);
    co_return co_await complete_sign_in(state, std::move(host), std::move(org_label),
                                        std::move(query));
  }

  // 2.
  const model::Time arrival = model::now();
  const std::int64_t arrival_seconds = unix_seconds(arrival);
  const std::shared_ptr<const triggers::Config> settings = triggers::config_of(request.head);
  const db::Store& store = *state.store;
  const db::Pool& pool = store.pool();

  // 3. The vop as seen through the addressed branch, and the later steps' reads with it. The
  // bypass token's read goes last: a failure of it leaves no other read unrun, and when another
  // read's failure leaves it unrun the token is read again where it is needed.
  VisitReads at;
  branches::AlongReads along = [&request, &at](const model::Uuid& org_id,
                                               const model::Uuid& vop_id) {
    std::vector<db::Statement> reads;
    reads.push_back(db::Sql(SELECT_VISIT_TRIGGERS).statement(db::Params{org_id, vop_id}));
    reads.push_back(secrets::readiness_statement(org_id, vop_id));
    if (std::optional<db::Statement> bypass = bypass_read(request.head, org_id, vop_id)) {
      at.bypass = reads.size();
      reads.push_back(std::move(*bypass));
    }
    return reads;
  };
  BV_CO_TRY(branches::Routed routed,
            co_await branches::route(pool, org_label, vop_label, std::move(along)));
  model::Vop& vop = routed.vop;

  // 4. Before every credential: no token or secret reaches a deleted vop.
  if (vop.deleted_at) co_return std::unexpected(deleted());

  // 5.
  if (request.head.header_count("authorization") > 1)
    co_return std::unexpected(ApiError::invalid("Supply only one Authorization header."));

  // 6. An endpoint call skips the audience and every other credential.
  std::optional<endpoints::Admitted> admitted;
  {
    auto endpoint = co_await endpoints::admission(pool, request, *settings, vop.org_id, vop.id,
                                                  arrival_seconds);
    if (endpoint) {
      if (!*endpoint) co_return std::unexpected(std::move(*endpoint).error());
      admitted = std::move(**endpoint);
    }
  }

  // 7-10.
  identity::Caller caller = identity::Caller::anonymous();
  if (admitted) {
    caller = identity::Caller::machine(admitted->name);
  } else {
    std::optional<db::DbResult<db::Rows>> bypass;
    if (at.bypass) bypass = std::move(routed.along[*at.bypass]);
    BV_CO_TRY(VopCaller who, co_await vop_caller(state, request.head, vop, routed.audience, host,
                                                 org_label, std::move(bypass)));
    if (who.redirect) co_return std::move(*who.redirect);
    caller = std::move(who.caller);
  }

  // 11.
  BV_CO_TRY(std::string statement, state.identity->sign(host, vop.org_id, vop.id, caller));

  // 12. A preview serves the branch head but is governed by the vop's own main trigger.
  std::string trigger_file = routed.branch == "main" ? vop.main_file : routed.own_main_file;

  // 13.
  BV_CO_TRY(db::Rows trigger_rows, std::move(routed.along[at.triggers]));
  BV_CO_TRY(std::vector<model::Trigger> attached, db::records<model::Trigger>(trigger_rows));
  const std::optional<model::Uuid> trigger_id = request_trigger(attached, trigger_file);
  if (!trigger_id) co_return std::unexpected(trigger_paused());

  // 14.
  db::Pool refresh_pool = secret_pool(state);
  BV_CO_TRY(db::Rows readiness_rows, std::move(routed.along[at.readiness]));
  BV_CO_TRY(secrets::Readiness readiness, secrets::readiness(readiness_rows));
  BV_CO_TRY_VOID(co_await secrets::refresh(refresh_pool, store, vop.org_id, vop.id,
                                           std::move(readiness)));

  // 15.
  if (!vop.current_version_id || !routed.head_version)
    co_return std::unexpected(ApiError::internal());
  const db::Rows& version_rows = *routed.head_version;
  if (version_rows.empty()) co_return std::unexpected(ApiError::missing());
  BV_CO_TRY(model::Version version, db::record<model::Version>(version_rows[0]));

  // 16.
  BV_CO_TRY_VOID(prepare_forwarding(request, host, statement, admitted ? &*admitted : nullptr));

  // 17. From here every outcome is recorded.
  auto recording = triggers::request::Recording::begin(vop.org_id, vop.id, trigger_id,
                                                       std::move(trigger_file), version.id,
                                                       arrival);

  Result<Response> outcome = co_await serve_recorded(store, vop, version, request, admitted,
                                                     arrival_seconds);

  // 21.
  if (state.receipts) {
    triggers::request::Recording::finish(std::move(recording), *state.receipts, *settings,
                                         outcome);
  } else {
    auto executor = co_await boost::asio::this_coro::executor;
    triggers::request::Recording::finish(std::move(recording), pool, settings, outcome, executor);
  }
  co_return outcome;
}

}  // namespace brevant_vops::web
