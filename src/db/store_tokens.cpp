// Bypass tokens and endpoint secrets of a vop: one table, told apart by `kind`, and every
// statement here names its kind so a credential of one kind is never taken for the other. Only
// the SHA-256 digest of a credential's text is stored; the text exists in the minting reply.
#include "db/store_tokens.h"

#include <array>

#include <fmt/format.h>

#include "auth/base64.h"
#include "db/history.h"
#include "db/store.h"
#include "db/store_rows.h"
#include "endpoints/encoding.h"
#include "endpoints/key.h"

namespace brevant_vops::db {

namespace {

// RETURNING leaves out token_hash, so the TokenInfo built from the result never carries the
// digest.
constexpr std::string_view INSERT_BYPASS_TOKEN =
    "INSERT INTO bypass_tokens(id,org_id,vop_id,name,token_hash) VALUES($1,$2,$3,$4,$5) "
    "RETURNING id,name,created_at,revoked_at";
// COALESCE keeps the first revocation time, so revoking again still finds the row and returns it
// unchanged.
constexpr std::string_view REVOKE_BYPASS_TOKEN =
    "UPDATE bypass_tokens SET revoked_at=COALESCE(revoked_at,now()) WHERE org_id=$1 AND "
    "vop_id=$2 AND id=$3 AND kind='bypass' RETURNING id,name,created_at,revoked_at";
constexpr std::string_view SELECT_BYPASS_TOKENS =
    "SELECT id,name,created_at,revoked_at FROM bypass_tokens WHERE org_id=$1 AND vop_id=$2 AND "
    "kind='bypass' ORDER BY created_at,id";
// Only unrevoked endpoint secrets count toward the limit; revoked ones and bypass tokens do not.
constexpr std::string_view COUNT_ACTIVE_ENDPOINT_SECRETS =
    "SELECT count(*) FROM bypass_tokens WHERE org_id=$1 AND vop_id=$2 AND kind='endpoint' AND "
    "revoked_at IS NULL";
constexpr std::string_view INSERT_ENDPOINT_SECRET =
    "INSERT INTO bypass_tokens(id,org_id,vop_id,name,token_hash,kind) "
    "VALUES($1,$2,$3,$4,$5,'endpoint') RETURNING id,name,created_at,revoked_at";
constexpr std::string_view REVOKE_ENDPOINT_SECRET =
    "UPDATE bypass_tokens SET revoked_at=COALESCE(revoked_at,now()) WHERE org_id=$1 AND "
    "vop_id=$2 AND id=$3 AND kind='endpoint' RETURNING id,name,created_at,revoked_at";
constexpr std::string_view SELECT_ENDPOINT_SECRETS =
    "SELECT id,name,created_at,revoked_at FROM bypass_tokens WHERE org_id=$1 AND vop_id=$2 AND "
    "kind='endpoint' ORDER BY created_at,id";

// The SHA-256 digest of the credential's text, as the byte string stored in token_hash.
Bytes stored_digest(std::string_view text) {
  const auto d = endpoints::sha256(text);
  return Bytes(d.begin(), d.end());
}

ApiError endpoint_signing_not_configured() {
  return ApiError(503, "ENDPOINT_SIGNING_NOT_CONFIGURED",
                  "This Brevant service cannot issue endpoint secrets yet, so a sender outside "
                  "your organisation cannot be given an address for this vop. Ask Brevant to "
                  "configure the endpoint signing key.")
      .details({{"action", "Ask Brevant to configure the endpoint signing key for this service."},
                {"variable", "VOPS_ENDPOINT_KEY"}});
}

ApiError endpoint_secrets_limit(std::int64_t current) {
  return ApiError(429, "ENDPOINT_SECRETS_PER_VOP_LIMIT",
                  fmt::format("This vop already has {} endpoint secrets, which is the limit — "
                              "revoke one you no longer use before minting another.",
                              current))
      .details({{"action", "Revoke an endpoint secret you no longer use, then mint this one."},
                {"current", current},
                {"limit", "endpoint secrets for one vop"},
                {"maximum", endpoints::secrets_per_vop}});
}

// The credential's first revocation, kept on every later call, and an event on every call that
// finds the row. `sql` names the credential's kind, so an id of the other kind is not found.
struct Revocation {
  // A statement that names the credential kind, takes $1 org, $2 vop and $3 id, and returns
  // TokenInfo columns.
  std::string_view sql;
  // The history event recorded on each revocation call.
  std::string_view event_kind;
  // The key under which the id is stored in the event details, e.g. "token_id" or "secret_id".
  std::string_view id_key;
};

// The vop is locked, so a deleted or missing vop fails before any revocation. No row means the id
// is unknown, belongs to another vop, or is of the other kind, and all of these read as missing.
// Any error before the commit drops the transaction, which rolls it back.
boost::asio::awaitable<Result<model::TokenInfo>> revoke_credential(const Store& store,
                                                                   model::Uuid org_id,
                                                                   model::Uuid vop_id,
                                                                   model::Uuid id,
                                                                   const model::Author& author,
                                                                   Revocation how) {
  BV_CO_TRY_VOID(author.validate());
  BV_CO_TRY(auto tx, co_await store.tx(org_id));
  BV_CO_TRY(auto vop, co_await lock_vop(tx, org_id, vop_id, false));
  BV_CO_TRY(auto row, co_await tx->query_opt(how.sql, org_id, vop_id, id));
  if (!row) co_return std::unexpected(ApiError::missing());
  BV_CO_TRY(auto info, record<model::TokenInfo>(*row));
  nlohmann::json details = {{std::string(how.id_key), id.str()}};
  BV_CO_TRY_VOID(co_await event(tx, vop, author, how.event_kind, std::move(details)));
  BV_CO_TRY_VOID(co_await tx.commit());
  co_return info;
}

// Every credential of one kind of a live vop, oldest first.
boost::asio::awaitable<Result<std::vector<model::TokenInfo>>> list_credentials(
    const Store& store, model::Uuid org_id, model::Uuid vop_id, std::string_view sql) {
  // get() checks that the vop is live, so credentials of a deleted vop read as missing. The list
  // then runs as a single statement on the pool, outside any transaction.
  BV_CO_TRY_VOID(co_await store.get(org_id, vop_id));
  auto pool = store.pool();
  BV_CO_TRY(auto rows, co_await pool.query(sql, org_id, vop_id));
  co_return records<model::TokenInfo>(rows);
}

}  // namespace

// Length is counted in bytes, from 1 to 64. "ci-deploy.1" passes, while "ci deploy" and any
// non-ASCII byte fail the character check.
Result<void> validate_token_name(std::string_view name) {
  const bool ok_length = !name.empty() && name.size() <= 64;
  const bool ok_bytes = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
  if (ok_length && ok_bytes) return ok();
  return std::unexpected(ApiError::invalid(
      "Token names must be 1–64 ASCII letters, digits, dots, underscores or hyphens."));
}

boost::asio::awaitable<Result<model::TokenOnce>> insert_token(Transaction& tx,
                                                              const model::Vop& vop,
                                                              std::string name,
                                                              const model::Author& author) {
  BV_CO_TRY_VOID(validate_token_name(name));
  // 32 random bytes. If they cannot be obtained, the call fails with an internal error before
  // anything is inserted.
  std::array<std::uint8_t, 32> random{};
  if (!endpoints::random_bytes(random)) co_return std::unexpected(ApiError::internal());
  // The 4-character prefix plus 43 base64url characters of 32 bytes gives 47 characters, which is
  // bypass_token_length.
  std::string text = std::string(bypass_token_prefix) +
                     auth::base64url_encode(std::string_view(
                         reinterpret_cast<const char*>(random.data()), random.size()));
  const auto id = model::Uuid::v4();
  // Only the digest is stored. The text leaves this function once, inside TokenOnce, and cannot be
  // read back later.
  BV_CO_TRY(auto row, co_await tx.query_one(INSERT_BYPASS_TOKEN, id, vop.org_id, vop.id, name,
                                            stored_digest(text)));
  BV_CO_TRY(auto info, record<model::TokenInfo>(row));
  nlohmann::json details = {{"name", name}, {"token_id", id.str()}};
  BV_CO_TRY_VOID(co_await event(tx, vop, author, "bypass_token.minted", std::move(details)));
  co_return model::TokenOnce(std::move(info), std::move(text));
}

boost::asio::awaitable<Result<model::TokenOnce>> Store::mint(model::Uuid org_id, model::Uuid vop_id,
                                                             std::string name,
                                                             model::Author author) const {
  BV_CO_TRY_VOID(author.validate());
  // The transaction holds the vop's row lock across the insert and the event. An error return
  // drops it uncommitted.
  BV_CO_TRY(auto tx, co_await this->tx(org_id));
  BV_CO_TRY(auto vop, co_await lock_vop(tx, org_id, vop_id, false));
  BV_CO_TRY(auto token, co_await insert_token(tx, vop, std::move(name), author));
  BV_CO_TRY_VOID(co_await tx.commit());
  co_return std::move(token);
}

boost::asio::awaitable<Result<model::TokenInfo>> Store::revoke(model::Uuid org_id,
                                                               model::Uuid vop_id,
                                                               model::Uuid token_id,
                                                               model::Author author) const {
  const Revocation how{REVOKE_BYPASS_TOKEN, "bypass_token.revoked", "token_id"};
  co_return co_await revoke_credential(*this, org_id, vop_id, token_id, author, how);
}

boost::asio::awaitable<Result<std::vector<model::TokenInfo>>> Store::tokens(
    model::Uuid org_id, model::Uuid vop_id) const {
  co_return co_await list_credentials(*this, org_id, vop_id, SELECT_BYPASS_TOKENS);
}

boost::asio::awaitable<Result<model::TokenOnce>> Store::mint_endpoint_secret(
    model::Uuid org_id, model::Uuid vop_id, std::string name,
    std::optional<endpoints::EndpointKey> key, model::Author author) const {
  // Checks run cheapest first: the author, then the key (503 before any database work), then the
  // name, and only then the transaction and the lock.
  BV_CO_TRY_VOID(author.validate());
  if (!key) co_return std::unexpected(endpoint_signing_not_configured());
  BV_CO_TRY_VOID(validate_token_name(name));
  BV_CO_TRY(auto tx, co_await this->tx(org_id));
  BV_CO_TRY(auto vop, co_await lock_vop(tx, org_id, vop_id, false));
  // The vop's row lock serialises concurrent mints, so the count and the insert cannot both pass
  // for two calls. For example, when the active count equals secrets_per_vop, the call is refused
  // with 429.
  BV_CO_TRY(auto count_row, co_await tx->query_one(COUNT_ACTIVE_ENDPOINT_SECRETS, org_id, vop_id));
  BV_CO_TRY(auto active, count_row.try_get<std::int64_t>(0));
  if (active >= endpoints::secrets_per_vop) co_return std::unexpected(endpoint_secrets_limit(active));
  const auto id = model::Uuid::v4();
  // The id is chosen before derivation because it is part of the derivation input. The secret is
  // therefore a fixed function of the key, organisation, vop and id, which admission re-derives.
  std::string text = key->derive(org_id, vop_id, id);
  // Uses endpoints::digest, the same digest admission applies to a presented secret before looking
  // it up by token_hash.
  const auto digest = endpoints::digest(text);
  BV_CO_TRY(auto row, co_await tx->query_one(INSERT_ENDPOINT_SECRET, id, org_id, vop_id, name,
                                             Bytes(digest.begin(), digest.end())));
  BV_CO_TRY(auto info, record<model::TokenInfo>(row));
  nlohmann::json details = {{"name", name}, {"secret_id", id.str()}};
  BV_CO_TRY_VOID(co_await event(tx, vop, author, "endpoint_secret.minted", std::move(details)));
  BV_CO_TRY_VOID(co_await tx.commit());
  co_return model::TokenOnce(std::move(info), std::move(text));
}

boost::asio::awaitable<Result<model::TokenInfo>> Store::revoke_endpoint_secret(
    model::Uuid org_id, model::Uuid vop_id, model::Uuid secret_id, model::Author author) const {
  const Revocation how{REVOKE_ENDPOINT_SECRET, "endpoint_secret.revoked", "secret_id"};
  co_return co_await revoke_credential(*this, org_id, vop_id, secret_id, author, how);
}

boost::asio::awaitable<Result<std::vector<model::TokenInfo>>> Store::endpoint_secrets(
    model::Uuid org_id, model::Uuid vop_id) const {
  co_return co_await list_credentials(*this, org_id, vop_id, SELECT_ENDPOINT_SECRETS);
}

}  // namespace brevant_vops::db
