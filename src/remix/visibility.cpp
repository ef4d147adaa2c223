/*
 * Answers who may read a vop's source and changes that setting. `readable` and `metadata` read on
 * the pool. `set_visibility` validates the request, then updates the stored value in an
 * organisation transaction under the vop's row lock, records an event, commits and answers with a
 * fresh `metadata` read. All three call `store.get` or lock the vop before reading
 * `source_visibility`, so an unknown or deleted vop is refused before its visibility is looked at.
 */
#include "remix/visibility.h"

#include <utility>

#include "db/history.h"
#include "db/store.h"

namespace brevant_vops::remix {

namespace {

constexpr std::string_view kSelectSourceVisibility =
    "SELECT source_visibility FROM vops WHERE org_id=$1 AND id=$2";
constexpr std::string_view kSelectLineage =
    "SELECT to_jsonb(r) FROM vop_remixes r WHERE org_id=$1 AND vop_id=$2";
constexpr std::string_view kUpdateSourceVisibility =
    "UPDATE vops SET source_visibility=$3 WHERE org_id=$1 AND id=$2";

// Reads the stored visibility on whatever connection it is given: the pool for plain reads, or the
// open transaction in `set_visibility` so that the compare sees the locked row.
boost::asio::awaitable<Result<std::string>> stored_visibility(db::Queryable& on,
                                                              model::Uuid org_id,
                                                              model::Uuid vop_id) {
  BV_CO_TRY(auto row, co_await on.query_one(kSelectSourceVisibility, org_id, vop_id));
  BV_CO_TRY(std::string visibility, row.try_get<std::string>(std::size_t{0}));
  co_return visibility;
}

}  // namespace

ApiError not_readable() {
  return ApiError(403, "SOURCE_NOT_READABLE", "This vop's source is private to its organisation.");
}

boost::asio::awaitable<Result<model::Vop>> readable(const db::Store& store, model::Uuid org_id,
                                                    model::Uuid vop_id,
                                                    std::optional<model::Uuid> caller_org) {
  // The vop lookup comes first, so unknown or deleted vops fail here for every caller before any
  // visibility rule applies.
  BV_CO_TRY(model::Vop vop, co_await store.get(org_id, vop_id));
  db::Pool pool = store.pool();
  BV_CO_TRY(std::string visibility, co_await stored_visibility(pool, org_id, vop_id));
  // The vop's own organisation may read whatever the stored value is. Every other caller,
  // including one with no session, is refused only for "private", so "unlisted" and "public" pass.
  if (caller_org && *caller_org == vop.org_id) co_return vop;
  if (visibility == "private") co_return std::unexpected(not_readable());
  co_return vop;
}

boost::asio::awaitable<Result<nlohmann::json>> metadata(const db::Store& store,
                                                        model::Uuid org_id, model::Uuid vop_id) {
  BV_CO_TRY_VOID(co_await store.get(org_id, vop_id));
  db::Pool pool = store.pool();
  BV_CO_TRY(std::string visibility, co_await stored_visibility(pool, org_id, vop_id));
  BV_CO_TRY(auto row, co_await pool.query_opt(kSelectLineage, org_id, vop_id));
  nlohmann::json lineage = nullptr;
  if (row) {
    BV_CO_TRY(lineage, row->try_get<nlohmann::json>(std::size_t{0}));
  }
  co_return nlohmann::json{{"remixed_from", std::move(lineage)},
                           {"source_visibility", std::move(visibility)}};
}

boost::asio::awaitable<Result<nlohmann::json>> set_visibility(const db::Store& store,
                                                              model::Uuid org_id,
                                                              model::Uuid vop_id, Visibility body,
                                                              const model::Author& author) {
  const std::string& wanted = body.source_visibility;
  // Comparisons are exact: "Public" matches none of the three values and gets the invalid-value
  // error. A widening without the confirmation flag is refused with 409 before any transaction
  // opens.
  if (wanted == "unlisted" || wanted == "public") {
    if (!body.confirm_readable_source)
      co_return std::unexpected(ApiError(
          409, "SOURCE_CONFIRMATION_REQUIRED",
          "Confirm that anyone with the source link can read and remix these files, trigger "
          "settings and secret names. The app audience is unchanged."));
  } else if (wanted != "private") {
    co_return std::unexpected(
        ApiError::invalid("Source visibility must be private, unlisted or public."));
  }

  BV_CO_TRY(auto tx, co_await store.tx(org_id));
  BV_CO_TRY_VOID(co_await db::lock_vop(tx, org_id, vop_id, false));
  BV_CO_TRY(std::string stored, co_await stored_visibility(*tx, org_id, vop_id));
  // Compare-and-set, e.g. the client read "private" and another writer stored "public" meanwhile.
  // The lock holds the row, the stored value differs from the expected one, and nothing is
  // written.
  if (stored != body.expected_source_visibility)
    co_return std::unexpected(ApiError(
        409, "SOURCE_VISIBILITY_CONFLICT",
        "Source visibility changed. Reload it before applying your choice."));
  BV_CO_TRY_VOID(co_await tx->execute(kUpdateSourceVisibility, org_id, vop_id, wanted));
  nlohmann::json details = {{"from", stored}, {"to", wanted}};
  BV_CO_TRY_VOID(co_await secrets::vop_event(tx, org_id, vop_id, author,
                                             "source_visibility.changed", std::move(details)));
  BV_CO_TRY_VOID(co_await tx.commit());
  co_return co_await metadata(store, org_id, vop_id);
}

}  // namespace brevant_vops::remix
