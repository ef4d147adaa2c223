/*
 * Reads a vop's log in pages for polling clients and checks each client's cursor. A cursor is
 * three strings: the last line's time, its event id, and a SHA-256 digest over every event id up
 * to that line. fetch reads the ids at or before the cursor, together with the next page, in one
 * read-only repeatable-read transaction. read recomputes the digest over those earlier ids and
 * answers 409 when lines behind the cursor changed, then adds the new page's ids to build the next
 * cursor. to_json renders a batch for non-htmx callers.
 */
#include "ui/log.h"

#include <memory>
#include <optional>

#include <openssl/evp.h>

#include "db/store.h"
#include "json/strict.h"
#include "log/log.h"
#include "log/targets.h"
#include "ui/cursor.h"
#include "web/app_state.h"

namespace brevant_vops::ui::log {

namespace {


// Both statements must see one snapshot while the runtime keeps inserting and trimming, or the
// digest handed out would not match the lines handed out.
constexpr std::string_view SNAPSHOT = "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY";
// Every id up to and including the cursor's line, in the page query's order, so the digest
// recomputed here equals the one built when the cursor was issued, as long as those rows are
// unchanged.
constexpr std::string_view SELECT_EARLIER_IDS =
    "SELECT event_id FROM vop_log_lines WHERE org_id=$1 AND vop_id=$2 AND "
    "(created_at,event_id)<=($3,$4) ORDER BY created_at,event_id";
// A null $3 means no cursor, and the page starts at the oldest retained line; otherwise it starts
// strictly after the cursor's (created_at, event_id). read keeps at most page_lines of these rows
// and treats any extra rows as a sign that more exist.
constexpr std::string_view SELECT_PAGE =
    "SELECT event_id,version_id,stream,message,created_at FROM vop_log_lines WHERE org_id=$1 AND "
    "vop_id=$2 AND ($3::timestamptz IS NULL OR (created_at,event_id)>($3,$4)) ORDER BY "
    "created_at,event_id LIMIT 201";

// The view is created by a migration only where the runtime's table exists.
constexpr std::string_view undefined_table = "42P01";

ApiError invalid_cursor() { return ApiError::invalid("The log cursor is invalid. Reload the log."); }

// 409 when the digest over the lines before the cursor no longer matches: a line was removed or
// inserted behind the client's position.
ApiError cursor_changed() {
  return ApiError(409, "LOG_CURSOR_CHANGED",
                  "Earlier log lines changed or expired. Reload the log to see all retained "
                  "lines; your code and drafts stay here.");
}

ApiError unavailable() {
  return ApiError(503, "LOG_UNAVAILABLE",
                  "The log could not be read. Your code is safe; the log will retry.");
}

// SHA-256 over event ids, fed one at a time; `hex` finishes a copy, so feeding can go on.
class IdDigest {
 public:
  IdDigest() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }

  void add(const model::Uuid& id) { EVP_DigestUpdate(ctx_.get(), id.bytes.data(), id.bytes.size()); }

  // Finishing a copy leaves ctx_ open, so read can compare the digest of the earlier ids and then
  // keep adding the page's ids. Each byte becomes two lowercase hex digits, high nibble first:
  // 0xA7 gives "a7".
  std::string hex() const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_MD_CTX_copy_ex(copy.get(), ctx_.get());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(copy.get(), out, &size);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
      text.push_back(digits[out[i] >> 4]);
      text.push_back(digits[out[i] & 15]);
    }
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

struct Snapshot {
  std::vector<model::Uuid> earlier;
  std::vector<Line> page;
};

boost::asio::awaitable<db::DbResult<Snapshot>> fetch(db::Pool pool, model::Uuid org_id,
                                                     model::Uuid vop_id,
                                                     std::optional<Cursor> after) {
  // A plain transaction on the pool: every statement scopes itself by organisation and vop.
  auto tx = co_await pool.begin();
  if (!tx) co_return std::unexpected(std::move(tx).error());
  // SET TRANSACTION comes first because PostgreSQL only accepts it before the transaction's first
  // query.
  if (auto set = co_await tx->execute(SNAPSHOT); !set) co_return std::unexpected(set.error());

  Snapshot snapshot;
  // With no cursor there is nothing to check, so earlier stays empty and its digest is that of no
  // input.
  if (after) {
    auto rows = co_await tx->query(SELECT_EARLIER_IDS, org_id, vop_id, after->created_at,
                                   after->event_id);
    if (!rows) co_return std::unexpected(std::move(rows).error());
    auto ids = rows->map([](const db::Row& r) { return r.get<model::Uuid>("event_id"); });
    if (!ids) co_return std::unexpected(std::move(ids).error());
    snapshot.earlier = std::move(*ids);
  }

  std::optional<model::Time> since;
  // Left default when there is no cursor; the page query ignores $4 whenever $3 is null.
  model::Uuid since_id;
  if (after) {
    since = after->created_at;
    since_id = after->event_id;
  }
  auto rows = co_await tx->query(SELECT_PAGE, org_id, vop_id, since, since_id);
  if (!rows) co_return std::unexpected(std::move(rows).error());
  auto lines = rows->map([](const db::Row& r) {
    return Line{r.get<model::Uuid>("event_id"), r.get<model::Uuid>("version_id"),
                r.get<std::string>("stream"), r.get<std::string>("message"),
                r.get<model::Time>("created_at")};
  });
  if (!lines) co_return std::unexpected(std::move(lines).error());
  snapshot.page = std::move(*lines);

  // Committing ends the read-only transaction; if the commit fails, the rows already read are
  // discarded along with it.
  if (auto done = co_await tx->commit(); !done) co_return std::unexpected(done.error());
  co_return snapshot;
}

}  // namespace

// The text must decode to exactly three JSON strings: a time, an event id and a digest. The time
// and the id must parse; the digest only has to be a string, because read compares it with the
// recomputed one.
Result<Cursor> cursor(std::string_view text) {
  auto array = decode_cursor(text);
  if (!array || array->size() != 3) return std::unexpected(invalid_cursor());
  const auto& time = (*array)[0];
  const auto& id = (*array)[1];
  const auto& digest = (*array)[2];
  if (!time.is_string() || !id.is_string() || !digest.is_string())
    return std::unexpected(invalid_cursor());
  auto at = model::parse_time(time.get_ref<const std::string&>());
  auto event_id = model::Uuid::parse(id.get_ref<const std::string&>());
  if (!at || !event_id) return std::unexpected(invalid_cursor());
  return Cursor{*at, *event_id, digest.get<std::string>()};
}

// The inverse of cursor: the same three strings in the same order, passed through encode_cursor.
std::string cursor_text(const Cursor& cursor) {
  auto array = nlohmann::json::array();
  array.push_back(model::format_time(cursor.created_at));
  array.push_back(cursor.event_id.str());
  array.push_back(cursor.digest);
  return encode_cursor(array);
}

boost::asio::awaitable<Result<Batch>> read(const db::Store& store, model::Uuid org_id,
                                           model::Uuid vop_id, std::string after) {
  // The vop must load for this organisation before any log row is read; a failure there is
  // returned as the read's failure.
  BV_CO_TRY_VOID(co_await store.get(org_id, vop_id));
  std::optional<Cursor> position;
  // An empty after means the first page and skips cursor parsing; anything else must be a valid
  // cursor, or the read is 400.
  if (!after.empty()) {
    BV_CO_TRY(auto decoded, cursor(after));
    position = std::move(decoded);
  }

  auto snapshot = co_await fetch(store.pool(), org_id, vop_id, position);
  if (!snapshot) {
    // When the log table is undefined, the answer is a waiting batch with no lines, no further
    // pages and the caller's cursor unchanged, rather than an error.
    if (snapshot.error().is(undefined_table))
      co_return Batch{{}, after, false, "waiting",
                      "No log yet. Runtime log storage arrives with ITEM-2c."};
    // Other storage errors are logged without row data and reported as 503.
    brevant_vops::log::warn(brevant_vops::log::target::ui_log, "Log storage could not be read; no row data logged.",
                            {{"kind", "ui_log_read"}});
    co_return std::unexpected(unavailable());
  }

  IdDigest digest;
  for (const auto& id : snapshot->earlier) digest.add(id);
  // Example: a cursor issued after lines a, b and c carries hash(a,b,c). If c has since been
  // trimmed, earlier now holds only a and b, the digests differ, and the poll gets 409 instead of
  // silently skipping lines.
  if (position && digest.hex() != position->digest) co_return std::unexpected(cursor_changed());

  Batch batch;
  // The page query returns more than page_lines rows only when further lines exist; the extra rows
  // are dropped, and a later poll picks them up.
  const bool more = snapshot->page.size() > page_lines;
  if (more) snapshot->page.resize(page_lines);
  batch.lines = std::move(snapshot->page);
  batch.has_more = more;
  batch.status = "ready";
  if (batch.lines.empty()) {
    // An empty page repeats the caller's cursor, which is itself empty on a first read of an empty
    // log.
    batch.next_cursor = after;
  } else {
    // The page's ids extend the same digest, so the new cursor covers every line up to and
    // including the last one handed out.
    for (const auto& line : batch.lines) digest.add(line.event_id);
    const auto& last = batch.lines.back();
    batch.next_cursor = cursor_text(Cursor{last.created_at, last.event_id, digest.hex()});
  }
  // The message is chosen in this order: more pages queued, then an empty first read, then up to
  // date; an empty page after a cursor counts as up to date.
  if (more) {
    batch.message = "More log lines are queued for the next poll.";
  } else if (batch.lines.empty() && after.empty()) {
    batch.message = "No log yet. Waiting for the first request.";
  } else {
    batch.message = "Log up to date. Checks every 2 seconds.";
  }
  co_return batch;
}

boost::asio::awaitable<Result<std::string>> json_page(const web::AppState& state,
                                                      model::Uuid org_id, model::Uuid vop_id,
                                                      std::string after) {
  // Same rules and errors as read; only the success is rendered as JSON.
  BV_CO_TRY(auto batch, co_await read(*state.store, org_id, vop_id, std::move(after)));
  co_return to_json(batch);
}

// Lines keep their read order, and times go through format_time, the same form the cursor carries.
std::string to_json(const Batch& batch) {
  auto lines = json::Ordered::array();
  for (const auto& line : batch.lines) {
    json::Ordered item;
    item["event_id"] = line.event_id.str();
    item["version_id"] = line.version_id.str();
    item["stream"] = line.stream;
    item["message"] = line.message;
    item["created_at"] = model::format_time(line.created_at);
    lines.push_back(std::move(item));
  }
  json::Ordered out;
  out["lines"] = std::move(lines);
  out["next_cursor"] = batch.next_cursor;
  out["has_more"] = batch.has_more;
  out["status"] = batch.status;
  out["message"] = batch.message;
  return json::write(out);
}

}  // namespace brevant_vops::ui::log
