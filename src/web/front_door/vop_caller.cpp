/*
 * Decides who a vop visitor is. A bearer token carrying the bypass prefix is looked up by its
 * SHA-256 digest, reusing the read serve_vop batched through bypass_read or running it here; a
 * matching row makes the caller a machine. Without such a token, a public vop admits anyone
 * anonymously. Otherwise the auth principal is checked against the saved audience, and failing
 * that the caller stays anonymous with a sign-in redirect.
 */
#include "web/front_door/vop_caller.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "audience/audience.h"
#include "auth/auth.h"
#include "db/store.h"
#include "db/store_tokens.h"
#include "endpoints/encoding.h"
#include "web/front_door/vop_sign_in.h"

namespace brevant_vops::web {

namespace {

// Only unrevoked rows of kind 'bypass' match, so a revoked token reads as no row and becomes 401
// INVALID_BYPASS_TOKEN.
constexpr db::Kept SELECT_BYPASS_TOKEN{
    "SELECT name FROM bypass_tokens WHERE org_id=$1 AND vop_id=$2 AND token_hash=$3 AND "
    "kind='bypass' AND revoked_at IS NULL"};

constexpr std::string_view BEARER = "Bearer ";

ApiError invalid_bypass_token() {
  return ApiError(401, "INVALID_BYPASS_TOKEN", "The bypass token is invalid or has been revoked.");
}

// Whether a member or colleague principal may open the vop as itself.
std::optional<identity::Caller> admitted(const auth::Principal& principal,
                                         const audience::Audience& saved,
                                         const model::Vop& vop) {
  // A member of the vop's own organisation passes a members audience. Under an invited audience, a
  // member passes only if the saved audience admits them, whether or not the organisations match.
  if (const auto* member = std::get_if<auth::Member>(&principal)) {
    const bool same_org = member->org_id == vop.org_id;
    if ((same_org && saved.audience == audience::Mode::members) ||
        (saved.audience == audience::Mode::invited && saved.admits(*member, vop.org_id)))
      return identity::Caller::member(*member);
    return std::nullopt;
  }
  // Any principal that is not a Member is read as a Colleague. A colleague passes only in the
  // vop's organisation, without an approved handle, and under a members audience.
  const auto& colleague = std::get<auth::Colleague>(principal);
  if (colleague.org_id == vop.org_id && !colleague.approved_handle &&
      saved.audience == audience::Mode::members)
    return identity::Caller::colleague(colleague.colleague_id);
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> bypass_credential(std::string_view authorization) {
  // Only tab and printable ASCII qualify. Any other byte means the header is no bypass credential,
  // and the visit takes the ordinary audience path.
  const bool visible = std::all_of(authorization.begin(), authorization.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
  // The scheme match is case-sensitive, so "bearer x" is not a bypass credential.
  if (!visible || !authorization.starts_with(BEARER)) return std::nullopt;
  std::string_view token = authorization.substr(BEARER.size());
  if (!token.starts_with(db::bypass_token_prefix)) return std::nullopt;
  return token;
}

std::optional<db::Statement> bypass_read(const Head& head, const model::Uuid& org_id,
                                         const model::Uuid& vop_id) {
  const std::string* authorization = head.header("authorization");
  if (!authorization) return std::nullopt;
  auto token = bypass_credential(*authorization);
  if (!token) return std::nullopt;
  // Only the digest reaches the database, where it is compared with token_hash.
  const auto digest = endpoints::sha256(*token);
  db::Params params{db::Param(org_id), db::Param(vop_id),
                    db::Param(db::Bytes(digest.begin(), digest.end()))};
  return db::Sql(SELECT_BYPASS_TOKEN).statement(std::move(params));
}

boost::asio::awaitable<Result<VopCaller>> vop_caller(
    const AppState& state, const Head& head, const model::Vop& vop,
    const audience::Audience& saved, const std::string& host, const std::string& org_label,
    std::optional<db::DbResult<db::Rows>> bypass) {
  if (std::optional<db::Statement> read = bypass_read(head, vop.org_id, vop.id)) {
    // The batched result is reused when it is present and succeeded. If it was never run or it
    // failed, the read runs here on its own.
    if (!bypass || !*bypass) {
      db::Pool pool = state.store->pool();
      bypass = co_await pool.run(std::move(*read));
    }
    BV_CO_TRY(db::Rows rows, std::move(*bypass));
    // More than one matching row becomes a database client error instead of picking one.
    if (rows.size() > 1)
      co_return std::unexpected(
          db::Error::client("several rows returned by a query that expected to return at most one")
              .api());
    if (rows.empty()) co_return std::unexpected(invalid_bypass_token());
    BV_CO_TRY(std::string name, rows[0].try_get<std::string>("name"));
    co_return VopCaller{identity::Caller::machine(std::move(name)), std::nullopt};
  }

  // A presented bypass token settles the visit above, either as a machine or as an error, so the
  // audience is consulted only without one.
  if (saved.audience == audience::Mode::public_)
    co_return VopCaller{identity::Caller::anonymous(), std::nullopt};

  const bool invited = saved.audience == audience::Mode::invited;
  const auth::Request who{head.headers, host};
  auto principal = co_await state.auth->principal(who, org_label, false);
  if (!principal) {
    // 401 and 403 from auth mean there is no usable signed-in principal, and the visit falls
    // through to sign-in; any other error is returned.
    if (principal.error().status != 401 && principal.error().status != 403)
      co_return std::unexpected(std::move(principal).error());
  } else if (auto caller = admitted(*principal, saved, vop)) {
    co_return VopCaller{std::move(*caller), std::nullopt};
  }
  // Also reached when a principal exists but the audience does not admit it; `invited` passes the
  // audience kind to sign_in.
  co_return VopCaller{identity::Caller::anonymous(),
                      sign_in(state, host, org_label, sign_in_state(head), invited)};
}

}  // namespace brevant_vops::web
