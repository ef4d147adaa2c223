#pragma once
// Pages of a vop's run receipts, newest first, each told as plain sentences (ui/outcome.h).
//
// Pages are read by a keyset cursor over (created_at, id), so a page deep in the history costs
// what the first one does and runs recorded meanwhile never shift a reader's position. The
// control API's runs page and the workspace's Runs pane answer the same JSON page, written
// field by field in its declared order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error/result.h"
#include "model/author.h"
#include "model/time.h"
#include "model/uuid.h"

namespace brevant_vops::auth {
struct Member;
}
namespace brevant_vops::db {
class Store;
}
namespace brevant_vops::triggers {
struct Config;
}

namespace brevant_vops::ui::runs {

inline constexpr std::int64_t max_limit = 100;
inline constexpr std::int64_t default_limit = 20;

// One row of the runs query: a receipt joined with the version that ran.
struct Row {
  model::Uuid id;
  std::string source;
  std::string kind;
  std::optional<std::string> file_path;
  model::Time created_at;
  model::Time due_at;
  std::optional<model::Time> started_at;
  std::optional<model::Time> finished_at;
  model::Time lease_until;
  std::string status;
  std::optional<nlohmann::json> reason;
  std::optional<model::Uuid> version_id;
  std::optional<std::int64_t> version_sequence;
  std::optional<model::AuthorKind> author_kind;
  std::optional<model::Uuid> author_id;
  std::optional<std::string> author_label;
  std::optional<std::string> author_client;
};

// The recorded facts of a run, shown under Details.
struct RawRun {
  std::string status;
  std::string source;
  std::string kind;
  std::optional<std::string> file_path;
  std::optional<std::string> reason_code;
  std::optional<std::string> reason_message;
  std::optional<nlohmann::json> reason_details;
  model::Time created_at;
  model::Time due_at;
  std::optional<model::Time> started_at;
  std::optional<model::Time> finished_at;
  model::Time lease_until;
  std::optional<std::int64_t> duration_ms;
  std::optional<model::Uuid> version_id;
};

struct RunView {
  model::Uuid id;
  std::string outcome;
  std::optional<std::string> what_to_do;
  std::string outcome_class;
  bool explained = false;
  std::string started_by;
  std::string ran_at;
  std::string ran_at_relative;
  std::string how_long;
  std::string ran_what;
  RawRun raw;
};

struct Page {
  std::vector<RunView> runs;
  std::string next_cursor;
  bool has_more = false;
  std::string status;
  std::string message;
  std::string covers;
  std::string vop;
  std::string runs_url;
};

// Absent: 20. Else a signed decimal whole number within 64 bits, from 1 to 100; 400
// INVALID_REQUEST with the whole-number or the range sentence.
Result<std::int64_t> limit(std::optional<std::string_view> text);

// Absent: none. Else an RFC 3339 date-time with an offset, in UTC; 400 INVALID_REQUEST.
Result<std::optional<model::Time>> failed_since(std::optional<std::string_view> text);

// The position a runs cursor names: the last run delivered. 400 INVALID_REQUEST "The runs
// cursor is invalid. Reload the runs list." for anything the service did not issue.
struct Position {
  model::Time created_at;
  model::Uuid id;
};
Result<Position> cursor(std::string_view text);
std::string cursor_text(const Position& position);

// One page of the vop's runs. `member` is the viewer (none for a read-only service caller):
// it decides the author words of `ran_what`. `auth_domain` forms `runs_url`. 404 for a vop that
// is not live in the organisation, then 400 for a bad cursor; database failures as ApiError::from.
boost::asio::awaitable<Result<Page>> read(const db::Store& store, std::string auth_domain,
                                          model::Uuid org_id, model::Uuid vop_id,
                                          std::optional<auth::Member> member, std::string cursor,
                                          std::int64_t limit,
                                          std::optional<model::Time> failed_since,
                                          const triggers::Config& config);

// One run as a member reads it, computed against `now`.
RunView view_for(const Row& row, const auth::Member* member, model::Time now);

// The page as compact JSON in its declared field order.
std::string to_json(const Page& page);

}  // namespace brevant_vops::ui::runs
