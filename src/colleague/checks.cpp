#include "colleague/checks.h"

#include <fmt/format.h>

namespace brevant_vops::colleague {

namespace {

constexpr std::size_t kSummaryEntries = 4;
constexpr std::size_t kSummaryPathChars = 45;

ApiError not_a_nonempty_uuid() { return ApiError::invalid("Supply a nonempty UUID."); }

bool operation_header_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// The path as written in a summary: whole up to 45 characters (Unicode scalar values, so a
// multi-byte character is never split), else its first 45 and a cut mark.
std::string summary_path(std::string_view path) {
  std::size_t chars = 0;
  std::size_t cut = path.size();
  for (std::size_t i = 0; i < path.size(); ++i) {
    if ((static_cast<unsigned char>(path[i]) & 0xC0) == 0x80) continue;
    if (chars == kSummaryPathChars) {
      cut = i;
      break;
    }
    ++chars;
  }
  if (cut == path.size()) return std::string(path);
  return std::string(path.substr(0, cut)) + "\u2026";
}

}  // namespace

Result<model::Uuid> operation(const net::Headers& headers) {
  const std::string* value = nullptr;
  std::size_t count = 0;
  // The server hands header names over in lower case.
  for (const auto& [name, text] : headers) {
    if (name != "x-brevant-operation-id") continue;
    value = &text;
    ++count;
  }
  if (count != 1)
    return std::unexpected(
        ApiError::invalid("Supply one X-Brevant-Operation-Id for this save and all retries."));
  // A value that is not header text reads as empty, so it fails as an unparsable id.
  return id(operation_header_text(*value) ? std::string_view(*value) : std::string_view());
}

Result<model::Uuid> id(std::string_view segment) {
  auto parsed = model::Uuid::parse(segment);
  if (!parsed || parsed->is_nil()) return std::unexpected(not_a_nonempty_uuid());
  return *parsed;
}

Result<void> save_allowed(const auth::Colleague& colleague) {
  if (colleague.autonomy == "observe")
    return std::unexpected(ApiError(403, "OBSERVE_CANNOT_SAVE",
                                    "An observe colleague cannot save or restore a vop."));
  return ok();
}

Result<void> create_allowed(const auth::Colleague& colleague) {
  if (colleague.autonomy == "observe")
    return std::unexpected(
        ApiError(403, "OBSERVE_CANNOT_CREATE",
                 "An observe colleague can read vops but cannot create one. Set this "
                 "colleague's autonomy to draft and it will propose the vop for a member to "
                 "approve."));
  return ok();
}

ApiError reused() {
  return ApiError(409, "OPERATION_ID_REUSED", "Use a new operation ID for a different save.");
}

std::string summarize(const std::vector<model::FileDiff>& diff, std::string_view prefix) {
  std::string out(prefix);
  for (std::size_t i = 0; i < diff.size() && i < kSummaryEntries; ++i)
    out += fmt::format("; {} {}", diff[i].kind, summary_path(diff[i].path));
  if (diff.size() > kSummaryEntries)
    out += fmt::format("; {} more (read the proposal diff)", diff.size() - kSummaryEntries);
  return out;
}

}  // namespace brevant_vops::colleague
