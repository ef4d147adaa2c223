#pragma once
// The colleague's new vops as proposals: proposing one (created at once for an acting
// colleague, held for approval for a drafting one), reading a proposal back, and applying a
// held one with the approval credential for it.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "db/store.h"
#include "error/result.h"
#include "model/uuid.h"

namespace brevant_vops::colleague {

// `body` is the creation route's JSON body, read as CreateVop; recorded under `operation`.
boost::asio::awaitable<Result<nlohmann::json>> colleague_create(const db::Store& store,
                                                               const auth::Colleague& colleague,
                                                               model::Uuid operation,
                                                               nlohmann::json body);

boost::asio::awaitable<Result<nlohmann::json>> colleague_create_proposal(
    const db::Store& store, const auth::Colleague& colleague, model::Uuid id);

boost::asio::awaitable<Result<nlohmann::json>> colleague_create_apply(
    const db::Store& store, const auth::Colleague& colleague, model::Uuid id);

}  // namespace brevant_vops::colleague
