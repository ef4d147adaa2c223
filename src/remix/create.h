#pragma once
// A remix: a new vop of the requesting member's organisation that starts as a copy of a
// readable vop (its source) at the source's current version.
//
// The copy takes the pinned version's files, the source's trigger settings and the names (never
// the values) of every secret the source sees; everything is attributed to the member. Nothing
// is deployed: the remix's refresh mark is pending, its lineage row says it is not initialised
// and every copied secret is unset, so the readiness check refuses to run it until the
// initialisation has copied the source's database and every secret has a value. The
// initialisation runs right after the commit, in the same request; its failure does not fail
// the creation.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "error/result.h"
#include "json/record.h"
#include "model/author.h"
#include "model/bodies.h"
#include "model/uuid.h"
#include "remix/services.h"

namespace brevant_vops::remix {

// The body of POST /v1/orgs/{org}/remixes (the model's reader of it).
using model::RemixInput;

// {"address", "bypass_token" (its text shown this once), "initialization", "remixed_from",
// "version", "vop"}. `initialization` is {"ready": true}, or {"error", "ready": false} when the
// initialisation refused.
boost::asio::awaitable<Result<nlohmann::json>> create(Services services, auth::Member member,
                                                      model::Author author, RemixInput input);

// "https://{vop}.{org slug}.{app domain}".
std::string address(std::string_view vop_name, std::string_view org_slug,
                    std::string_view app_domain);

}  // namespace brevant_vops::remix
