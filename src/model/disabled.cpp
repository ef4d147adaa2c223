/*
 * Turns a vop's switched-off state into the words and the 403 error that refused requests receive.
 * who picks the name to show, minute_text formats the moment, sentence joins both with the reason,
 * and refusal wraps that sentence with the same facts as separate details, so the text and the
 * details always agree.
 */
#include "model/disabled.h"

#include <array>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brevant_vops::model {

namespace {

// "%d %b %Y at %H:%M UTC" in the C locale, whatever the process locale is.
std::string minute_text(Time at) {
  using namespace std::chrono;
  static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  // floor<minutes> drops the seconds and the fraction, so 14:07:59.9 is shown as 14:07; the
  // remainder after the day is under 24 hours, so the hours stay within 0–23.
  const hh_mm_ss hms{floor<minutes>(at - day)};
  return fmt::format("{:02} {} {:04} at {:02}:{:02} UTC", unsigned(ymd.day()),
                     months[unsigned(ymd.month()) - 1], int(ymd.year()), hms.hours().count(),
                     hms.minutes().count());
}

}  // namespace

std::string Disabled::who() const {
  if (label) return *label;
  switch (kind) {
    case AuthorKind::member: return "A member of your organisation";
    case AuthorKind::colleague: return "One of your colleagues";
    case AuthorKind::connection: return "A connected service";
  }
  // Reached only for a kind value outside the three named cases, and it repeats the member phrase.
  return "A member of your organisation";
}

std::string Disabled::sentence() const {
  return fmt::format(
      "This vop is switched off. {} switched it off on {}, and gave this reason: “{}”. Switch it "
      "back on from the vop's own screen when you want it running again.",
      who(), minute_text(at), reason);
}

ApiError Disabled::refusal() const {
  return ApiError(403, "VOP_DISABLED", sentence())
      .details({
          {"action", "Switch the vop back on from its own screen, or ask whoever switched it off."},
          {"disabled_at", format_time(at)},
          {"disabled_by", who()},
          {"disabled_by_id", id.str()},
          {"disabled_by_kind", std::string(to_string(kind))},
          {"reason", reason},
      });
}

}  // namespace brevant_vops::model
