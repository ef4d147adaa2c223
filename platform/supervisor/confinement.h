#pragma once
// The kernel's file confinement (Landlock) of a vop process. Deno's own permissions do not
// cover everything Deno itself reads for vop code (a source map may name any file, whose
// first line Deno then prints with an uncaught error), so the kernel refuses every file
// outside the process's stage, its Deno cache, its socket folder and the system files Deno
// needs. Landlock also keeps the process out of other processes' /proc entries.
#include <filesystem>
#include <vector>

namespace brevant_vops::supervisor {

struct ConfinementPaths {
  std::filesystem::path program;                  // executed and read
  std::vector<std::filesystem::path> read_only;   // trees read (the stage)
  std::vector<std::filesystem::path> read_write;  // trees used fully (the Deno cache)
  std::filesystem::path socket_dir;               // where the process makes its socket
};

// The Landlock version of the running kernel, 0 when it has none (or has it switched off).
int landlock_abi();

// A ruleset for one process (an owned descriptor); `confinement_unavailable` when the kernel
// has no Landlock, `confinement_failed` when it refuses the rules. Paths that do not exist are
// left out.
inline constexpr int confinement_unavailable = -1;
inline constexpr int confinement_failed = -2;
int confinement_ruleset(const ConfinementPaths& paths);

// In the forked child, before it executes Deno: only system calls, no allocation.
bool confine_self(int ruleset);

}  // namespace brevant_vops::supervisor
