// Every route of the control API, in the order the router tries them.
//
// How to add a route:
//   - A route under /v1/orgs/{org}/: write `awaitable<Result<Response>> handler(OrgCall)` in
//     the file of its route family (web/control_call.h says what the call carries), include its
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
#include "web/control_routes.h"

#include "web/public_routes.h"

namespace brevant_vops::web {

namespace {

Routes build() {
  Routes routes;

  routes.handoffs = Handoffs{
      .internal_inbox = nullptr,     // triggers: http::internal
      .workspace_handles = nullptr,  // ui::handles
      .workspace = nullptr,          // ui::dispatch
      .log_page = nullptr,           // ui::log::read
      .source_readable = nullptr,    // remix::readable
      .main_version = nullptr,       // branches::head of "main"
      .secret_names = nullptr,       // SecretStore::names, names only
      .vop_resource = nullptr,       // vop_resource
      .store_credential = nullptr,   // VopStore::verify_capability, then VopStore::active
      .audience = nullptr,           // audience::dispatch
      .colleague = nullptr,          // colleague::dispatch
  };

  routes.org = {
      // method   pattern after /v1/orgs/{org}/                    handler
      {"POST",  "remixes",                                          nullptr},  // remix::create
      {"!POST", "remixes",                                          remixes_not_supported},
      {"*",     "vops/{vop}/branches/**",                           nullptr},  // branches::dispatch
      {"*",     "vops/{vop}/source-visibility|change-requests|remix/**", nullptr},  // remix::dispatch
      {"GET",   "vops/{vop}/runs",                                  nullptr},  // runs page
      {"!GET",  "vops/{vop}/runs",                                  runs_read_only},
      {"*",     "vops/{vop}/triggers|trigger-runs/**",              nullptr},  // http::member
      {"*",     "vops/{vop}/db|store|export|secrets|secret-groups/**", nullptr},  // org_resource<vop_resource>
      {"*",     "secret-groups/**",                                 nullptr},  // secret_groups<group_resource>

      {"GET",    "vops",                                            nullptr},  // vop list
      {"POST",   "vops",                                            nullptr},  // vop creation
      {"GET",    "usage",                                           nullptr},  // usage
      {"GET",    "runtime",                                         nullptr},  // runtime state
      {"GET",    "recovery",                                        nullptr},  // recovery list
      {"GET",    "vops/{vop}",                                      nullptr},  // one vop
      {"DELETE", "vops/{vop}",                                      nullptr},  // deletion
      {"GET",    "vops/{vop}/logs",                                 nullptr},  // logs
      {"PUT",    "vops/{vop}/files",                                nullptr},  // save
      {"GET",    "vops/{vop}/versions",                             nullptr},  // versions
      {"GET",    "vops/{vop}/history",                              nullptr},  // history
      {"GET",    "vops/{vop}/diff",                                 nullptr},  // diff
      {"POST",   "vops/{vop}/enable",                               nullptr},  // switch on
      {"POST",   "vops/{vop}/disable",                              nullptr},  // switch off
      {"POST",   "vops/{vop}/recover",                              nullptr},  // recovery
      {"GET",    "vops/{vop}/bypass-tokens",                        nullptr},  // token list
      {"POST",   "vops/{vop}/bypass-tokens",                        nullptr},  // token mint
      {"GET",    "vops/{vop}/endpoint-secrets",                     nullptr},  // secret list
      {"POST",   "vops/{vop}/endpoint-secrets",                     nullptr},  // secret mint
      {"GET",    "vops/{vop}/versions/{id}",                        nullptr},  // one version
      {"DELETE", "vops/{vop}/bypass-tokens/{id}",                   nullptr},  // token revoke
      {"DELETE", "vops/{vop}/endpoint-secrets/{id}",                nullptr},  // secret revoke
      {"POST",   "vops/{vop}/versions/{id}/restore",                nullptr},  // restore
  };
  return routes;
}

}  // namespace

const Routes& control_routes() {
  static const Routes routes = build();
  return routes;
}

}  // namespace brevant_vops::web
