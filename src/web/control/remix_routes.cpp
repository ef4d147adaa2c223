/*
 * Serves the remix and change-request routes under a vop, and remix creation. dispatch first
 * confirms the vop can be read, strips "vops" and {vop} from the path, and maps the remaining
 * segments and the method to a RemixRoute. Reads answer inline; writes go to a helper that
 * requires the author, parses the body and calls the remix layer. The retry helper records its
 * event in a committed transaction before it re-runs initialisation. Creation and retry take the
 * store and vop store from the app state as Services.
 */
#include "web/control/remix_routes.h"

#include <string>
#include <utility>

#include "db/history.h"
#include "db/store.h"
#include "remix/apply.h"
#include "remix/change_requests.h"
#include "remix/create.h"
#include "remix/initialize.h"
#include "remix/services.h"
#include "remix/visibility.h"
#include "store/vop_store.h"
#include "web/control/route_reply.h"
#include "web/extract.h"

namespace brevant_vops::remix {

namespace {

using web::OrgCall;
using web::Response;
using web::reply;

// Returns one row with one boolean column, true when a remix row links this vop to the
// organisation; the retry route reads column 0 to choose between not found and going on.
constexpr std::string_view kIsRemix =
    "SELECT EXISTS(SELECT 1 FROM vop_remixes WHERE org_id=$1 AND vop_id=$2)";

enum class RemixRoute { lineage, set_visibility, retry, list_requests, propose, apply, unsupported };

// From the segments after {vop} and the method; HEAD is GET.
RemixRoute remix_route_of(const web::Segments& segments, std::string_view method) {
  const bool read = method == "GET" || method == "HEAD";
  // Reading segments[0] before the size switch relies on dispatch, which only calls this with at
  // least one segment left after vops/{vop}.
  const std::string& first = segments[0];
  switch (segments.size()) {
    case 1:
      if (first == "remix" && read) return RemixRoute::lineage;
      if (first == "source-visibility" && read) return RemixRoute::lineage;
      if (first == "source-visibility" && method == "PUT") return RemixRoute::set_visibility;
      if (first == "change-requests" && read) return RemixRoute::list_requests;
      if (first == "change-requests" && method == "POST") return RemixRoute::propose;
      break;
    case 2:
      if (first == "remix" && segments[1] == "retry" && method == "POST") return RemixRoute::retry;
      break;
    case 3:
      if (first == "change-requests" && segments[2] == "apply" && method == "POST")
        return RemixRoute::apply;
      break;
    default:
      break;
  }
  return RemixRoute::unsupported;
}

ApiError remix_unsupported() {
  return ApiError(405, "REMIX_OPERATION_UNSUPPORTED",
                  "This remix or change-request route is not supported.");
}

Result<Services> services_of(const web::AppState& state) {
  // Start-up always builds both; a state without them cannot serve these routes.
  if (!state.store || !state.vops) return std::unexpected(ApiError::internal());
  return Services{*state.store, *state.vops, state.app_domain};
}

// The author is required before the body is read, so a caller without one is refused before any
// parsing; propose_route and apply_route keep the same order.
boost::asio::awaitable<Result<Response>> set_visibility_route(OrgCall call, model::Uuid vop_id) {
  BV_CO_TRY(model::Author author, call.require_author());
  BV_CO_TRY(auto body, co_await web::body<Visibility>(std::move(call.request)));
  BV_CO_TRY(auto lineage, co_await set_visibility(*call.state.store, call.org_id, vop_id,
                                                  std::move(body), author));
  co_return reply(200, lineage);
}

// Re-runs a remix's initialisation: a transaction records the retry event, and only after its
// commit is the vop read again and initialised.
boost::asio::awaitable<Result<Response>> retry_route(OrgCall call, model::Uuid vop_id) {
  BV_CO_TRY(Services services, services_of(call.state));
  const auth::Member* member = call.member();
  if (!member) co_return std::unexpected(ApiError::forbidden());
  // Copied out of call before its request is moved; the organisation later goes to initialize as
  // the caller's.
  const model::Uuid caller_org = member->org_id;
  const std::optional<model::Author> author = call.author;
  BV_CO_TRY_VOID(co_await web::empty_body(std::move(call.request)));
  const db::Store& store = services.store;
  {
    BV_CO_TRY(auto tx, co_await store.tx(call.org_id));
    // The vop is locked in this transaction before the remix check and the event are written.
    BV_CO_TRY_VOID(co_await db::lock_vop(tx, call.org_id, vop_id, false));
    BV_CO_TRY(auto row, co_await tx->query_one(kIsRemix, call.org_id, vop_id));
    BV_CO_TRY(bool is_remix, row.try_get<bool>(std::size_t{0}));
    if (!is_remix) co_return std::unexpected(ApiError::missing());
    // Checked only after the remix check, so a vop that is not a remix answers not found even when
    // no author was built.
    if (!author) co_return std::unexpected(ApiError::unauthenticated());
    nlohmann::json no_details = nlohmann::json::object();
    BV_CO_TRY_VOID(co_await secrets::vop_event(tx, call.org_id, vop_id, *author,
                                               "remix.initialization_retried",
                                               std::move(no_details)));
    BV_CO_TRY_VOID(co_await tx.commit());
  }
  // The transaction ended at the brace above, so the retry event is already committed when
  // initialize runs, and a failure there leaves the event recorded; the vop is read afresh rather
  // than reused.
  BV_CO_TRY(model::Vop vop, co_await store.get(call.org_id, vop_id));
  BV_CO_TRY(auto ready, co_await initialize(services, caller_org, std::move(vop)));
  co_return reply(200, ready);
}

boost::asio::awaitable<Result<Response>> propose_route(OrgCall call, model::Uuid vop_id) {
  BV_CO_TRY(model::Author author, call.require_author());
  BV_CO_TRY(auto body, co_await web::body<Proposal>(std::move(call.request)));
  BV_CO_TRY(auto proposed,
            co_await propose(*call.state.store, call.org_id, vop_id, std::move(body), author));
  co_return reply(200, proposed);
}

boost::asio::awaitable<Result<Response>> apply_route(OrgCall call, model::Uuid vop_id,
                                                     std::string id) {
  // The {id} text is parsed first, so a malformed id is refused before the author or the body is
  // looked at.
  BV_CO_TRY(model::Uuid request_id, web::uuid(id));
  BV_CO_TRY(model::Author author, call.require_author());
  BV_CO_TRY(auto body, co_await web::body<Apply>(std::move(call.request)));
  BV_CO_TRY(auto applied, co_await apply(*call.state.store, author, call.org_id, vop_id,
                                         request_id, std::move(body)));
  co_return reply(200, applied);
}

}  // namespace

boost::asio::awaitable<Result<Response>> dispatch(OrgCall call) {
  // rest still starts with "vops" and the vop id, so at least three entries mean at least one
  // remix segment remains; fewer, or no parsed vop id, is 405.
  if (!call.vop_id || call.rest.size() < 3) co_return std::unexpected(remix_unsupported());
  const model::Uuid vop_id = *call.vop_id;
  const db::Store& store = *call.state.store;
  // Only the failure matters: a vop that cannot be read answers with that error before any route
  // is matched, so a missing vop never shows as 405.
  BV_CO_TRY_VOID(co_await store.get(call.org_id, vop_id));
  // Drops "vops" and {vop}: rest ["vops", V, "change-requests", R, "apply"] becomes
  // ["change-requests", R, "apply"], which remix_route_of maps to apply with R at index 1.
  web::Segments segments(call.rest.begin() + 2, call.rest.end());
  switch (remix_route_of(segments, call.request.head.method)) {
    case RemixRoute::lineage: {
      BV_CO_TRY(auto lineage, co_await metadata(store, call.org_id, vop_id));
      co_return reply(200, lineage);
    }
    case RemixRoute::set_visibility:
      co_return co_await set_visibility_route(std::move(call), vop_id);
    case RemixRoute::retry:
      co_return co_await retry_route(std::move(call), vop_id);
    case RemixRoute::list_requests: {
      BV_CO_TRY(auto listed, co_await list(store, call.org_id, vop_id));
      co_return reply(200, listed);
    }
    case RemixRoute::propose:
      co_return co_await propose_route(std::move(call), vop_id);
    case RemixRoute::apply: {
      // Index 1 is the request id, present because the apply case needs exactly three segments; it
      // is copied out before call is moved.
      std::string id = segments[1];
      co_return co_await apply_route(std::move(call), vop_id, std::move(id));
    }
    case RemixRoute::unsupported:
      break;
  }
  co_return std::unexpected(remix_unsupported());
}

// Needs the Services, a member (403 otherwise) and an author before the body is read; the member
// is copied so it can be moved into create, and success is 201.
boost::asio::awaitable<Result<Response>> create_route(OrgCall call) {
  BV_CO_TRY(Services services, services_of(call.state));
  const auth::Member* member = call.member();
  if (!member) co_return std::unexpected(ApiError::forbidden());
  auth::Member caller = *member;
  BV_CO_TRY(model::Author author, call.require_author());
  BV_CO_TRY(auto input, co_await web::body<RemixInput>(std::move(call.request)));
  BV_CO_TRY(auto created, co_await create(services, std::move(caller), std::move(author),
                                          std::move(input)));
  co_return reply(201, created);
}

// Forwards straight to readable on the store; unlike create and retry it does not go through
// services_of.
boost::asio::awaitable<Result<model::Vop>> source_readable(const web::AppState& state,
                                                           model::Uuid org_id, model::Uuid vop_id,
                                                           std::optional<model::Uuid> viewer_org) {
  co_return co_await readable(*state.store, org_id, vop_id, viewer_org);
}

}  // namespace brevant_vops::remix
