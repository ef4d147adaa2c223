/*
 * Builds a Landlock ruleset for one vop process and applies it to the calling process.
 * landlock_abi asks the kernel for its Landlock version, and handled_for turns that version into
 * every file right the kernel can check. confinement_ruleset creates a ruleset that handles all of
 * those rights, then adds one rule per path: the program, the fixed system trees and devices, the
 * caller's read-only and read-write trees, and the socket folder. It returns the ruleset's
 * descriptor, or one of the two negative codes. confine_self then applies that descriptor to the
 * calling process.
 */
#include "confinement.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace brevant_vops::supervisor {

namespace {

// Rights and scopes of later Landlock versions than the system's headers may know.
constexpr std::uint64_t fs_truncate = 1ULL << 14;   // version 3
constexpr std::uint64_t fs_ioctl_dev = 1ULL << 15;  // version 5
// Scopes go in their own field of the ruleset attribute, so their bits start again at zero rather
// than continuing the file rights.
constexpr std::uint64_t scope_abstract_unix_socket = 1ULL << 0;  // version 6
constexpr std::uint64_t scope_signal = 1ULL << 1;                // version 6

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

// The kernel's path-beneath attribute is packed, so this copy must be too; unpacked, padding after
// parent_fd would change the size and layout the syscall reads.
struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

constexpr std::uint64_t read_tree = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// Only these rights apply to a rule on a file rather than a directory; the kernel refuses a file
// rule that carries directory rights.
constexpr std::uint64_t file_rights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | fs_truncate | fs_ioctl_dev;

std::uint64_t handled_for(int abi) {
  // All bits from bit 0 up to MAKE_SYM, the last right of version 1. For example, version 3 adds
  // REFER and truncate, which also sets bits 13 and 14.
  std::uint64_t all = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // version 1
  if (abi >= 2) all |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) all |= fs_truncate;
  if (abi >= 5) all |= fs_ioctl_dev;
  return all;
}

// Files Deno and the C library read, none of which holds anything of the installation.
const char* const system_read_only[] = {
    "/usr", "/lib", "/lib64", "/lib32",
    "/etc/ld.so.cache", "/etc/nsswitch.conf", "/etc/localtime", "/etc/hosts", "/etc/host.conf",
    "/etc/resolv.conf", "/etc/gai.conf",
    // The process's own entries; Landlock keeps it out of other processes' ones.
    "/proc", "/sys/fs/cgroup", "/sys/devices/system/cpu",
};
const char* const devices[] = {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/random"};

bool add_rule(int ruleset, const std::filesystem::path& path, std::uint64_t access, std::uint64_t handled) {
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  // A missing path such as /lib32 adds no rule and does not fail the whole ruleset.
  if (fd < 0) return true;  // absent here: nothing to allow
  struct stat st {};
  if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) access &= file_rights;
  // The kernel refuses a rule whose rights are not all handled, so the mask lets callers pass
  // rights a newer kernel would know.
  PathBeneathAttr rule{access & handled, fd};
  long r = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  ::close(fd);
  return r == 0;
}

}  // namespace

int landlock_abi() {
  // With no attribute and the version flag, the syscall returns the ABI version; an error such as
  // no Landlock support comes back as a negative result, which maps to 0.
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

int confinement_ruleset(const ConfinementPaths& paths) {
  const int abi = landlock_abi();
  if (abi == 0) return confinement_unavailable;
  const std::uint64_t handled = handled_for(abi);
  // Older kernels accept the members they do not know while those are zero.
  RulesetAttr attr{handled, 0, abi >= 6 ? scope_abstract_unix_socket | scope_signal : 0};
  int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) return confinement_failed;
  bool ok = add_rule(ruleset, paths.program, LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE, handled);
  // The ok && chain stops adding rules after the first refusal.
  for (const char* p : system_read_only) ok = ok && add_rule(ruleset, p, read_tree | LANDLOCK_ACCESS_FS_EXECUTE, handled);
  for (const char* p : devices)
    ok = ok && add_rule(ruleset, p, LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE, handled);
  for (const auto& p : paths.read_only) ok = ok && add_rule(ruleset, p, read_tree, handled);
  // Read-write trees get every handled right except execute.
  for (const auto& p : paths.read_write) ok = ok && add_rule(ruleset, p, handled & ~LANDLOCK_ACCESS_FS_EXECUTE, handled);
  // MAKE_SOCK lets the process bind its Unix socket here, and REMOVE_FILE lets it unlink a stale
  // one.
  ok = ok && add_rule(ruleset, paths.socket_dir,
                      read_tree | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                          LANDLOCK_ACCESS_FS_REMOVE_FILE,
                      handled);
  if (!ok) {
    ::close(ruleset);
    return confinement_failed;
  }
  return ruleset;
}

bool confine_self(int ruleset) {
  // The kernel lets an unprivileged process restrict itself only once no_new_privs is set, so this
  // must come first.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
}

}  // namespace brevant_vops::supervisor
