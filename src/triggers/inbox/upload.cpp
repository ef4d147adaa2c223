// One attachment of a delivery, uploaded before its message. The row is recorded and committed
// first, so that a crash after the object store write leaves a row that a retry with the same
// bytes completes; any other bytes under the same attachment id are a conflict for good.
#include "db/store_rows.h"
#include "endpoints/encoding.h"
#include "triggers/engine.h"
#include "triggers/http/request.h"
#include "triggers/inbox/blob.h"
#include "triggers/limit.h"

namespace brevant_vops::triggers {

namespace {

constexpr std::string_view SELECT_BLOB =
    "SELECT key,size_bytes,content_type,digest,ready FROM inbox_blobs WHERE org_id=$1 AND "
    "vop_id=$2 AND delivery_id=$3 AND id=$4";
// True once the delivery's message is stored. Uploads stop at that point.
constexpr std::string_view DELIVERY_RECEIVED =
    "SELECT EXISTS(SELECT 1 FROM inbox_messages WHERE org_id=$1 AND vop_id=$2 AND id=$3)";
// Sums every row of the delivery, including this attachment's row if it exists. COALESCE gives 0
// when there are no rows.
constexpr std::string_view DELIVERY_TOTAL =
    "SELECT COALESCE(sum(size_bytes),0)::bigint FROM inbox_blobs WHERE org_id=$1 AND vop_id=$2 "
    "AND delivery_id=$3";
// A row left by an earlier unfinished attempt stays as it is.
constexpr std::string_view INSERT_BLOB =
    "INSERT INTO inbox_blobs(org_id,vop_id,delivery_id,id,key,size_bytes,digest,content_type,"
    "expires_at) VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9) ON CONFLICT DO NOTHING";
constexpr std::string_view MARK_READY =
    "UPDATE inbox_blobs SET ready=true WHERE org_id=$1 AND vop_id=$2 AND delivery_id=$3 AND "
    "id=$4";

nlohmann::json attachment_reply(const std::string& content_type, const std::string& key,
                                std::int64_t size_bytes) {
  return nlohmann::json{{"content_type", content_type}, {"key", key}, {"size_bytes", size_bytes}};
}

}  // namespace

// Uses two transactions. The first checks and commits the row. The second writes the object and
// marks the row ready. Both take the vop lock.
boost::asio::awaitable<Result<nlohmann::json>> Engine::upload(
    model::Vop vop, model::Uuid delivery_id, model::Uuid attachment_id, std::string content_type,
    std::shared_ptr<const std::string> bytes) const {
  if (vop.deleted_at)
    co_return std::unexpected(
        ApiError(409, "VOP_DELETED", "The vop was deleted; inbox attachment upload is unavailable."));
  const auto sha = endpoints::sha256(*bytes);
  const db::Bytes digest(sha.begin(), sha.end());
  const std::string key = inbox::attachment_key(delivery_id, attachment_id);
  const auto size = static_cast<std::int64_t>(bytes->size());
  const model::Uuid org_id = vop.org_id;
  const model::Uuid vop_id = vop.id;
  {
    BV_CO_TRY(auto tx, co_await store_.tx(org_id));
    BV_CO_TRY_VOID(co_await db::lock_vop(tx, org_id, vop_id, false));
    BV_CO_TRY(auto row,
              co_await tx->query_opt(SELECT_BLOB, org_id, vop_id, delivery_id, attachment_id));
    // Same digest and content type: a ready row replays its reply, and an unready row falls
    // through to redo the object write.
    if (row) {
      BV_CO_TRY(auto stored, inbox::Blob::from_row(*row));
      if (stored.digest != digest || stored.content_type != content_type)
        co_return std::unexpected(
            ApiError(409, "INBOX_DELIVERY_CONFLICT",
                     "This attachment ID was already used for different bytes or content type."));
      if (stored.ready) {
        BV_CO_TRY_VOID(co_await tx.rollback());
        co_return attachment_reply(stored.content_type, stored.key, stored.size_bytes);
      }
    }
    // Refused once the message is stored, since receive already checked the uploads.
    BV_CO_TRY(auto received, co_await tx->query_one(DELIVERY_RECEIVED, org_id, vop_id, delivery_id));
    BV_CO_TRY(bool already, received.try_get<bool>(std::size_t{0}));
    if (already)
      co_return std::unexpected(ApiError(409, "INBOX_ALREADY_RECEIVED",
                                         "Upload all attachments before submitting this delivery."));
    BV_CO_TRY(auto sum, co_await tx->query_one(DELIVERY_TOTAL, org_id, vop_id, delivery_id));
    BV_CO_TRY(std::int64_t total, sum.try_get<std::int64_t>(std::size_t{0}));
    // An existing row is already in the sum. Example: 20 MiB stored plus a new 12 MiB attachment
    // gives 32 MiB, which is refused. A retry of an existing row keeps 20 MiB.
    if (!row) total = inbox::saturating_add(total, size);
    if (total > http::inbox_body_bound)
      co_return std::unexpected(limit(http::inbox_size_limit, total, http::inbox_body_bound,
                                      "Reduce the message and decoded attachments to 30 MiB."));
    // The expiry counts from now; receive later moves it to the message's expiry.
    const model::Time expires_at = config_->expires(model::now());
    BV_CO_TRY_VOID(co_await tx->execute(INSERT_BLOB, org_id, vop_id, delivery_id, attachment_id,
                                        key, size, digest, content_type, expires_at));
    // Committing before the object write lets a crash leave a row that a same-bytes retry
    // completes.
    BV_CO_TRY_VOID(co_await tx.commit());
  }
  BV_CO_TRY(auto tx, co_await store_.tx(org_id));
  BV_CO_TRY_VOID(co_await db::lock_vop(tx, org_id, vop_id, false));
  // Tested after the row commit, so a missing store leaves an unready row that a later retry can
  // finish.
  if (!object_put_)
    co_return std::unexpected(ApiError(
        503, "FILE_STORE_NOT_CONFIGURED",
        "Configure the service's brevant-store URL, dedicated storage credential and bucket."));
  BV_CO_TRY_VOID(co_await object_put_(org_id, vop_id, key, content_type, bytes));
  // The row turns ready only after the object write succeeds, and validate_message accepts only
  // ready rows.
  BV_CO_TRY_VOID(co_await tx->execute(MARK_READY, org_id, vop_id, delivery_id, attachment_id));
  BV_CO_TRY_VOID(co_await tx.commit());
  co_return attachment_reply(content_type, key, size);
}

}  // namespace brevant_vops::triggers
