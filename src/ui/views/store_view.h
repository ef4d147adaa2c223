#pragma once
// The Store pane's reply: the tables of the vop's own schema with their columns, read-only, or
// a note for a vop without a database and for a listing that failed. Always one element with
// id "store-body", swapped in out of band in place of the pane's loading note.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/api_error.h"

namespace brevant_vops::ui::view {

struct StoreColumn {
  std::string name;
  std::string type;
  std::optional<std::string> default_value;
  bool nullable = false;
};

struct StoreTable {
  std::string name;
  std::vector<StoreColumn> columns;
};

struct StoreTables {
  std::vector<StoreTable> shown;  // at most 200
  std::size_t left_out = 0;
};

inline constexpr std::size_t store_tables_shown = 200;

// The listing's rows, each {"name", "columns"}; malformed rows and columns are skipped.
StoreTables store_tables(const std::vector<nlohmann::json>& rows);

// With a note: the note state (and its details); without: the schema state.
std::string store_body(const std::optional<std::string>& schema,
                       const std::vector<StoreTable>& tables, std::size_t left_out,
                       const std::optional<std::string>& note,
                       const std::optional<std::string>& details, const std::string& vop_name);

// The note for a listing that failed; the error's message is never shown.
std::string store_error_body(const ApiError& error, const std::string& vop_name);

}  // namespace brevant_vops::ui::view
