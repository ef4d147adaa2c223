#pragma once
// Plain sentences for run receipts: what happened, what to do about it, and the small phrases
// of a run row (how long it took, how long ago, who or what started it). Members read these
// instead of error codes. Pure functions of their arguments and the current time handed in, so
// one page computes every row against one instant.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "model/time.h"

namespace brevant_vops::ui::runs {

struct Outcome {
  std::string headline;
  std::optional<std::string> what_to_do;
  // "worked", "running", "unclear", "failed" or "never-started".
  std::string outcome_class;
  // False for the fallback sentences, which the run row marks as such.
  bool explained = false;

  bool operator==(const Outcome&) const = default;
};

// An outcome made of copies of its parts.
Outcome said(std::string_view outcome_class, std::string_view headline,
             std::optional<std::string_view> what_to_do, bool explained);

// From the receipt's status, its recorded reason (an ErrorBody as JSON, or anything else the
// column holds), its lease and the current time.
Outcome outcome(std::string_view status, const std::optional<nlohmann::json>& reason,
                model::Time lease_until, model::Time now);

namespace phrase {
// "{} milliseconds" below a second or off a whole second; else "{} second{}".
std::string time_limit(std::int64_t milliseconds);
inline constexpr std::string_view limit_reached = "Never started — a limit was reached.";
}  // namespace phrase

// How long a run took.
struct Timing {
  struct Took {
    std::int64_t milliseconds;  // never negative
  };
  struct StillRunning {};
  struct NeverFinished {};
  struct NeverStarted {};
  std::variant<Took, StillRunning, NeverFinished, NeverStarted> kind;

  std::string words() const;
};

// "just now", "less than a minute ago", "{} minute(s) ago", "{} hour(s) ago", "{} day(s) ago".
std::string relative(model::Time at, model::Time now);

// Who or what started a run, from its `source`.
std::string started_by(std::string_view source);

}  // namespace brevant_vops::ui::runs
