#pragma once
// A vop's secrets, its attached secret groups and its export manifest, for members: rows of
// the per-vop resource table (web/vop_resource.h). Values are never returned here.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "model/uuid.h"
#include "web/app_state.h"
#include "web/control/control_call.h"
#include "web/message.h"

namespace brevant_vops::secrets {
struct SecretStore;
}

namespace brevant_vops::web {

// The service's one secret store, held by the vop store.
const secrets::SecretStore& secret_store(const AppState& state);

}  // namespace brevant_vops::web

namespace brevant_vops::web::vop_secrets {

// GET secrets: {"refresh_pending", "secrets"}.
boost::asio::awaitable<Result<Response>> list(ResourceCall call);
// PUT secrets/{NAME}: {"name", "refresh_pending": false, "set": true}.
boost::asio::awaitable<Result<Response>> set(ResourceCall call);
// DELETE secrets/{NAME}: {"deleted": true, "name", "refresh_pending": false}.
boost::asio::awaitable<Result<Response>> remove(ResourceCall call);
// GET secret-groups: {"groups"}, the groups attached to the vop.
boost::asio::awaitable<Result<Response>> groups(ResourceCall call);
// PUT and DELETE secret-groups/{group}: {"attached": true}, {"detached": true}.
boost::asio::awaitable<Result<Response>> attach(ResourceCall call);
boost::asio::awaitable<Result<Response>> detach(ResourceCall call);
// The names a vop sees, texts only, in listing order: the read-only source address's
// `secret_names`.
boost::asio::awaitable<Result<std::vector<std::string>>> names_only(const AppState& state,
                                                                  model::Uuid org_id,
                                                                  model::Uuid vop_id);
// GET export/manifest: the vop, its versions and secret names, and where its database and
// files are exported; no SQL text and no file bytes.
boost::asio::awaitable<Result<Response>> manifest(ResourceCall call);

}  // namespace brevant_vops::web::vop_secrets
