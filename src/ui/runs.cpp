/*
 * Builds pages of a vop's runs for both the JSON reply and the Runs pane. read checks the vop,
 * decodes the cursor, and fetches one row beyond the limit to learn whether more exist. It then
 * composes the page message, adds the daily-quota notice when due, and turns each row into a
 * RunView through view_for. view_for combines the outcome sentences, the timing words, the author
 * words and the raw facts. to_json writes the page field by field.
 */
#include "ui/runs.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <date/date.h>
#pragma GCC diagnostic pop
#include <fmt/format.h>

#include "auth/auth.h"
#include "db/store.h"
#include "json/strict.h"
#include "triggers/config.h"
#include "ui/author_of.h"
#include "ui/cursor.h"
#include "ui/outcome.h"

namespace brevant_vops::ui::runs {

namespace {

// The parameters are $1 org, $2 vop, $3/$4 the cursor's created_at and id, $5 the fetch count and
// $6 failed_since. The row comparison (created_at,id)<($3,$4) follows the same descending order,
// so the next page starts strictly after the last row delivered. When $3 is null, $4 is ignored.
// The LEFT JOIN keeps runs with no version, leaving the v.* columns null.
constexpr std::string_view SELECT_RUNS =
    "SELECT r.id,r.source,r.kind,r.file_path,r.created_at,r.due_at,r.started_at,r.finished_at,"
    "r.lease_until,r.status,r.reason,r.version_id,v.sequence AS version_sequence,v.author_kind,"
    "v.author_id,v.author_label,v.client AS author_client FROM trigger_runs r LEFT JOIN versions v "
    "ON v.org_id=r.org_id AND v.vop_id=r.vop_id AND v.id=r.version_id WHERE r.org_id=$1 AND "
    "r.vop_id=$2 AND ($3::timestamptz IS NULL OR (r.created_at,r.id)<($3,$4)) AND "
    "($6::timestamptz IS NULL OR (r.status='failed' AND r.created_at>$6)) ORDER BY r.created_at "
    "DESC,r.id DESC LIMIT $5";
// The recorder counts every successful visit of the day, listed or not.
constexpr std::string_view SELECT_SUCCESSES_TODAY =
    "SELECT CASE WHEN day = (now() AT TIME ZONE 'UTC')::date THEN successes ELSE 0 END FROM "
    "request_run_quota WHERE org_id=$1 AND vop_id=$2";

// Placed verbatim in each page's `covers` field.
constexpr std::string_view covers =
    "visits to the vop's web address, schedule runs, email runs and manual runs.";

ApiError invalid_cursor() {
  return ApiError::invalid("The runs cursor is invalid. Reload the runs list.");
}

std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

// "14 Sep 2026 · 03:04:00 UTC": whole seconds, English month names whatever the locale.
std::string long_time(model::Time t) {
  // Fixed English names are indexed by month number minus one, so the output does not depend on
  // the locale.
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The value is split at the day boundary: the calendar date comes from the floored day, and the
  // clock from the remainder floored to seconds. 03:04:00.999 prints as 03:04:00.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> clock{
      std::chrono::floor<std::chrono::seconds>(t - day)};
  return fmt::format("{:02} {} {:04} · {:02}:{:02}:{:02} UTC", unsigned(ymd.day()),
                     months[unsigned(ymd.month()) - 1], int(ymd.year()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

// Clamped at zero, so a finish recorded before the start reads as 0 ms instead of a negative
// duration.
std::int64_t whole_milliseconds(model::Time from, model::Time to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms < 0 ? 0 : ms;
}

// All three of author kind, sequence and author id must be present; a missing one gives the
// no-version sentence. The author words come from the viewer-aware author_of when there is a
// viewer. Otherwise they are a non-empty label, or else the kind followed by the id. Example:
// sequence 3, label "Ana", client "cli" gives "v3 · Ana · cli".
std::string ran_what(const Row& row, const auth::Member* member) {
  if (!row.author_kind || !row.version_sequence || !row.author_id)
    return "No version recorded — this run stopped before it picked one";
  std::string words;
  if (member) {
    words = view::author_of(*row.author_kind, *row.author_id, row.author_label, *member);
  } else if (row.author_label && !row.author_label->empty()) {
    words = *row.author_label;
  } else {
    words = fmt::format("{} {}", model::to_string(*row.author_kind), row.author_id->str());
  }
  if (row.author_client)
    return fmt::format("v{} · {} · {}", *row.version_sequence, words, *row.author_client);
  return fmt::format("v{} · {}", *row.version_sequence, words);
}

Row read_row(const db::Row& r) {
  Row row;
  row.id = r.get<model::Uuid>("id");
  row.source = r.get<std::string>("source");
  row.kind = r.get<std::string>("kind");
  row.file_path = r.get<std::optional<std::string>>("file_path");
  row.created_at = r.get<model::Time>("created_at");
  row.due_at = r.get<model::Time>("due_at");
  row.started_at = r.get<std::optional<model::Time>>("started_at");
  row.finished_at = r.get<std::optional<model::Time>>("finished_at");
  row.lease_until = r.get<model::Time>("lease_until");
  row.status = r.get<std::string>("status");
  row.reason = r.get<std::optional<nlohmann::json>>("reason");
  row.version_id = r.get<std::optional<model::Uuid>>("version_id");
  row.version_sequence = r.get<std::optional<std::int64_t>>("version_sequence");
  // The kind is converted only when the column is not null, so a run with no version keeps
  // author_kind empty.
  if (auto kind = r.get<std::optional<std::string>>("author_kind"))
    row.author_kind = model::author_kind_from_text(*kind);
  row.author_id = r.get<std::optional<model::Uuid>>("author_id");
  row.author_label = r.get<std::optional<std::string>>("author_label");
  row.author_client = r.get<std::optional<std::string>>("author_client");
  return row;
}

json::Ordered time_or_null(const std::optional<model::Time>& t) {
  if (!t) return nullptr;
  return model::format_time(*t);
}

// A missing value becomes JSON null, so every key appears in the output whether or not it is set.
template <class T>
json::Ordered or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

json::Ordered raw_json(const RawRun& raw) {
  json::Ordered out;
  out["status"] = raw.status;
  out["source"] = raw.source;
  out["kind"] = raw.kind;
  out["file_path"] = or_null(raw.file_path);
  out["reason_code"] = or_null(raw.reason_code);
  out["reason_message"] = or_null(raw.reason_message);
  // Recorded details keep whatever shape the writer gave them.
  out["reason_details"] =
      raw.reason_details ? json::Ordered::parse(json::write(*raw.reason_details)) : nullptr;
  out["created_at"] = model::format_time(raw.created_at);
  out["due_at"] = model::format_time(raw.due_at);
  out["started_at"] = time_or_null(raw.started_at);
  out["finished_at"] = time_or_null(raw.finished_at);
  out["lease_until"] = model::format_time(raw.lease_until);
  out["duration_ms"] = or_null(raw.duration_ms);
  out["version_id"] = raw.version_id ? json::Ordered(raw.version_id->str()) : nullptr;
  return out;
}

json::Ordered run_json(const RunView& run) {
  json::Ordered out;
  out["id"] = run.id.str();
  out["outcome"] = run.outcome;
  out["what_to_do"] = or_null(run.what_to_do);
  out["outcome_class"] = run.outcome_class;
  out["explained"] = run.explained;
  out["started_by"] = run.started_by;
  out["ran_at"] = run.ran_at;
  out["ran_at_relative"] = run.ran_at_relative;
  out["how_long"] = run.how_long;
  out["ran_what"] = run.ran_what;
  out["raw"] = raw_json(run.raw);
  return out;
}

}  // namespace

// A single sign is stripped only for the all-digits test. "+7" is then parsed as "7", while "-7"
// goes to from_chars whole and fails the range test. Empty text, "+", "12a" and numbers too large
// for 64 bits all fail from_chars or the digit test and get the whole-number sentence. "0" and
// "150" get the range sentence.
Result<std::int64_t> limit(std::optional<std::string_view> text) {
  if (!text) return default_limit;
  std::string_view digits = *text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool whole = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                              [](char c) { return c >= '0' && c <= '9'; });
  std::int64_t value = 0;
  if (whole) {
    // from_chars reads a leading "-" itself, but not a "+".
    const std::string_view number = text->front() == '+' ? digits : *text;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    whole = error == std::errc() && end == number.data() + number.size();
  }
  if (!whole)
    return std::unexpected(ApiError::invalid(
        fmt::format("The limit must be a whole number between 1 and {}.", max_limit)));
  if (value < 1 || value > max_limit)
    return std::unexpected(ApiError::invalid(fmt::format(
        "The limit must be between 1 and {}; this request asked for {}. Ask for {} or fewer and "
        "page with the cursor the reply returns.",
        max_limit, value, max_limit)));
  return value;
}

Result<std::optional<model::Time>> failed_since(std::optional<std::string_view> text) {
  if (!text) return std::optional<model::Time>{};
  auto at = model::parse_time(*text);
  if (!at)
    return std::unexpected(ApiError::invalid(
        "failed_since must be an RFC 3339 instant, for example 2026-09-14T03:04:00Z."));
  return at;
}

// The cursor must decode to exactly two strings, a time then a UUID. Any other shape, or an
// unparsable time or id, gives the same invalid-cursor error.
Result<Position> cursor(std::string_view text) {
  auto array = decode_cursor(text);
  if (!array || array->size() != 2 || !(*array)[0].is_string() || !(*array)[1].is_string())
    return std::unexpected(invalid_cursor());
  auto at = model::parse_time((*array)[0].get_ref<const std::string&>());
  auto id = model::Uuid::parse((*array)[1].get_ref<const std::string&>());
  if (!at || !id) return std::unexpected(invalid_cursor());
  return Position{*at, *id};
}

// Writes the same two-element array that cursor() expects, time first and then id.
std::string cursor_text(const Position& position) {
  auto array = nlohmann::json::array();
  array.push_back(model::format_time(position.created_at));
  array.push_back(position.id.str());
  return encode_cursor(array);
}

RunView view_for(const Row& row, const auth::Member* member, model::Time now) {
  auto said = outcome(row.status, row.reason, row.lease_until, now);

  std::optional<std::int64_t> duration;
  // Timing is NeverFinished unless a later branch replaces it. It becomes Took when both
  // started_at and finished_at are set, and NeverStarted when only finished_at is set. A run not
  // yet finished is StillRunning while its lease lasts. A run started but past its lease stays
  // NeverFinished.
  Timing timing{Timing::NeverFinished{}};
  if (row.started_at && row.finished_at) {
    duration = whole_milliseconds(*row.started_at, *row.finished_at);
    timing.kind = Timing::Took{*duration};
  } else if (row.finished_at) {
    timing.kind = Timing::NeverStarted{};
  } else if (now < row.lease_until) {
    timing.kind = Timing::StillRunning{};
  }

  RawRun raw{row.status,     row.source,      row.kind,        row.file_path,
             std::nullopt,   std::nullopt,    std::nullopt,    row.created_at,
             row.due_at,     row.started_at,  row.finished_at, row.lease_until,
             duration,       row.version_id};
  // The reason parts are taken only from an object. code and message count only when they are
  // strings, while details are kept in any JSON type. A reason that is not an object leaves all
  // three empty.
  if (row.reason && row.reason->is_object()) {
    const auto& reason = *row.reason;
    if (auto code = reason.find("code"); code != reason.end() && code->is_string())
      raw.reason_code = code->get<std::string>();
    if (auto message = reason.find("message"); message != reason.end() && message->is_string())
      raw.reason_message = message->get<std::string>();
    if (auto details = reason.find("details"); details != reason.end())
      raw.reason_details = *details;
  }

  return RunView{row.id,
                 std::move(said.headline),
                 std::move(said.what_to_do),
                 std::move(said.outcome_class),
                 said.explained,
                 started_by(row.source),
                 long_time(row.created_at),
                 relative(row.created_at, now),
                 timing.words(),
                 ran_what(row, member),
                 std::move(raw)};
}

boost::asio::awaitable<Result<Page>> read(const db::Store& store, std::string auth_domain,
                                          model::Uuid org_id, model::Uuid vop_id,
                                          std::optional<auth::Member> member, std::string cursor,
                                          std::int64_t limit,
                                          std::optional<model::Time> failed_since,
                                          const triggers::Config& config) {
  // The vop lookup runs first, so an unknown vop is reported before a bad cursor.
  BV_CO_TRY(auto vop, co_await store.get(org_id, vop_id));
  std::optional<model::Time> after;
  // Left default-constructed when there is no cursor. The query then ignores it, because $3 is
  // null.
  model::Uuid after_id;
  if (!cursor.empty()) {
    BV_CO_TRY(auto position, runs::cursor(cursor));
    after = position.created_at;
    after_id = position.id;
  }

  db::Pool pool = store.pool();
  const std::int64_t fetch = limit + 1;
  BV_CO_TRY(auto rows, co_await pool.query(SELECT_RUNS, org_id, vop_id, after, after_id, fetch,
                                           failed_since));
  BV_CO_TRY(auto found, rows.map(read_row));
  // Example: limit 20 returns 21 rows, so has_more is true and 20 are kept. The next cursor names
  // the 20th.
  const bool has_more = found.size() > static_cast<std::size_t>(limit);
  // Rows are trimmed to the limit before the count and the cursor are taken from them.
  if (has_more) found.resize(static_cast<std::size_t>(limit));
  const auto now = model::now();

  Page page;
  page.has_more = has_more;
  page.next_cursor =
      found.empty() ? cursor : cursor_text(Position{found.back().created_at, found.back().id});
  const auto n = found.size();
  // A failed_since query always gets its own sentence, whatever the count or cursor.
  if (failed_since) {
    page.message = fmt::format("Showing {} failed run{} since the instant asked for.", n, plural(n));
  } else if (n > 0 && has_more) {
    page.message = fmt::format("Showing the last {} runs. There are older ones.", n);
  } else if (n > 0) {
    page.message = fmt::format(
        "Showing {} run{}. That is the whole history this vop still has — successful runs are "
        "kept for a few days, failures until you acknowledge them.",
        n, plural(n));
  } else if (cursor.empty()) {
    page.message =
        "No runs yet. A run appears here when someone visits your vop's web address, a schedule "
        "fires, an email arrives, or you run a schedule by hand.";
  } else {
    page.message = "That is the whole run history this vop still has.";
  }

  BV_CO_TRY(auto quota, co_await pool.query_opt(SELECT_SUCCESSES_TODAY, org_id, vop_id));
  std::int64_t successes = 0;
  // A missing quota row counts as zero successes. The query itself already turns a stored day
  // other than today (UTC) into zero.
  if (quota) {
    BV_CO_TRY(auto today, quota->try_get<std::int64_t>(0));
    successes = today;
  }
  // The notice is appended to whichever message was chosen, once today's successes reach the
  // configured daily limit.
  if (successes >= config.request_runs_per_day)
    page.message += fmt::format(
        " We stopped listing successful visits to this vop's web address today after {}. Failed "
        "visits are still listed.",
        config.request_runs_per_day);

  BV_CO_TRY(auto slug, co_await store.org_slug(org_id));
  // Points into `member`, which outlives the loop below.
  const auth::Member* viewer = member ? &*member : nullptr;
  page.runs.reserve(n);
  for (const auto& row : found) page.runs.push_back(view_for(row, viewer, now));
  page.status = "ready";
  page.covers = covers;
  page.vop = vop.name;
  page.runs_url =
      fmt::format("https://{}.{}/ui/vops/{}/runs", slug.value_or(""), auth_domain, vop.name);
  co_return page;
}

// The keys are set in the order the page declares them.
std::string to_json(const Page& page) {
  auto runs = json::Ordered::array();
  for (const auto& run : page.runs) runs.push_back(run_json(run));
  json::Ordered out;
  out["runs"] = std::move(runs);
  out["next_cursor"] = page.next_cursor;
  out["has_more"] = page.has_more;
  out["status"] = page.status;
  out["message"] = page.message;
  out["covers"] = page.covers;
  out["vop"] = page.vop;
  out["runs_url"] = page.runs_url;
  return json::write(out);
}

}  // namespace brevant_vops::ui::runs
