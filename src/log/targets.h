/*
 * Constant target strings passed to the log calls. Each begins with brevant_vops, so the default
 * filter "brevant_vops=info" covers all of them, and SPDLOG_LEVEL directives name these same
 * strings.
 */
#pragma once
// The log target of each module: its path under brevant_vops, as every event names it.
#include <string_view>

namespace brevant_vops::log::target {

inline constexpr std::string_view db = "brevant_vops::db";
inline constexpr std::string_view endpoints = "brevant_vops::endpoints";
inline constexpr std::string_view error = "brevant_vops::error";
inline constexpr std::string_view runtime = "brevant_vops::runtime";
inline constexpr std::string_view secrets = "brevant_vops::secrets";
// The bare root, used for start-up messages; a directive naming it also reaches every longer
// target listed here.
inline constexpr std::string_view service = "brevant_vops";
inline constexpr std::string_view store = "brevant_vops::store";
inline constexpr std::string_view triggers = "brevant_vops::triggers";
inline constexpr std::string_view triggers_request = "brevant_vops::triggers::request";
inline constexpr std::string_view ui_brand = "brevant_vops::ui::brand";
inline constexpr std::string_view ui_log = "brevant_vops::ui::log";
inline constexpr std::string_view ui_runs = "brevant_vops::ui::runs";
inline constexpr std::string_view web = "brevant_vops::web";

}  // namespace brevant_vops::log::target
