/*
 * Writes a history event as two statements on the caller's transaction: first bumping the vop's
 * updated_at, then inserting the event row under a fresh random id. Both public writers funnel
 * into the same helper; the secrets one validates the author first.
 */
#include "db/history.h"

#include <string>

namespace brevant_vops::db {

namespace {

constexpr std::string_view TOUCH_VOP = "UPDATE vops SET updated_at=now() WHERE org_id=$1 AND id=$2";
constexpr std::string_view INSERT_EVENT =
    "INSERT INTO history_events(id,org_id,vop_id,kind,author_kind,author_id,client,details) "
    "VALUES($1,$2,$3,$4,$5,$6,$7,$8)";

boost::asio::awaitable<Result<void>> write(Transaction& tx, model::Uuid org_id, model::Uuid vop_id,
                                           const model::Author& author, std::string_view kind,
                                           nlohmann::json details) {
  // If either statement fails its error is returned at once and nothing after it runs.
  BV_CO_TRY_VOID(co_await tx.execute(TOUCH_VOP, org_id, vop_id));
  // The author's kind is stored in its text form, and the details JSON is moved in as the last
  // parameter.
  BV_CO_TRY_VOID(co_await tx.execute(INSERT_EVENT, model::Uuid::v4(), org_id, vop_id,
                                     std::string(kind), std::string(model::to_string(author.kind)),
                                     author.id, author.client, std::move(details)));
  co_return ok();
}

}  // namespace

boost::asio::awaitable<Result<void>> event(Transaction& tx, const model::Vop& vop,
                                           const model::Author& author, std::string_view kind,
                                           nlohmann::json details) {
  co_return co_await write(tx, vop.org_id, vop.id, author, kind, std::move(details));
}

}  // namespace brevant_vops::db

namespace brevant_vops::secrets {

boost::asio::awaitable<Result<void>> vop_event(db::Transaction& tx, model::Uuid org_id,
                                               model::Uuid vop_id, const model::Author& author,
                                               std::string_view kind, nlohmann::json details) {
  // A refused author returns before any statement runs, so neither the touch nor the event is
  // written.
  BV_CO_TRY_VOID(author.validate());
  co_return co_await db::write(tx, org_id, vop_id, author, kind, std::move(details));
}

}  // namespace brevant_vops::secrets
