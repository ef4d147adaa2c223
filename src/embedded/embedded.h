#pragma once
// Files compiled into the binary at build time (see cmake/embed.cmake); the program reads
// none of them from disk at run time.
#include <optional>
#include <string_view>
#include <vector>

namespace brevant_vops::embedded {

// The bytes of the file at `path` relative to src/, e.g. "db/migrations/0001_init.sql".
std::optional<std::string_view> find(std::string_view path);

// Every embedded path that starts with `prefix`, in byte order of the path.
std::vector<std::string_view> list(std::string_view prefix);

}  // namespace brevant_vops::embedded
