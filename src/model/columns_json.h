#pragma once
// The JSON form shared by every record of row.h: one member per column that is not row_only,
// null for an absent optional, UUIDs as lowercase hyphenated text, times in RFC 3339 UTC.
// nlohmann::json objects are ordered maps, so keys come out in ascending byte order whatever
// the declared order. Included by the records' own .cpp files only.
#include <optional>
#include <tuple>

#include <nlohmann/json.hpp>

#include "model/author.h"
#include "model/files.h"
#include "model/time.h"
#include "model/uuid.h"

namespace brevant_vops::model::detail {

inline nlohmann::json json_value(const Uuid& id) { return id.str(); }
inline nlohmann::json json_value(const Time& t) { return format_time(t); }
inline nlohmann::json json_value(AuthorKind kind) { return std::string(to_string(kind)); }
inline nlohmann::json json_value(const FileSet& files) { return file_set_json(files); }
inline nlohmann::json json_value(const std::string& text) { return text; }
inline nlohmann::json json_value(std::int64_t n) { return n; }
inline nlohmann::json json_value(bool b) { return b; }
inline nlohmann::json json_value(const nlohmann::json& value) { return value; }

template <class F>
nlohmann::json json_value(const std::optional<F>& value) {
  if (!value) return nullptr;
  return json_value(*value);
}

template <class T>
nlohmann::json columns_json(const T& record) {
  nlohmann::json out = nlohmann::json::object();
  std::apply(
      [&](const auto&... cs) {
        ((cs.in_json ? void(out[std::string(cs.name)] = json_value(record.*cs.member)) : void()),
         ...);
      },
      T::columns());
  return out;
}

}  // namespace brevant_vops::model::detail
