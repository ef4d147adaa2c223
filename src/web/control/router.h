#pragma once
// The control router: from the raw path, the method, the host and the credentials it chooses
// the one handler of a control API request. The routes themselves are data (`Routes`); the one
// table of the service is `control_routes()` (web/control/control_routes.h), and tests route through
// tables of their own.
//
// Matching is on the path exactly as received (never percent-decoded): a few exact paths byte
// for byte, everything else on the segments left after trimming "/" at both ends and splitting
// on "/", empty segments kept.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "model/uuid.h"
#include "model/version.h"
#include "model/vop.h"
#include "web/app_state.h"
#include "web/control/control_call.h"
#include "web/message.h"

namespace brevant_vops::web {

// The prefix of a vop's store credential ("Bearer " + prefix + …): four characters and an
// underscore. The vop store mints its credentials with it; the router only recognises them.
inline constexpr std::string_view STORE_CREDENTIAL_PREFIX = "vsc1_";
static_assert(STORE_CREDENTIAL_PREFIX.size() == 5 && STORE_CREDENTIAL_PREFIX.back() == '_');

// One row of the organisation routes, tried in table order; the first row whose method and
// pattern match answers.
//
// `method`: "GET" matches GET and HEAD; "POST", "PUT", "DELETE" match themselves; "*" matches
// every method; "!X" every method that "X" does not match ("!GET" is every write).
//
// `pattern`: the segments after {org}, joined by "/". A literal segment matches itself; "a|b"
// matches either; "{vop}" and "{id}" match any segment and are parsed as UUIDs into
// `OrgCall::vop_id` and `OrgCall::id` once the row is taken (400 INVALID_REQUEST otherwise);
// "{any}" matches any segment and leaves it to the handler, for routes that read their body or
// query before they parse their path; a final "**" matches zero or more further segments.
//
// A row whose handler is null is skipped: its subsystem is not part of the build yet.
struct OrgRoute {
  std::string_view method;
  std::string_view pattern;
  OrgHandler handler;
};

// Subsystems the router hands whole requests to before (or instead of) the organisation routes.
// Null: not part of the build; the rule that would reach it does not match.
struct Handoffs {
  // The e-mail worker's routes, "/v1/internal/inbox" and below; they authenticate themselves.
  boost::asio::awaitable<Result<Response>> (*internal_inbox)(const AppState& state,
                                                             Request request) = nullptr;

  // The workspace: which raw paths it answers, and its dispatcher (its own authentication).
  bool (*workspace_handles)(std::string_view path) = nullptr;
  boost::asio::awaitable<Result<Response>> (*workspace)(const AppState& state, Request request,
                                                        std::string host,
                                                        std::optional<std::string> host_org) =
      nullptr;

  // The colleague's read of a vop's live log: one page after the cursor (empty for the start),
  // as the JSON text of the log batch; 404 when the vop is not in the organisation.
  boost::asio::awaitable<Result<std::string>> (*log_page)(const AppState& state,
                                                          model::Uuid org_id, model::Uuid vop_id,
                                                          std::string cursor) = nullptr;

  // The read-only source address: the vop when the viewer may read its source (403
  // SOURCE_NOT_READABLE otherwise), the current version of its branch "main", and the names of
  // its secrets. All three are needed for the address to be served.
  boost::asio::awaitable<Result<model::Vop>> (*source_readable)(
      const AppState& state, model::Uuid org_id, model::Uuid vop_id,
      std::optional<model::Uuid> viewer_org) = nullptr;
  boost::asio::awaitable<Result<model::Version>> (*main_version)(const AppState& state,
                                                                 model::Uuid org_id,
                                                                 model::Uuid vop_id) = nullptr;
  boost::asio::awaitable<Result<std::vector<std::string>>> (*secret_names)(
      const AppState& state, model::Uuid org_id, model::Uuid vop_id) = nullptr;

  // The per-vop resources under "/v1/vops/{vop}/", for members and for the vop's own store
  // credential.
  ResourceHandler vop_resource = nullptr;
  // A store credential (the text after "Bearer ") for the vop of the path: the organisation it
  // was minted for, once that vop is active there; its refusal otherwise.
  boost::asio::awaitable<Result<model::Uuid>> (*store_credential)(const AppState& state,
                                                                  std::string credential,
                                                                  model::Uuid vop_id) = nullptr;

  // The audience of a vop ("vops/{vop}/audience"), for members and colleagues alike; it applies
  // its own colleague rules.
  OrgHandler audience = nullptr;
  // Every other organisation route of a colleague; it compares the colleague's organisation
  // with {org} itself.
  OrgHandler colleague = nullptr;
};

struct Routes {
  Handoffs handoffs;
  std::vector<OrgRoute> org;
};

// The control API behind request entry. `host` is normalised; `host_org` is the label of an
// organisation host, absent on the control host and on any other host.
boost::asio::awaitable<Result<Response>> route(const Routes& routes, const AppState& state,
                                               Request request, std::string host,
                                               std::optional<std::string> host_org);

// `path` without its leading and trailing "/", split on "/"; empty inner segments stay.
Segments path_segments(std::string_view path);

// Whether a row's method and pattern match (see OrgRoute).
bool method_matches(std::string_view spec, std::string_view method);
bool pattern_matches(std::string_view pattern, const Segments& rest);

// A request through an organisation host addresses another organisation than the one whose
// slug was recorded (or none is recorded yet). Never true on the control host.
bool org_host_mismatch(const std::optional<std::string>& host_org,
                       const std::optional<std::string>& recorded_slug);

}  // namespace brevant_vops::web

namespace brevant_vops::web {

// The router's own refusals, as rows of the organisation routes.
// 405 OPERATION_NOT_SUPPORTED (the Store/Secrets text): "remixes" with a method other than POST.
boost::asio::awaitable<Result<Response>> remixes_not_supported(OrgCall call);
// 405 RUNS_READ_ONLY: a write to the runs list of a vop.
boost::asio::awaitable<Result<Response>> runs_read_only(OrgCall call);

}  // namespace brevant_vops::web
