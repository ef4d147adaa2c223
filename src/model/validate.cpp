/*
 * Checks request inputs before they are stored. A disable reason is trimmed and bounded, a label
 * is matched against a DNS-style alphabet, and a file path is split on '/' so that each segment
 * can be inspected. Each failure becomes an ApiError inside the Result, except in valid_label,
 * which returns a bare bool.
 */
#include "model/validate.h"

#include <fmt/format.h>

#include "model/text.h"

namespace brevant_vops::model {

namespace {
constexpr std::size_t max_reason_chars = 500;
constexpr std::size_t max_label_bytes = 63;
constexpr std::size_t max_path_bytes = 512;

bool label_edge(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
}  // namespace

Result<std::string> validate_disable_reason(std::string_view reason) {
  const std::string_view trimmed = text::trim(reason);
  if (trimmed.empty()) {
    return std::unexpected(ApiError(
        422, "DISABLE_REASON_REQUIRED",
        "Say why you are switching this vop off: whoever finds it switched off — including you "
        "next month — needs to know why. Write one sentence and try again."));
  }
  // The limit counts characters as text::char_count reports them, not bytes; when that count is
  // absent, the length check is skipped and only the control-character check applies.
  auto count = text::char_count(trimmed);
  if (count && *count > max_reason_chars) {
    return std::unexpected(ApiError(
        422, "DISABLE_REASON_INVALID",
        fmt::format("That reason is too long to show on the vop's screen: the limit is {} "
                    "characters and this one is {}. Shorten it to a sentence and try again.",
                    max_reason_chars, *count)));
  }
  if (text::has_control(trimmed)) {
    return std::unexpected(ApiError(
        422, "DISABLE_REASON_INVALID",
        "That reason contains characters that cannot be shown on the vop's screen. Write it as "
        "plain text on one line and try again."));
  }
  return std::string(trimmed);
}

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > max_label_bytes) return false;
  // The ends are checked before the loop, so "-a" and "a-" fail while "a-b" passes; uppercase
  // letters fail in any position.
  if (!label_edge(label.front()) || !label_edge(label.back())) return false;
  for (char c : label)
    if (!label_edge(c) && c != '-') return false;
  return true;
}

Result<void> validate_path(std::string_view path) {
  auto refuse = [] {
    return std::unexpected(
        ApiError::invalid("File paths must be relative, with no empty, dot or parent segments."));
  };
  if (path.empty() || path.size() > max_path_bytes) return refuse();
  if (path.find('\\') != std::string_view::npos || text::has_control(path)) return refuse();
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // When no slash remains, the rest of the path is the last segment. A trailing slash yields an
    // empty final segment and is refused, and so is a leading slash.
    const std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return refuse();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return ok();
}

}  // namespace brevant_vops::model
