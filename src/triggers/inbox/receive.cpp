// One delivery of the e-mail worker: stored once, held to the hourly bound, turned into one
// receipt per inbox trigger, then run.
//
// The vop's row lock, held from the delivery lookup to the commit, serialises every delivery to
// one vop: the count inside the insert and the hourly receipt's NOT EXISTS see every delivery
// that committed before, so both bounds are exact, and two posts of one delivery id never both
// store. The runs execute after the commit, outside the lock, as part of the worker's request.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/store_rows.h"
#include "endpoints/encoding.h"
#include "model/text.h"
#include "triggers/engine.h"
#include "triggers/http/request.h"
#include "triggers/inbox/blob.h"
#include "triggers/limit.h"

namespace brevant_vops::triggers {

namespace asio = boost::asio;

namespace {

// The stored digest of an earlier delivery with this id, read under the vop lock. A row means a
// repeat post, and its digest tells a retry apart from a reuse of the id.
constexpr std::string_view SELECT_DIGEST =  // S1
    "SELECT digest FROM inbox_messages WHERE org_id=$1 AND vop_id=$2 AND id=$3";
// Receipts of one delivery, oldest first, with id breaking ties within one timestamp. Used both
// for the duplicate reply and for the final reply after the runs.
constexpr std::string_view SELECT_RECEIPTS =  // S2
    "SELECT * FROM trigger_runs WHERE org_id=$1 AND vop_id=$2 AND message_id=$3 ORDER BY "
    "created_at,id";
// Writes the message only while fewer than $8 messages of this vop have a received_at in the 60
// minutes before $6. Zero rows written means the bound is reached. Example: with $8 = 100 and 100
// rows in the window, 100 < 100 fails and nothing is written. A row received exactly 60 minutes
// earlier is outside the window, because the test is strict.
constexpr std::string_view INSERT_BOUNDED =  // S3a
    "INSERT INTO inbox_messages(org_id,vop_id,id,payload,digest,received_at,expires_at) SELECT "
    "$1,$2,$3,$4,$5,$6,$7 WHERE (SELECT count(*) FROM inbox_messages m WHERE m.org_id=$1 AND "
    "m.vop_id=$2 AND m.received_at > $6 - make_interval(mins=>60)) < $8";
constexpr std::string_view INSERT_UNBOUNDED =  // S3b
    "INSERT INTO inbox_messages(org_id,vop_id,id,payload,digest,received_at,expires_at) "
    "VALUES($1,$2,$3,$4,$5,$6,$7)";
// Counts the same window as the bounded insert, so the refusal reports the figure that blocked it.
constexpr std::string_view COUNT_RECENT =  // S4
    "SELECT count(*) FROM inbox_messages WHERE org_id=$1 AND vop_id=$2 AND received_at > $3 - "
    "make_interval(mins=>60)";
// A missed receipt with no trigger and no message. Its due, created, lease and finish times are
// all $4. It is written only when no INBOX_RATE_LIMIT missed receipt of this vop was created in
// the preceding 60 minutes, so a burst of refused deliveries leaves one such receipt per window.
constexpr std::string_view INSERT_HOURLY_RECEIPT =  // S5
    "INSERT INTO trigger_runs(id,org_id,vop_id,trigger_id,file_path,kind,source,due_at,"
    "created_at,previous_run_at,message_id,status,reason,lease_until,expires_at,finished_at) "
    "SELECT $1,$2,$3,NULL,NULL,'inbox','inbox',$4,$4,NULL,NULL,'missed',$5,$4,$6,$4 WHERE NOT "
    "EXISTS (SELECT 1 FROM trigger_runs r WHERE r.org_id=$2 AND r.vop_id=$3 AND "
    "r.status='missed' AND r.reason->>'code'='INBOX_RATE_LIMIT' AND r.created_at > $4 - "
    "make_interval(mins=>60))";
// Only uploads not yet expired are listed. The ready flag comes back for validate_message to test.
constexpr std::string_view SELECT_UPLOADS =  // S6
    "SELECT key,size_bytes,content_type,digest,ready FROM inbox_blobs WHERE org_id=$1 AND "
    "vop_id=$2 AND delivery_id=$3 AND expires_at>now()";
// Ordered by id so that one delivery writes its receipts in a stable trigger order.
constexpr std::string_view SELECT_INBOX_TRIGGERS =  // S7
    "SELECT * FROM triggers WHERE org_id=$1 AND vop_id=$2 AND kind='inbox' ORDER BY id";
// Moves the uploads' expiry to the message's own expiry, inside the same transaction as the
// message insert.
constexpr std::string_view EXTEND_UPLOADS =  // S8
    "UPDATE inbox_blobs SET expires_at=$4 WHERE org_id=$1 AND vop_id=$2 AND delivery_id=$3";

// Stands in for the bytes of a body that was over the bound, so that every such delivery of
// one id has the same digest.
constexpr std::string_view oversized_marker = "INBOX_PAYLOAD_TOO_LARGE";

constexpr unsigned bytea_oid = 17;

// An absent payload, as with an oversized body, is stored as a binary NULL. The digest then comes
// from oversized_marker instead.
db::Param bytea(const std::optional<std::string>& bytes) {
  if (!bytes) return db::Param::raw(bytea_oid, std::nullopt, db::Format::binary);
  return db::Param::raw(bytea_oid, *bytes, db::Format::binary);
}

// In receive, these 409 errors become a receipt's reason rather than the response, which is why
// their text says the payload is retained.
ApiError parse_failed(std::string_view message) {
  return ApiError(409, "INBOX_PARSE_FAILED", message);
}

ApiError attachment_invalid(std::string_view message) {
  return ApiError(409, "INBOX_ATTACHMENT_INVALID", message);
}

nlohmann::ordered_json reply(const model::Uuid& delivery_id, bool duplicate,
                             const std::vector<Run>& runs) {
  nlohmann::ordered_json out;
  out["delivery_id"] = delivery_id.str();
  out["duplicate"] = duplicate;
  out["runs"] = nlohmann::ordered_json(json_array(runs));
  return out;
}

// The first reason that keeps a subject's receipt from running, or none.
std::optional<ApiError> reason_for(const model::Vop& vop, const Result<inbox::Message>& verdict,
                                   const std::optional<model::Trigger>& trigger) {
  // The checks run in a fixed order and the first match wins. Example: a deleted vop with an
  // unparseable message gets VOP_DELETED, not INBOX_PARSE_FAILED.
  if (vop.deleted_at)
    return ApiError(409, "VOP_DELETED", "The vop was deleted before this message could run.");
  if (auto off = vop.disabled()) return off->refusal();
  if (!verdict) return verdict.error();
  // An empty trigger occurs only for the placeholder subject that receive adds when the vop has no
  // inbox trigger.
  if (!trigger)
    return ApiError(409, "INBOX_TRIGGER_MISSING",
                    "No inbox file is attached; this message is retained.");
  if (!trigger->enabled)
    return ApiError(409, "INBOX_PAUSED", "The inbox trigger is paused; this message is retained.");
  return std::nullopt;
}

}  // namespace

// Runs in phases. Under the vop lock it detects a duplicate, stores the message within the hourly
// bound, validates it, writes one receipt per subject, then commits. After the commit it executes
// the leased receipts concurrently and rereads every receipt. The caller must pass a payload
// whenever intake is absent, because that branch dereferences it.
boost::asio::awaitable<Result<nlohmann::ordered_json>> Engine::receive(
    model::Vop vop, model::Uuid delivery_id, std::string recipient,
    std::optional<std::string> payload, std::optional<ApiError> intake) const {
  // One timestamp serves as received_at, as the anchor of the hourly window, as the receipts' due
  // and created times, and as the base of the expiry.
  const model::Time received = model::now();
  // Every oversized post of one id hashes the same marker, so a repeat matches the stored digest
  // instead of conflicting.
  const auto sha = payload ? endpoints::sha256(*payload) : endpoints::sha256(oversized_marker);
  const db::Bytes digest(sha.begin(), sha.end());
  const model::Uuid org_id = vop.org_id;
  const model::Uuid vop_id = vop.id;
  const model::Time expires_at = config_->expires(received);

  std::vector<Run> receipts;
  std::optional<inbox::Message> message;
  {
    BV_CO_TRY(auto tx, co_await store_.tx(org_id));
    BV_CO_TRY_VOID(co_await db::lock_vop(tx, org_id, vop_id, true));

    BV_CO_TRY(auto stored, co_await tx->query_opt(SELECT_DIGEST, org_id, vop_id, delivery_id));
    // A matching digest returns the stored receipts with duplicate true and runs nothing again. A
    // different digest is a permanent 409.
    if (stored) {
      BV_CO_TRY(db::Bytes earlier, stored->try_get<db::Bytes>(std::size_t{0}));
      if (earlier != digest)
        co_return std::unexpected(ApiError(
            409, "INBOX_DELIVERY_CONFLICT",
            "This delivery ID was already used for a different parsed payload."));
      BV_CO_TRY(auto rows, co_await tx->query(SELECT_RECEIPTS, org_id, vop_id, delivery_id));
      BV_CO_TRY(auto runs, db::records<Run>(rows));
      // Nothing was written, so the transaction rolls back, which releases the lock.
      BV_CO_TRY_VOID(co_await tx.rollback());
      co_return reply(delivery_id, true, runs);
    }

    // Both insert statements take these first; the bounded one adds the hourly bound.
    db::Params params;
    params.emplace_back(org_id);
    params.emplace_back(vop_id);
    params.emplace_back(delivery_id);
    params.push_back(bytea(payload));
    params.emplace_back(digest);
    params.emplace_back(received);
    params.emplace_back(expires_at);
    // With no runtime limits, the message is stored without the hourly bound.
    const limits::RuntimeLimits* service_limits = store_.runtime()->limits();
    if (!service_limits) {
      BV_CO_TRY_VOID(co_await tx->execute(INSERT_UNBOUNDED, std::move(params)));
    } else {
      // Read through the transaction's own connection: a delivery never waits for a second one.
      BV_CO_TRY(auto limits, co_await limits::RuntimeLimits::effective(*service_limits, *tx, org_id));
      // This becomes $8, after the seven parameters both inserts share.
      params.emplace_back(limits.inbox_messages_per_hour);
      BV_CO_TRY(std::uint64_t written, co_await tx->execute(INSERT_BOUNDED, std::move(params)));
      // The transaction moves into refuse_inbox_rate, which records the hourly receipt and
      // commits. The message itself is never stored, so a later post of this id is treated as new.
      if (written == 0) {
        ApiError refusal = co_await refuse_inbox_rate(std::move(tx), vop, limits, received);
        co_return std::unexpected(std::move(refusal));
      }
    }

    // This placeholder error is always replaced by one of the two branches below.
    Result<inbox::Message> verdict = std::unexpected(ApiError::internal());
    // An intake error from the caller takes the verdict's place, and the payload is then not
    // parsed.
    if (intake) {
      verdict = std::unexpected(*intake);
    } else {
      // Runs inside this transaction, so the uploads it reads are the ones the lock protects.
      verdict = co_await validate_message(*tx, vop, delivery_id, recipient, *payload);
    }
    // The payload is stored; the request need not keep a second copy while the runs execute.
    payload.reset();

    BV_CO_TRY(auto trigger_rows, co_await tx->query(SELECT_INBOX_TRIGGERS, org_id, vop_id));
    BV_CO_TRY(auto triggers, db::records<model::Trigger>(trigger_rows));
    // One receipt per inbox trigger. With none, a single empty subject still gives the delivery
    // one missed receipt. Example: three triggers with one paused give two leased receipts and one
    // missed receipt.
    std::vector<std::optional<model::Trigger>> subjects(triggers.begin(), triggers.end());
    if (subjects.empty()) subjects.emplace_back();

    for (const auto& subject : subjects) {
      std::optional<ApiError> reason = reason_for(vop, verdict, subject);
      std::optional<model::Uuid> message_id = delivery_id;
      // insert_run marks the receipt missed when a reason is given, and leased otherwise.
      BV_CO_TRY(auto run, co_await insert_run(*tx, org_id, vop_id, subject, "inbox", received,
                                              received, message_id, std::move(reason)));
      receipts.push_back(std::move(run));
    }
    BV_CO_TRY_VOID(co_await tx->execute(EXTEND_UPLOADS, org_id, vop_id, delivery_id, expires_at));
    BV_CO_TRY_VOID(co_await tx.commit());
    // The message is kept only when valid. When the verdict failed, every receipt is already
    // missed.
    if (verdict) message = std::move(*verdict);
  }

  std::vector<Run> leased;
  for (const auto& run : receipts)
    if (run.status == "leased") leased.push_back(run);
  // Each leased run gets its own copy of the message JSON. wait_for_all lets every run finish
  // before any exception or error is reported.
  if (!leased.empty() && message) {
    const nlohmann::json written = *message;
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<Result<void>>>(),
                                       asio::deferred));
    std::vector<Op> ops;
    ops.reserve(leased.size());
    for (auto& run : leased) {
      std::optional<nlohmann::json> copy = written;
      ops.push_back(asio::co_spawn(executor, execute(run, std::move(copy)), asio::deferred));
    }
    auto [order, failures, outcomes] =
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (const auto& failure : failures)
      if (failure) std::rethrow_exception(failure);
    // A failed run becomes the response even though the delivery and its receipts stay committed.
    for (auto& outcome : outcomes)
      if (!outcome) co_return std::unexpected(std::move(outcome).error());
  }

  // The reread happens after the runs, through the pool, so the reply shows the statuses the runs
  // left.
  auto pool = store_.pool();
  BV_CO_TRY(auto rows, co_await pool.query(SELECT_RECEIPTS, org_id, vop_id, delivery_id));
  BV_CO_TRY(auto runs, db::records<Run>(rows));
  co_return reply(delivery_id, false, runs);
}

// Parses the payload, checks the sender and recipient, then matches each attachment reference
// against this delivery's unexpired uploads. The size bound is tested last, so the total includes
// the decoded attachments.
boost::asio::awaitable<Result<inbox::Message>> Engine::validate_message(
    db::Transaction& tx, const model::Vop& vop, model::Uuid delivery_id,
    std::string_view recipient, std::string_view payload) const {
  auto read = inbox::read(payload);
  if (!read)
    co_return std::unexpected(
        parse_failed("The parsed message is invalid; its supplied payload is retained."));
  inbox::Message message = std::move(*read);
  if (message.parse_error)
    co_return std::unexpected(parse_failed(
        "The email parser could not parse this message; the supplied payload is retained."));
  // The parsed recipient must equal the canonical envelope recipient byte for byte. A sender that
  // is blank after trimming is refused.
  if (message.to != recipient || model::text::trim(message.from).empty())
    co_return std::unexpected(
        ApiError(409, "INBOX_MESSAGE_INVALID",
                 "The message must have a sender and match its canonical envelope recipient."));

  auto rows = co_await tx.query(SELECT_UPLOADS, vop.org_id, vop.id, delivery_id);
  if (!rows) co_return std::unexpected(ApiError::from(std::move(rows).error()));
  std::vector<inbox::Blob> uploads;
  for (const auto& row : *rows) {
    BV_CO_TRY(auto blob, inbox::Blob::from_row(row));
    uploads.push_back(std::move(blob));
  }

  auto length = [](const std::optional<std::string>& text) -> std::int64_t {
    return text ? static_cast<std::int64_t>(text->size()) : 0;
  };
  // The counted size covers sender, recipient, subject and both bodies, plus each attachment's
  // declared size added in the loop. Other headers are not counted.
  std::int64_t size = static_cast<std::int64_t>(message.from.size() + message.to.size() +
                                                message.subject.size()) +
                      length(message.text) + length(message.html);
  std::vector<std::string_view> seen;
  for (const auto& attachment : message.attachments) {
    // A repeated key or an empty filename is refused with the same message as an unmatched
    // reference.
    const bool repeated = std::find(seen.begin(), seen.end(), attachment.key) != seen.end();
    if (repeated || attachment.filename.empty())
      co_return std::unexpected(attachment_invalid(
          "An attachment reference is duplicate, expired, missing, or does not belong to this vop "
          "and delivery."));
    seen.push_back(attachment.key);
    // A match needs a ready upload with the same key, size and content type.
    const bool matched = std::any_of(uploads.begin(), uploads.end(), [&](const inbox::Blob& blob) {
      return blob.ready && blob.key == attachment.key && blob.size_bytes == attachment.size_bytes &&
             blob.content_type == attachment.content_type;
    });
    if (!matched)
      co_return std::unexpected(attachment_invalid(
          "An attachment reference is duplicate, expired, missing, or does not belong to this vop "
          "and delivery."));
    size = inbox::saturating_add(size, attachment.size_bytes);
  }
  // Every reference is distinct and matched, so a count gap means an upload the message does not
  // name. Example: two uploads with one referenced is refused.
  if (message.attachments.size() != uploads.size())
    co_return std::unexpected(attachment_invalid(
        "The message must account for every attachment uploaded for this delivery."));
  // Example: 29 MiB of attachments plus 2 MiB of text exceeds the 30 MiB bound named in the action
  // text.
  if (size > http::inbox_body_bound)
    co_return std::unexpected(limit(http::inbox_size_limit, size, http::inbox_body_bound,
                                    "Reduce the message and decoded attachments to 30 MiB."));
  co_return message;
}

// Takes the transaction by value, so its commit, and with it the release of the vop lock, happens
// here. Any database error along the way is returned in place of the rate refusal.
boost::asio::awaitable<ApiError> Engine::refuse_inbox_rate(db::OrgTx tx, const model::Vop& vop,
                                                           const limits::RuntimeLimits& limits,
                                                           model::Time received) const {
  // Counts under the same lock and window as the bounded insert that just wrote nothing.
  auto counted = co_await tx->query_one(COUNT_RECENT, vop.org_id, vop.id, received);
  if (!counted) co_return ApiError::from(std::move(counted).error());
  auto current = counted->try_get<std::int64_t>(std::size_t{0});
  if (!current) co_return ApiError::from(std::move(current).error());
  ApiError refusal = limits::RuntimeLimits::inbox_rate_refusal(limits, *current);
  db::Params params;
  params.emplace_back(model::Uuid::v4());
  params.emplace_back(vop.org_id);
  params.emplace_back(vop.id);
  params.emplace_back(received);
  // The NOT EXISTS in INSERT_HOURLY_RECEIPT matches only rows whose reason code is
  // INBOX_RATE_LIMIT.
  params.emplace_back(refusal.body.to_json());
  params.emplace_back(config_->expires(received));
  auto written = co_await tx->execute(INSERT_HOURLY_RECEIPT, std::move(params));
  if (!written) co_return ApiError::from(std::move(written).error());
  // Commits although the delivery is refused, so the hourly missed receipt persists.
  auto committed = co_await tx.commit();
  if (!committed) co_return ApiError::from(std::move(committed).error());
  co_return refusal;
}

}  // namespace brevant_vops::triggers
