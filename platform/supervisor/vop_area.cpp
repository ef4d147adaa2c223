/*
 * Makes a fresh folder per run under the system's temporary folder, records its path in the state
 * folder, and at the next run removes the recorded folder only after checking it is one this
 * supervisor made. Modes are set so others can pass through the area but not list it. Helpers give
 * the vop user a private folder, or share a written tree read-only with the vop user's group.
 */
#include "vop_area.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace brevant_vops::supervisor {

namespace fs = std::filesystem;

namespace {

// The same prefix is spelled out in the mkdtemp pattern below; both must agree or ours refuses
// every earlier area.
constexpr std::string_view area_prefix = "brevant-vops-";
// Others may pass through, not list: a stage's path is known only to the process given it.
constexpr fs::perms pass_through = fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;

// nofollow keeps a symlink's target from being changed; any error yields false.
bool set_mode(const fs::path& p, fs::perms mode) {
  std::error_code ec;
  fs::permissions(p, mode, fs::perm_options::replace | fs::perm_options::nofollow, ec);
  return !ec;
}

// Only a folder this supervisor made may be removed on the word of its state file.
bool ours(const fs::path& area) {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  // A recorded path anywhere but directly under the canonical temporary folder is refused.
  if (ec || area.parent_path() != fs::weakly_canonical(tmp, ec)) return false;
  if (!area.filename().string().starts_with(area_prefix)) return false;
  struct stat st {};
  // lstat rather than stat, so a symlink bearing the name is not followed; it must be a real
  // folder owned by the effective uid.
  return ::lstat(area.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

std::expected<fs::path, std::string> make_vop_area(const fs::path& state,
                                                   const std::optional<Settings::VopUser>& user) {
  const fs::path record = state / "vop-area";
  std::error_code ec;
  {
    std::ifstream in(record);
    std::string previous;
    // A missing file or an empty line removes nothing; removal errors are ignored.
    if (std::getline(in, previous) && !previous.empty() && ours(previous)) fs::remove_all(previous, ec);
  }
  const fs::path tmp = fs::weakly_canonical(fs::temp_directory_path(ec), ec);
  if (ec) return std::unexpected("no temporary folder for the vop area");
  std::string pattern = tmp.string() + "/brevant-vops-XXXXXX";
  if (!::mkdtemp(pattern.data())) return std::unexpected("the vop area could not be made under " + tmp.string());
  const fs::path area = fs::canonical(pattern, ec);
  if (ec) return std::unexpected("the vop area could not be made under " + tmp.string());
  // Recorded before the subfolders exist, so an area left half-made is still removed by the next
  // run.
  std::ofstream(record, std::ios::trunc) << area.string() << "\n";

  fs::create_directory(area / "stages", ec);
  fs::create_directory(area / "sockets", ec);
  if (ec || !set_mode(area, pass_through) || !set_mode(area / "stages", pass_through) ||
      !set_mode(area / "sockets", pass_through) || !make_vop_owned_dir(area / "deno-dir", user)) {
    remove_vop_area(area);
    return std::unexpected("the vop area could not be prepared under " + area.string());
  }
  return area;
}

void remove_vop_area(const fs::path& area) {
  std::error_code ec;
  if (!area.empty()) fs::remove_all(area, ec);
}

bool make_vop_owned_dir(const fs::path& dir, const std::optional<Settings::VopUser>& user) {
  std::error_code ec;
  // An existing folder counts as failure: create_directory answers false for it.
  if (!fs::create_directory(dir, ec) || ec) return false;
  if (user && ::chown(dir.c_str(), user->uid, user->gid) != 0) return false;
  return set_mode(dir, fs::perms::owner_all);
}

bool share_read_only(const fs::path& tree, const std::optional<Settings::VopUser>& user) {
  // Without a vop user the tree stays private to its owner.
  const fs::perms dir_mode = user ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                  : fs::perms::owner_all;
  const fs::perms file_mode = user ? fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
                                   : fs::perms::owner_read | fs::perms::owner_write;
  auto share = [&](const fs::path& p, fs::perms mode) {
    // A uid of -1 leaves the owner as is; only the group changes, and lchown does not follow
    // links.
    if (user && ::lchown(p.c_str(), static_cast<uid_t>(-1), user->gid) != 0) return false;
    return set_mode(p, mode);
  };
  if (!share(tree, dir_mode)) return false;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) return false;
    // Nothing but folders and plain files is ever written here.
    if (fs::is_directory(status)) {
      if (!share(it->path(), dir_mode)) return false;
    } else if (fs::is_regular_file(status)) {
      if (!share(it->path(), file_mode)) return false;
    } else {
      // Anything else, symlinks included, fails the whole share.
      return false;
    }
  }
  return !ec;
}

}  // namespace brevant_vops::supervisor
