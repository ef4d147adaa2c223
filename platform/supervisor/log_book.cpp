#include "log_book.h"

#include <chrono>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "json/strict.h"
#include "log/log.h"
#include "log_target.h"

namespace brevant_vops::supervisor {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `i`, or 0.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return c == 0 ? 0 : 1;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

std::string sanitised(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = sequence_length(text, i);
    if (n == 0) {
      out += replacement;
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string now_rfc3339() {
  auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  return date::format("%FT%TZ", now);
}

}  // namespace

std::vector<std::string> log_lines(std::string_view text) {
  std::string clean = sanitised(text);
  std::vector<std::string> lines;
  std::string_view rest = clean;
  for (;;) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (line.size() > max_message_bytes) {
      std::size_t cut = max_message_bytes;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      lines.emplace_back(line.substr(0, cut));
      line.remove_prefix(cut);
    }
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
    // A final line end closes the last line; it does not open an empty one.
    if (rest.empty()) break;
  }
  return lines;
}

LogBook::LogBook(std::size_t max_records) : max_records_(max_records) {}

void LogBook::add(const model::Uuid& vop, const model::Uuid& version, const model::Uuid& run,
                  std::string_view stream, std::string_view text) {
  auto lines = log_lines(text);
  std::string created_at = now_rfc3339();
  std::list<LogRecord> fresh;
  for (auto& line : lines) {
    LogRecord r{model::Uuid::v4(), vop, version, run, std::string(stream), std::move(line),
                created_at, {}};
    nlohmann::json j = {{"created_at", r.created_at}, {"event_id", r.event_id.str()},
                        {"message", r.message},       {"run_id", r.run_id.str()},
                        {"stream", r.stream},         {"version_id", r.version_id.str()},
                        {"vop_id", r.vop_id.str()}};
    r.json = json::write(j);
    fresh.push_back(std::move(r));
  }
  std::size_t dropped_now = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto it = fresh.begin(); it != fresh.end(); ++it) index_.emplace(it->event_id, it);
    records_.splice(records_.end(), fresh);
    while (records_.size() > max_records_) {
      index_.erase(records_.front().event_id);
      records_.pop_front();
      ++dropped_now;
    }
    if (dropped_now) dropped_ += dropped_now;
  }
  if (dropped_now)
    log::warn(log_target, "Log records dropped: nobody collected them",
              {{"dropped", dropped_now}, {"kind", "log_overflow"}});
}

std::string LogBook::page(std::size_t max_bytes) const {
  std::string out = "{\"logs\":[";
  std::lock_guard lock(mutex_);
  bool first = true;
  for (const auto& r : records_) {
    if (!first && out.size() + r.json.size() + 3 > max_bytes) break;
    if (!first) out += ',';
    out += r.json;
    first = false;
  }
  out += "]}";
  return out;
}

std::size_t LogBook::acknowledge(const std::vector<model::Uuid>& event_ids) {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& id : event_ids) {
    auto it = index_.find(id);
    if (it == index_.end()) continue;
    records_.erase(it->second);
    index_.erase(it);
    ++n;
  }
  return n;
}

std::size_t LogBook::pending() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

}  // namespace brevant_vops::supervisor
