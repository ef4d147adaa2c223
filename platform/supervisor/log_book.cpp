/*
 * Turns a vop's console text into JSON log records and holds them until they are acknowledged.
 * Text is cleaned to valid UTF-8 without NUL, split into bounded lines, and each line becomes a
 * record with a fresh id and one shared timestamp. Records sit in a list, oldest first, with a
 * hash index from event id to list node. add appends at the back and drops from the front when
 * over the bound; page reads from the front; acknowledge erases through the index. One mutex
 * guards the list, the index and the overflow state, and the warnings are logged after it is
 * released.
 */
#include "log_book.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <utility>

#include <date/date.h>

#include "fresh_id.h"
#include "log/log.h"
#include "log_target.h"

namespace brevant_vops::supervisor {

namespace {

// U+FFFD, the replacement character, encoded in UTF-8.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `i`, or 0.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  // A NUL byte counts as invalid, so it too is replaced.
  if (c < 0x80) return c == 0 ? 0 : 1;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  // Lead bytes C0 and C1 can only start overlong forms, and F5 and above would exceed U+10FFFF, so
  // they fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  // A sequence cut off by the end of the text is invalid.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // This rejects overlong forms, values past U+10FFFF and UTF-16 surrogates. For example, E0 80 80
  // decodes to 0, which is below 0x800, so it is rejected.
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
    // Only the one bad byte is replaced, and scanning resumes at the next byte. For example, C3
    // followed by "(" gives U+FFFD then "(".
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

// RFC 3339 with microseconds, UTC: 27 characters.
struct Timestamp {
  std::array<char, 40> text;
  std::size_t size = 0;
  std::string_view view() const { return std::string_view(text.data(), size); }
};

Timestamp now_rfc3339() {
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  const auto day = std::chrono::floor<date::days>(now);
  const date::year_month_day ymd{day};
  // Microseconds since midnight UTC. For example, 3723500000 gives 3723 seconds, printed as
  // 01:02:03.500000.
  const auto micros = (now - day).count();
  const long long seconds = micros / 1000000;
  Timestamp out;
  const int n = std::snprintf(out.text.data(), out.text.size(), "%04d-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ",
                              static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                              static_cast<unsigned>(ymd.day()), seconds / 3600, seconds / 60 % 60,
                              seconds % 60, static_cast<long long>(micros % 1000000));
  // If snprintf fails, the timestamp is left empty rather than holding a garbage length.
  out.size = n > 0 ? static_cast<std::size_t>(n) : 0;
  return out;
}

// A line the book keeps exactly as it is: printable ASCII within the length bound (the
// supervisor's own lines and most console lines).
bool plain_line(std::string_view text) {
  // A plain line has no newline, control byte or non-ASCII byte, so it becomes one record with no
  // cleaning or splitting.
  if (text.size() > max_message_bytes) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

void append_id(std::string& out, const model::Uuid& id) {
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[id.bytes[i] >> 4]);
    out.push_back(digits[id.bytes[i] & 0x0F]);
  }
}

// A JSON string of valid UTF-8 text, escaped as the service's JSON writer escapes it.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(digits[c >> 4]);
          out.push_back(digits[c & 0x0F]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// One record as it travels in a page: its members in name order, as the JSON writer orders them.
std::string record_json(const model::Uuid& event, const model::Uuid& vop, const model::Uuid& version,
                        const model::Uuid& run, std::string_view stream, std::string_view message,
                        std::string_view created_at) {
  std::string out;
  // The reserve covers the fixed members and ids, plus headroom for escapes in the message.
  out.reserve(260 + message.size() + message.size() / 8);
  out += "{\"created_at\":";
  append_json_string(out, created_at);
  out += ",\"event_id\":\"";
  append_id(out, event);
  out += "\",\"message\":";
  append_json_string(out, message);
  out += ",\"run_id\":\"";
  append_id(out, run);
  out += "\",\"stream\":";
  append_json_string(out, stream);
  out += ",\"version_id\":\"";
  append_id(out, version);
  out += "\",\"vop_id\":\"";
  append_id(out, vop);
  out += "\"}";
  return out;
}

}  // namespace

std::vector<std::string> log_lines(std::string_view text) {
  std::string clean = sanitised(text);
  std::vector<std::string> lines;
  std::string_view rest = clean;
  for (;;) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A CRLF line end loses its "\r" as well.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (line.size() > max_message_bytes) {
      std::size_t cut = max_message_bytes;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      lines.emplace_back(line.substr(0, cut));
      line.remove_prefix(cut);
    }
    // The last piece may be empty, so an empty text or an empty line still gives one empty record.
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
  // All records from one call share this timestamp.
  const Timestamp created_at = now_rfc3339();
  // Records are built outside the lock. Splicing moves the nodes without copying, so the iterators
  // stored in index_ stay valid.
  std::list<LogRecord> fresh;
  auto record = [&](std::string_view line) {
    auto id = fresh_id();
    fresh.push_back(LogRecord{id, record_json(id, vop, version, run, stream, line, created_at.view())});
  };
  if (plain_line(text)) {
    record(text);
  } else {
    for (const auto& line : log_lines(text)) record(line);
  }
  std::size_t dropped_now = 0;
  bool episode_starts = false;
  {
    std::lock_guard lock(mutex_);
    for (auto it = fresh.begin(); it != fresh.end(); ++it) index_.emplace(it->event_id, it);
    records_.splice(records_.end(), fresh);
    // The oldest records are dropped first, and each is removed from the index as well.
    while (records_.size() > max_records_) {
      index_.erase(records_.front().event_id);
      records_.pop_front();
      ++dropped_now;
    }
    if (dropped_now) {
      // The warning is sent only when the book first starts overflowing, not for every later drop.
      episode_starts = !overflowing_;
      overflowing_ = true;
      episode_dropped_ += dropped_now;
    }
  }
  // Once per episode: a book that stays full would otherwise write a warning for every line.
  if (episode_starts)
    log::warn(log_target, "Log records dropped: nobody collected them",
              {{"dropped", dropped_now}, {"kind", "log_overflow"}});
}

std::string LogBook::page(std::size_t max_bytes) const {
  std::string out = "{\"logs\":[";
  std::lock_guard lock(mutex_);
  bool first = true;
  for (const auto& r : records_) {
    // The first record is added even if it alone exceeds max_bytes. The 3 covers the comma and the
    // closing "]}".
    if (!first && out.size() + r.json.size() + 3 > max_bytes) break;
    if (!first) out += ',';
    out += r.json;
    first = false;
  }
  out += "]}";
  return out;
}

std::size_t LogBook::acknowledge(const std::vector<model::Uuid>& event_ids) {
  std::size_t n = 0;
  std::size_t episode_dropped = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& id : event_ids) {
      auto it = index_.find(id);
      // An unknown id, or a repeat of one already erased in this call, is skipped.
      if (it == index_.end()) continue;
      records_.erase(it->second);
      index_.erase(it);
      ++n;
    }
    // Collected again, and well below the bound: a later overflow is a new episode.
    if (overflowing_ && records_.size() <= max_records_ / 2) {
      overflowing_ = false;
      episode_dropped = std::exchange(episode_dropped_, 0);
    }
  }
  if (episode_dropped)
    log::info(log_target, "Log records are collected again",
              {{"dropped", episode_dropped}, {"kind", "log_overflow_ended"}});
  return n;
}

std::size_t LogBook::pending() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

}  // namespace brevant_vops::supervisor
