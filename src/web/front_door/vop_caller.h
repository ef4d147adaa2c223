#pragma once
// Who a visit to a vop address comes as, when it is not an endpoint call: a bypass token in
// the one `authorization` header names a machine whatever the audience; a public vop takes
// everyone else as anonymous; a members-only or invited vop asks platform authentication, and
// a visitor it does not admit is sent to sign in.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "audience/audience.h"
#include "db/query.h"
#include "error/result.h"
#include "identity/signer.h"
#include "model/vop.h"
#include "web/app_state.h"
#include "web/message.h"

namespace brevant_vops::web {

struct VopCaller {
  identity::Caller caller;
  // The sign-in redirect that answers the visit instead; `caller` is then meaningless.
  std::optional<Response> redirect;
};

// The bypass-token text of an `authorization` value ("Bearer bvb_…"), or nothing when the
// value is not a bypass-token credential and is left to platform authentication.
std::optional<std::string_view> bypass_credential(std::string_view authorization);

// The read of the bypass token that `head` presents, if it presents one; sent early, its answer
// is handed to `vop_caller`.
std::optional<db::Statement> bypass_read(const Head& head, const model::Uuid& org_id,
                                         const model::Uuid& vop_id);

// The bypass token, the public audience and the principal, in that order; the first refusal
// is the answer. `vop` is the resolved record and `saved` its audience. `bypass` is the answer
// to `bypass_read` when it was sent early; without one, or when it failed (a read left unrun
// by another's failure), the token is read here.
boost::asio::awaitable<Result<VopCaller>> vop_caller(
    const AppState& state, const Head& head, const model::Vop& vop,
    const audience::Audience& saved, const std::string& host, const std::string& org_label,
    std::optional<db::DbResult<db::Rows>> bypass = std::nullopt);

}  // namespace brevant_vops::web
