#pragma once
// Structured log events on standard error, one human-readable line each:
//   2026-12-13T14:02:39.123456Z  WARN brevant_vops::db: message kind="x" org=…
// Targets are module paths under brevant_vops ("brevant_vops::db"). The filter defaults to
// "brevant_vops=info" and is overridden by SPDLOG_LEVEL with the same directive syntax
// ("debug", "brevant_vops=debug,brevant_vops::db=trace"); a malformed value keeps the default.
// Never pass a credential value or row data as a field.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace brevant_vops::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

struct Field {
  std::string name;
  std::string value;
  bool quoted = true;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false"), quoted(false) {}
  template <class I>
    requires std::is_integral_v<I>
  Field(std::string_view n, I v) : name(n), value(std::to_string(v)), quoted(false) {}
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of a field, or nullptr.
  const std::string* field(std::string_view name) const;
};

// Reads SPDLOG_LEVEL once; called by the process entry before anything else.
void init();
// Replaces the filter; returns false (keeping the old one) when the directives are malformed.
bool set_filter(std::string_view directives);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
void emit(Level level, std::string_view target, std::string_view message,
          const std::vector<Field>& fields);

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::debug, target, message, fields);
}

// For tests: while a Capture lives, every event that passes the filter is also recorded here.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // Events whose target and message match exactly.
  std::vector<Event> find(std::string_view target, std::string_view message) const;
  void clear();
};

}  // namespace brevant_vops::log
