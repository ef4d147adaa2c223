// Remix creation: checks that write nothing, the organisation's row and runtime boundary, then
// one organisation transaction that copies the source and reserves the address before it
// commits, then the initialisation.
#include "remix/create.h"

#include <fmt/format.h>

#include "db/history.h"
#include "db/store.h"
#include "db/store_rows.h"
#include "model/validate.h"
#include "model/version.h"
#include "model/vop.h"
#include "remix/initialize.h"
#include "remix/visibility.h"
#include "store/vop_store.h"

namespace brevant_vops::remix {

namespace {

// ON CONFLICT DO NOTHING keeps an existing row, including its slug, which the next query reads
// back.
constexpr std::string_view kInsertRemixOrg =
    "INSERT INTO orgs(id,slug) VALUES($1,$2) ON CONFLICT(id) DO NOTHING";
constexpr std::string_view kSelectRemixOrgSlug = "SELECT slug FROM orgs WHERE id=$1";
// RETURNING * lets the inserted row be read straight into a model::Vop.
constexpr std::string_view kInsertRemixVop =
    "INSERT INTO vops(id,org_id,owner_member_id,name,main_file) VALUES($1,$2,$3,$4,$5) "
    "RETURNING *";
constexpr std::string_view kInsertRemixFile =
    "INSERT INTO files(org_id,vop_id,path,content) VALUES($1,$2,$3,$4)";
// A remix starts its own history at sequence 1.
constexpr std::string_view kInsertRemixVersion =
    "INSERT INTO versions(id,org_id,vop_id,sequence,main_file,files,author_kind,author_id,client) "
    "VALUES($1,$2,$3,1,$4,$5,$6,$7,$8) RETURNING *";
// The lineage row is what later marks the vop as a remix for proposals and initialisation.
constexpr std::string_view kInsertLineage =
    "INSERT INTO vop_remixes(org_id,vop_id,source_org_id,source_vop_id,source_version_id,"
    "source_address,source_name,include_rows) VALUES($1,$2,$3,$4,$5,$6,$7,$8)";
constexpr std::string_view kInsertRemixTrigger =
    "INSERT INTO triggers(id,org_id,vop_id,file_path,kind,enabled,author_kind,author_id,client,"
    "interval_seconds,cron,next_run_at) VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12)";
// encrypted_value is NULL, so the copied name exists but is unset.
constexpr std::string_view kInsertUnsetSecret =
    "INSERT INTO vop_secrets(org_id,vop_id,name,encrypted_value,author_kind,author_id,client) "
    "VALUES($1,$2,$3,NULL,$4,$5,$6)";
constexpr std::string_view kPointRemixAtVersion =
    "UPDATE vops SET current_version_id=$3 WHERE org_id=$1 AND id=$2";
// The pending mark is left for the refresh that initialisation runs after the copy.
constexpr std::string_view kMarkRemixRefresh =
    "INSERT INTO vop_secret_refresh(org_id,vop_id,pending) VALUES($1,$2,true)";

ApiError source_changed(std::string_view message) {
  return ApiError(409, "VERSION_CONFLICT", message);
}

// A source with no current version never counts as pinned, so it cannot be remixed.
bool pinned(const model::Vop& source, const model::Uuid& version_id) {
  return source.current_version_id && *source.current_version_id == version_id;
}

// What copy_into hands back for the commit and the response; the token is the one later shown once
// as the bypass token.
struct Copied {
  model::Vop vop;
  model::Version version;
  model::TokenOnce token;
};

// Steps inside the transaction after the source row is locked and checked again.
boost::asio::awaitable<Result<Copied>> copy_into(db::Transaction& tx, const Services& services,
                                                 const auth::Member& member,
                                                 const model::Author& author,
                                                 const RemixInput& input,
                                                 const model::Vop& source,
                                                 const model::Version& pinned_version,
                                                 const std::string& source_address) {
  const db::Store& store = services.store;
  // Triggers and secret names are read through the store and the secrets service, not through tx.
  BV_CO_TRY(auto triggers, co_await store.triggers(input.source_org_id, input.source_vop_id));
  BV_CO_TRY(auto names,
            co_await services.vops.secrets().names(input.source_org_id, input.source_vop_id));

  // The remix gets a fresh id and is owned by the requesting member; main_file comes from the
  // pinned version, not from the source's row.
  BV_CO_TRY(auto vop_row, co_await tx.query_one(kInsertRemixVop, model::Uuid::v4(), member.org_id,
                                                member.member_id, input.name,
                                                pinned_version.main_file));
  BV_CO_TRY(model::Vop vop, db::record<model::Vop>(vop_row));
  // One files row is written for each path of the pinned version.
  for (const auto& [path, content] : pinned_version.files) {
    BV_CO_TRY_VOID(co_await tx.execute(kInsertRemixFile, vop.org_id, vop.id, path, content));
  }
  const std::string author_kind(model::to_string(author.kind));
  // The version repeats the same files as JSON. It belongs to the remix and is authored by the
  // member, not by the source's author.
  BV_CO_TRY(auto version_row,
            co_await tx.query_one(kInsertRemixVersion, model::Uuid::v4(), vop.org_id, vop.id,
                                  pinned_version.main_file,
                                  model::file_set_json(pinned_version.files), author_kind,
                                  author.id, author.client));
  BV_CO_TRY(model::Version version, db::record<model::Version>(version_row));
  // Records which source version was copied, with the source's address and name as they were at
  // this point.
  BV_CO_TRY_VOID(co_await tx.execute(kInsertLineage, vop.org_id, vop.id, input.source_org_id,
                                     input.source_vop_id, pinned_version.id, source_address,
                                     source.name, input.include_rows));

  // Each trigger gets a new id and the member as author but keeps its kind, enabled flag and
  // schedule. The event notes paused_until_ready.
  for (const model::Trigger& trigger : triggers) {
    const model::Uuid trigger_id = model::Uuid::v4();
    BV_CO_TRY_VOID(co_await tx.execute(kInsertRemixTrigger, trigger_id, vop.org_id, vop.id,
                                       trigger.file_path, trigger.kind, trigger.enabled,
                                       author_kind, author.id, author.client,
                                       trigger.interval_seconds, trigger.cron,
                                       trigger.next_run_at));
    nlohmann::json details = {{"enabled", trigger.enabled},
                              {"file_path", trigger.file_path},
                              {"kind", trigger.kind},
                              {"paused_until_ready", true},
                              {"trigger_id", trigger_id.str()}};
    BV_CO_TRY_VOID(co_await db::event(tx, vop, author, "trigger.created", std::move(details)));
  }
  // A name the source takes from a group becomes the remix's own, unset: no group is attached.
  for (const auto& name : names) {
    BV_CO_TRY_VOID(co_await tx.execute(kInsertUnsetSecret, vop.org_id, vop.id, name.name,
                                       author_kind, author.id, author.client));
    nlohmann::json details = {{"name", name.name}, {"set", false}};
    BV_CO_TRY_VOID(co_await db::event(tx, vop, author, "secret.name_copied", std::move(details)));
  }
  BV_CO_TRY(auto token, co_await db::insert_token(tx, vop, "default", author));

  nlohmann::json remixed = {{"include_rows", input.include_rows},
                            {"source_address", source_address},
                            {"source_org_id", input.source_org_id.str()},
                            {"source_version_id", pinned_version.id.str()},
                            {"source_vop_id", input.source_vop_id.str()}};
  // The events go in this order: remixed, audience, then the saved version on main.
  BV_CO_TRY_VOID(co_await db::event(tx, vop, author, "vop.remixed", std::move(remixed)));
  nlohmann::json audience = {{"from", nullptr}, {"to", "members"}};
  BV_CO_TRY_VOID(co_await db::event(tx, vop, author, "audience.changed", std::move(audience)));
  nlohmann::json saved = {{"branch", "main"}, {"version_id", version.id.str()}};
  BV_CO_TRY_VOID(co_await db::event(tx, vop, author, "version.saved", std::move(saved)));

  // current_version_id is set only after the version row exists.
  BV_CO_TRY_VOID(co_await tx.execute(kPointRemixAtVersion, vop.org_id, vop.id, version.id));
  BV_CO_TRY_VOID(co_await tx.execute(kMarkRemixRefresh, vop.org_id, vop.id));
  co_return Copied{std::move(vop), std::move(version), std::move(token)};
}

}  // namespace

std::string address(std::string_view vop_name, std::string_view org_slug,
                    std::string_view app_domain) {
  return fmt::format("https://{}.{}.{}", vop_name, org_slug, app_domain);
}

// The checks before the transaction refuse early; the same checks repeat under the source lock,
// because the source may change in between.
boost::asio::awaitable<Result<nlohmann::json>> create(Services services, auth::Member member,
                                                      model::Author author, RemixInput input) {
  const db::Store& store = services.store;
  BV_CO_TRY_VOID(author.validate());
  // The name becomes the first label of the address, so it must be a valid lowercase DNS label.
  if (!model::valid_label(input.name))
    co_return std::unexpected(ApiError::invalid("Choose a lowercase DNS name for your remix."));
  BV_CO_TRY(model::Vop source, co_await readable(store, input.source_org_id, input.source_vop_id,
                                                 member.org_id));
  // Only a source in the member's own organisation may have its rows copied; a public source gives
  // its schema but not its rows.
  if (input.include_rows && source.org_id != member.org_id)
    co_return std::unexpected(ApiError(
        403, "STORE_ROWS_NOT_READABLE",
        "Public source permission does not grant store rows. Remix without rows, or "
        "authenticate in the source organisation."));
  // input.source_version_id must be the source's current version, the one the member reviewed.
  if (!pinned(source, input.source_version_id))
    co_return std::unexpected(
        source_changed("The source changed. Review its current snapshot before remixing."));
  BV_CO_TRY(model::Version pinned_version,
            co_await store.version(input.source_org_id, input.source_vop_id,
                                   input.source_version_id));
  BV_CO_TRY(auto source_slug, co_await store.org_slug(input.source_org_id));
  // A source organisation without a recorded slug has no address and is answered as missing.
  if (!source_slug) co_return std::unexpected(ApiError::missing());
  const std::string source_address = address(source.name, *source_slug, services.app_domain);

  // Outside any transaction; these stay done whatever happens next.
  BV_CO_TRY_VOID(co_await store.record_org(member.org_slug, member.org_id));
  // Along with record_org, this runs before the transaction, so it is not undone if anything below
  // fails.
  BV_CO_TRY_VOID(co_await store.runtime()->prepare_org(member.org_id));

  BV_CO_TRY(auto tx, co_await store.tx(member.org_id));
  // The org row may already exist with another slug, so the slug stored in the row is compared
  // with the member's.
  BV_CO_TRY_VOID(co_await tx->execute(kInsertRemixOrg, member.org_id, member.org_slug));
  BV_CO_TRY(auto slug_row, co_await tx->query_one(kSelectRemixOrgSlug, member.org_id));
  BV_CO_TRY(auto recorded_slug, slug_row.try_get<std::string>(std::size_t{0}));
  if (recorded_slug != member.org_slug)
    co_return std::unexpected(ApiError(
        409, "ORG_ROUTE_CHANGED", "Reconcile the organisation slug before creating this remix."));
  // Lock order: the destination's creation lock, then the source's row.
  BV_CO_TRY_VOID(co_await db::admit_vop_in(tx, store.runtime()->limits(), member.org_id));
  // Locks the source row so it cannot move to another version while the copy runs.
  BV_CO_TRY(model::Vop locked,
            co_await db::lock_vop(tx, input.source_org_id, input.source_vop_id, false));
  // Readability is checked again under the lock, as it may have changed since the first check.
  BV_CO_TRY_VOID(
      co_await readable(store, input.source_org_id, input.source_vop_id, member.org_id));
  if (!pinned(locked, input.source_version_id))
    co_return std::unexpected(source_changed("The source changed while creating this remix."));

  BV_CO_TRY(Copied copied, co_await copy_into(tx, services, member, author, input, source,
                                              pinned_version, source_address));
  // The platform holds the label once this succeeds; a refusal rolls everything back.
  BV_CO_TRY_VOID(co_await store.hosting()->reserve(member.org_id, input.name, copied.vop.id));
  // The reservation is made before the commit, so a failed commit answers a specific 500 instead
  // of the commit's own error.
  if (auto done = co_await tx.commit(); !done)
    co_return std::unexpected(ApiError(
        500, "REMIX_COMMIT_FAILED",
        "The remix did not commit but its address may be reserved. Ask the operator to inspect "
        "the claim."));

  // Re-read after the commit, so the response shows the row as stored with current_version_id set.
  BV_CO_TRY(model::Vop vop, co_await store.get(member.org_id, copied.vop.id));
  // A failed initialisation does not fail the creation; it is reported inside the response.
  auto initialized = co_await initialize(services, member.org_id, vop);
  nlohmann::json initialization;
  if (initialized) {
    initialization = std::move(*initialized);
  } else {
    initialization = {{"error", initialized.error().body.to_json()}, {"ready", false}};
  }
  BV_CO_TRY(nlohmann::json lineage, co_await metadata(store, member.org_id, vop.id));

  // The address is the remix's own, built from its name and the member's slug.
  co_return nlohmann::json{
      {"address", address(input.name, member.org_slug, services.app_domain)},
      {"bypass_token", copied.token},
      {"initialization", std::move(initialization)},
      {"remixed_from", std::move(lineage["remixed_from"])},
      {"version", copied.version},
      {"vop", vop}};
}

}  // namespace brevant_vops::remix
