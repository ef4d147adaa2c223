// Every route of the control API, in the order the router tries them.
//
// How to add a route:
//   - A route under /v1/orgs/{org}/: write `awaitable<Result<Response>> handler(OrgCall)` in
//     the file of its route family (web/control/control_call.h says what the call carries), include its
//     header below and put one row into `org` at the place its order demands. Rows are tried
//     top to bottom; the first whose method and pattern match answers (web/router.h describes
//     both). {vop} and {id} arrive parsed in `call.vop_id` and `call.id`; a write carries
//     `call.author`. Replacing a `nullptr` with the handler is the whole change for a route
//     whose row is already here.
//   - A subsystem that takes whole requests (workspace, inbox, audience, colleague, per-vop
//     resources, source address, colleague log): set its member of `handoffs`.
//   - Public routes (/health, the key set, /std/v1/mod.ts) are fixed in the router itself.
//
// Nothing after the table runs for a row that answers: an unmatched path under "vops" or
// "recovery" is 405 OPERATION_NOT_SUPPORTED, anything else 404.
#include "web/control/control_routes.h"

#include "web/control/branch_routes.h"
#include "web/control/colleague_routes.h"
#include "web/control/remix_routes.h"
#include "triggers/http/internal.h"
#include "ui/entry.h"
#include "ui/log.h"
#include "web/control/audience_routes.h"
#include "web/control/group_routes.h"
#include "web/control/lifecycle_routes.h"
#include "web/control/public_routes.h"
#include "web/control/run_routes.h"
#include "web/control/token_routes.h"
#include "web/control/trigger_routes.h"
#include "web/control/version_routes.h"
#include "web/control/vop_resource.h"
#include "web/control/vop_resource_db.h"
#include "web/control/vop_resource_secrets.h"
#include "web/control/vop_routes.h"

namespace brevant_vops::web {

namespace {

Routes build_control_routes() {
  Routes routes;

  routes.handoffs = Handoffs{
      .internal_inbox = triggers::http::internal,
      .workspace_handles = ui::handles,
      .workspace = ui::dispatch,
      .log_page = ui::log::json_page,
      .source_readable = remix::source_readable,
      .main_version = branches::main_version,
      .secret_names = vop_secrets::names_only,
      .vop_resource = vop_resource,
      .store_credential = vop_db::store_credential,
      .audience = audience::dispatch,
      .colleague = colleague::dispatch,
  };

  routes.org = {
      // method   pattern after /v1/orgs/{org}/                    handler
      {"POST",  "remixes",                                          remix::create_route},
      {"!POST", "remixes",                                          remixes_not_supported},
      {"*",     "vops/{vop}/branches/**",                           branches::dispatch},
      {"*",     "vops/{vop}/source-visibility|change-requests|remix/**", remix::dispatch},
      {"GET",   "vops/{vop}/runs",                                  run_routes::runs},
      {"!GET",  "vops/{any}/runs",                                  runs_read_only},
      {"*",     "vops/{vop}/triggers|trigger-runs/**",              triggers::http::member},
      {"*",     "vops/{vop}/db|store|export|secrets|secret-groups/**", org_resource<vop_resource>},
      {"*",     "secret-groups/**",                                 secret_groups<group_resource>},

      {"GET",    "vops",                                            vop_routes::list},
      {"POST",   "vops",                                            vop_routes::create},
      {"GET",    "usage",                                           run_routes::usage},
      {"GET",    "runtime",                                         run_routes::runtime},
      {"GET",    "recovery",                                        lifecycle_routes::recovery},
      {"GET",    "vops/{vop}",                                      vop_routes::read},
      {"DELETE", "vops/{any}",                                      lifecycle_routes::remove},
      {"GET",    "vops/{vop}/logs",                                 run_routes::logs},
      {"PUT",    "vops/{vop}/files",                                vop_routes::save},
      {"GET",    "vops/{vop}/versions",                             version_routes::list},
      {"GET",    "vops/{vop}/history",                              version_routes::history},
      {"GET",    "vops/{any}/diff",                                 version_routes::diff},
      {"POST",   "vops/{any}/enable",                               vop_routes::enable},
      {"POST",   "vops/{any}/disable",                              vop_routes::disable},
      {"POST",   "vops/{any}/recover",                              lifecycle_routes::recover},
      {"GET",    "vops/{vop}/bypass-tokens",                        token_routes::list_bypass},
      {"POST",   "vops/{any}/bypass-tokens",                        token_routes::mint_bypass},
      {"GET",    "vops/{vop}/endpoint-secrets",                     token_routes::list_endpoint},
      {"POST",   "vops/{vop}/endpoint-secrets",                     token_routes::mint_endpoint},
      {"GET",    "vops/{vop}/versions/{id}",                        version_routes::read},
      {"DELETE", "vops/{any}/bypass-tokens/{any}",                  token_routes::revoke_bypass},
      {"DELETE", "vops/{any}/endpoint-secrets/{any}",               token_routes::revoke_endpoint},
      {"POST",   "vops/{any}/versions/{any}/restore",               version_routes::restore},
  };
  return routes;
}

}  // namespace

const Routes& control_routes() {
  static const Routes routes = build_control_routes();
  return routes;
}

}  // namespace brevant_vops::web
