/*
 * Filters, formats and writes log lines to standard error, and records emitted events for tests
 * while a Capture is alive. A filter string is parsed into directives, each holding a target
 * prefix and a level, and enabled picks the longest matching directive for each event. emit_impl
 * checks the filter, builds one line with a UTC timestamp and the fields, creates the shared
 * spdlog sink on first use, and copies the event into a buffer that all captures share. One
 * process-wide State guards the filter and sink with a shared mutex and the captures with a plain
 * mutex.
 */
#include "log/log.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace brevant_vops::log {

namespace {

constexpr std::string_view default_filter = "brevant_vops=info";

struct Directive {
  std::string target;  // empty: every target
  Level level;
  bool off = false;
};

struct State {
  std::shared_mutex mutex;
  std::vector<Directive> directives;
  std::shared_ptr<spdlog::logger> sink;
  std::mutex capture_mutex;
  std::vector<Capture*> captures;
  std::vector<Event> captured;
};

State& state() {
  static State s;
  return s;
}

std::optional<std::pair<Level, bool>> parse_level(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "error") return std::pair{Level::error, false};
  if (lower == "warn" || lower == "warning") return std::pair{Level::warn, false};
  if (lower == "info") return std::pair{Level::info, false};
  if (lower == "debug") return std::pair{Level::debug, false};
  if (lower == "trace") return std::pair{Level::trace, false};
  // off returns a placeholder level with the off flag set; enabled refuses on the flag before
  // comparing levels.
  if (lower == "off") return std::pair{Level::error, true};
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-'))
      return false;
  return true;
}

// Parses a comma-separated list in which each item is a bare level for all targets, a bare target
// enabled to trace, or target=level, as in warn,a::b=debug. One bad item rejects the whole string.
std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
  std::vector<Directive> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Empty items from doubled or trailing commas are skipped, but a list with nothing else is
    // rejected below.
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        out.push_back({"", level->first, level->second});
      } else if (valid_target(item)) {
        out.push_back({std::string(item), Level::trace, false});
      } else {
        return std::nullopt;
      }
      continue;
    }
    auto target = item.substr(0, eq);
    auto level = parse_level(item.substr(eq + 1));
    if (!valid_target(target) || !level) return std::nullopt;
    out.push_back({std::string(target), level->first, level->second});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool target_matches(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  // Matches only on whole path segments: the prefix a::b matches a::b and a::b::c but not a::bc.
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    // Names are padded to five characters so that messages line up.
    case Level::warn: return " WARN";
    case Level::info: return " INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "";
}

std::shared_ptr<spdlog::logger> make_sink() {
  auto logger = std::make_shared<spdlog::logger>(
      "brevant_vops", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  // Only the prepared line is printed, and the logger passes and flushes every level because
  // enabled has already filtered.
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

void append_quoted(std::string& out, std::string_view value) {
  out.push_back('"');
  for (char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

template <class Fields>
void emit_impl(Level level, std::string_view target, std::string_view message,
               const Fields& fields) {
  if (!enabled(level, target)) return;
  auto& s = state();
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  // fmt 9 drops the fraction of a time point, so the microseconds are written by hand.
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z {} {}: {}", seconds,
                                 (now - seconds).count(), level_name(level), target, message);
  for (const auto& f : fields) {
    line.push_back(' ');
    line += f.name;
    line.push_back('=');
    if (f.quoted) {
      append_quoted(line, f.value);
    } else {
      line += f.value;
    }
  }
  {
    // The shared lock is dropped before taking the exclusive one. The sink is then tested again
    // because another thread may have created it in between.
    std::shared_lock lock(s.mutex);
    if (!s.sink) {
      lock.unlock();
      std::unique_lock write(s.mutex);
      if (!s.sink) s.sink = make_sink();
    }
  }
  std::shared_lock lock(s.mutex);
  // The spdlog level is fixed at info because the event's own level is already in the text.
  s.sink->log(spdlog::level::info, "{}", line);
  lock.unlock();
  std::lock_guard capture(s.capture_mutex);
  // Events are stored only while at least one Capture exists, into one buffer that every Capture
  // reads.
  if (!s.captures.empty()) {
    s.captured.push_back(Event{level, std::string(target), std::string(message),
                               std::vector<Field>(fields.begin(), fields.end())});
  }
}

}  // namespace

const std::string* Event::field(std::string_view name) const {
  // Returns the first field with that name, or null when there is none; the pointer lives only as
  // long as the Event.
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

bool set_filter(std::string_view directives) {
  auto parsed = parse_directives(directives);
  // A rejected string leaves the current directives in place.
  if (!parsed) return false;
  std::unique_lock lock(state().mutex);
  state().directives = std::move(*parsed);
  return true;
}

void init() {
  set_filter(default_filter);
  // An invalid SPDLOG_LEVEL is ignored and the default filter stays.
  if (const char* env = std::getenv("SPDLOG_LEVEL"); env && *env) set_filter(env);
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  // Without init the directives are empty, so the first check installs the default. The shared
  // lock is released first because set_filter takes the exclusive one.
  if (s.directives.empty()) {
    lock.unlock();
    set_filter(default_filter);
    lock.lock();
  }
  const Directive* best = nullptr;
  // The longest matching prefix wins, and because of >= a later directive of equal length replaces
  // an earlier one, so info,debug means debug.
  for (const auto& d : s.directives)
    if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size()))
      best = &d;
  if (!best || best->off) return false;
  // Levels compare by enum value: an event passes when its value is no greater than the
  // directive's.
  return static_cast<int>(level) <= static_cast<int>(best->level);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  emit_impl(level, target, message, fields);
}

void emit(Level level, std::string_view target, std::string_view message,
          const std::vector<Field>& fields) {
  emit_impl(level, target, message, fields);
}

Capture::Capture() {
  std::lock_guard lock(state().capture_mutex);
  state().captures.push_back(this);
}

Capture::~Capture() {
  std::lock_guard lock(state().capture_mutex);
  std::erase(state().captures, this);
  // The shared buffer is cleared only when the last Capture goes, so overlapping captures see each
  // other's events.
  if (state().captures.empty()) state().captured.clear();
}

std::vector<Event> Capture::events() const {
  std::lock_guard lock(state().capture_mutex);
  return state().captured;
}

// Returns copies of the events whose target and message both match exactly, in the order they were
// emitted.
std::vector<Event> Capture::find(std::string_view target, std::string_view message) const {
  std::vector<Event> out;
  for (auto& e : events())
    if (e.target == target && e.message == message) out.push_back(std::move(e));
  return out;
}

void Capture::clear() {
  std::lock_guard lock(state().capture_mutex);
  state().captured.clear();
}

}  // namespace brevant_vops::log
