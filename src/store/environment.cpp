// The environment of a vop's processes, read afresh each time the runtime stages a version.
#include "db/error.h"
#include "store/vop_store.h"

namespace brevant_vops::store {

namespace {

// The vop's set secrets and every secret of its attached groups, with the row identity that
// their associated data names. One statement, so a concurrent secret change is wholly in or
// wholly out.
constexpr std::string_view select_secrets =
    "SELECT name,encrypted_value,vop_id,'vop'::text FROM vop_secrets WHERE org_id=$1 AND "
    "vop_id=$2 AND encrypted_value IS NOT NULL UNION ALL SELECT "
    "s.name,s.encrypted_value,s.group_id,'group'::text FROM org_group_secrets s JOIN "
    "org_secret_group_memberships m ON m.org_id=s.org_id AND m.group_id=s.group_id WHERE "
    "m.org_id=$1 AND m.vop_id=$2";

// The secrets subsystem's refusal of a name that comes from two sources.
ApiError name_conflict() {
  return ApiError(409, "SECRET_NAME_CONFLICT",
                  "This name already comes from the vop or an attached group. Remove the "
                  "duplicate before applying this change.");
}

ApiError public_url_required() {
  return ApiError(503, "STORE_PUBLIC_URL_REQUIRED",
                  "Configure the service's public HTTPS VOPS_PUBLIC_URL for handler store calls.");
}

struct SealedRow {
  std::string name;
  secrets::Sealed value;
  model::Uuid scope_id;
  std::string scope_kind;
};

// A failed read hands back no partial environment, and the values it opened are wiped.
Result<runtime::Environment> refuse(runtime::Environment& partial, ApiError error) {
  wipe(partial);
  return std::unexpected(std::move(error));
}

}  // namespace

void wipe(runtime::Environment& environment) {
  for (auto& entry : environment) secrets::wipe(entry.second);
  environment.clear();
}

boost::asio::awaitable<Result<runtime::Environment>> VopStore::read(model::Uuid org_id,
                                                                    model::Uuid vop_id) const {
  BV_CO_TRY(const secrets::SecretKey& key, secrets_.cipher());
  db::Pool pool = secrets_.pool;
  BV_CO_TRY(db::Rows rows, co_await pool.query(select_secrets, org_id, vop_id));
  BV_CO_TRY(std::vector<SealedRow> sealed, rows.map([](const db::Row& row) {
    return SealedRow{row.get<std::string>(std::size_t{0}), row.get<db::Bytes>(std::size_t{1}),
                     row.get<model::Uuid>(std::size_t{2}), row.get<std::string>(std::size_t{3})};
  }));

  runtime::Environment environment;
  for (const SealedRow& row : sealed) {
    auto plain = key.open(secrets::associated_data(org_id, row.scope_kind, row.scope_id, row.name),
                          row.value);
    if (!plain) co_return refuse(environment, std::move(plain).error());
    auto [at, added] = environment.try_emplace(row.name, std::move(*plain));
    if (!added) {
      secrets::wipe(*plain);
      co_return refuse(environment, name_conflict());
    }
  }

  // After the secrets, so that a secret's failure is the one reported.
  if (!public_url_) co_return refuse(environment, public_url_required());
  auto token = capability(org_id, vop_id);
  if (!token) co_return refuse(environment, std::move(token).error());
  // Secret names never begin with "VOP_", so these replace nothing a secret set.
  environment.insert_or_assign("VOP_STORE_URL", *public_url_ + "/v1/vops/" + vop_id.str());
  environment.insert_or_assign("VOP_STORE_TOKEN", std::move(*token));
  co_return environment;
}

}  // namespace brevant_vops::store
