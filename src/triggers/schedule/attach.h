#pragma once
// The body with which a member attaches a schedule or inbox trigger. Read whole and strictly;
// the meaning of each member is checked by the route that attaches.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.h"
#include "json/record.h"

namespace brevant_vops::triggers::schedule {

struct Attach {
  std::string kind;
  std::string file_path;
  // Absent or null: none.
  std::optional<std::int64_t> interval_seconds;
  std::optional<std::string> cron;

  static constexpr auto json_fields() {
    return json::fields(json::required("kind", &Attach::kind),
                        json::required("file_path", &Attach::file_path),
                        json::optional("interval_seconds", &Attach::interval_seconds),
                        json::optional("cron", &Attach::cron));
  }

  // A JSON object and nothing but JSON white space after it; anything else is the reader's
  // refusal, which the route answers with its own error.
  static json::Read<Attach> parse(std::string_view bytes);

  bool operator==(const Attach&) const = default;
};

}  // namespace brevant_vops::triggers::schedule
