#pragma once
// A staged vop version: its files written under the supervisor's state folder, with the entry
// module that the vop's Deno process starts from. Staging prepares files only; the process is
// started on the version's first visit or run.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "error/result.h"
#include "model/uuid.h"
#include "settings.h"

namespace brevant_vops::supervisor {

struct StageRequest {
  model::Uuid org_id;
  model::Uuid vop_id;
  model::Uuid version_id;
  std::string entry;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> files;
};

// Reads a /deploy body; refusals are 400 INVALID_DEPLOY, INVALID_ENV or INVALID_FILES.
Result<StageRequest> read_stage_request(const nlohmann::json& body);

struct Stage {
  model::Uuid vop_id;
  model::Uuid version_id;
  std::string entry;
  std::set<std::string> files;
  std::map<std::string, std::string> env;
  std::filesystem::path dir;
  // Digest of the files and entry; with the environment it tells a redeploy that changes
  // nothing from one that needs a fresh process.
  std::string digest;
  std::chrono::steady_clock::time_point touched;
};

struct StageLayout {
  std::filesystem::path root;       // <vop area>/stages, a canonical path
  std::filesystem::path bootstrap;  // copied beside each entry module
  std::string import_host;
  std::string service_url;
  std::optional<Settings::VopUser> reader;  // the user vop processes run as, when not ours
};

// Writes the files, the entry module and the import map (replacing what a stage of the same
// digest left), readable to the vop user and writable by nobody else. The import map sends
// every file: specifier outside the stage folder to nothing, so that Deno refuses it before
// reading a byte (module loading does not ask for read permission). 500 RUNTIME_CACHE_FAILED
// when the disk refuses.
Result<Stage> write_stage(const StageLayout& layout, StageRequest request);

// True for the files the entry module imports: the vop's JavaScript and TypeScript modules.
bool is_module_path(std::string_view path);

}  // namespace brevant_vops::supervisor
