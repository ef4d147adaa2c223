#pragma once
// The colleague's saves and restores as proposals: proposing (applied at once for an acting
// colleague, held for approval for a drafting one), reading a proposal back, and applying a
// held one with the approval credential the messaging service mints for it.
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "db/store.h"
#include "error/result.h"
#include "model/uuid.h"

namespace brevant_vops::colleague {

// A save (`restore` empty; `body` read as SaveFiles) or a restore of the version `restore`
// (`body` read as RestoreVersion), recorded under `operation`. A retry with an equal body
// answers the recorded proposal, another body 409 OPERATION_ID_REUSED.
boost::asio::awaitable<Result<nlohmann::json>> colleague_save(
    const db::Store& store, const auth::Colleague& colleague, model::Uuid vop_id,
    model::Uuid operation, nlohmann::json body, std::optional<model::Uuid> restore);

// The proposal `id` of the vop as this colleague's run and room may see it.
boost::asio::awaitable<Result<nlohmann::json>> colleague_proposal(
    const db::Store& store, const auth::Colleague& colleague, model::Uuid vop_id, model::Uuid id);

// Applies the pending proposal `id` for an approval credential naming exactly it; an applied
// one answers its result again.
boost::asio::awaitable<Result<nlohmann::json>> colleague_apply(
    const db::Store& store, const auth::Colleague& colleague, model::Uuid vop_id, model::Uuid id);

// 403 APPROVAL_REQUIRED unless the credential approves exactly `id`.
Result<void> approved_for(const auth::Colleague& colleague, const model::Uuid& id);

}  // namespace brevant_vops::colleague
