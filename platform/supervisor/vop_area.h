#pragma once
// The one folder of the machine that vop processes can reach: the staged versions, the Deno
// cache and each process's socket. The supervisor's own state lives under the installation's
// private folders, which the vop user cannot enter, so this folder sits under the system's
// temporary folder instead: a fresh one per supervisor run, reachable but not listable.
//
//   <area>/stages/<version>/<digest>/   read-only to the vop user (group), one per stage
//   <area>/deno-dir/                    the vop user's own
//   <area>/sockets/<process run>/       the vop user's own, one per process
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "settings.h"

namespace brevant_vops::supervisor {

// Makes the area and removes the one an earlier run of this supervisor left behind (named in
// <state>/vop-area). Answers its canonical path.
std::expected<std::filesystem::path, std::string> make_vop_area(const std::filesystem::path& state,
                                                                const std::optional<Settings::VopUser>& user);
void remove_vop_area(const std::filesystem::path& area);

// A folder only the vop user (and root) can use.
bool make_vop_owned_dir(const std::filesystem::path& dir, const std::optional<Settings::VopUser>& user);

// Makes a written tree readable to the vop user's group and to nobody else, and writable by
// nobody but its owner.
bool share_read_only(const std::filesystem::path& tree, const std::optional<Settings::VopUser>& user);

}  // namespace brevant_vops::supervisor
