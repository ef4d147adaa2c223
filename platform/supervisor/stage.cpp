/*
 * Validates a deploy message into a StageRequest, then writes it to disk as a stage folder that a
 * Deno process can start from. read_stage_request checks the ids, the environment and the file
 * paths, and refuses with 400 codes. write_stage derives a content digest and names the stage
 * folder after it. It then writes the files, a generated entry module, a copy of the bootstrap and
 * an import map into a temporary sibling folder, which is renamed into place. Because of the
 * digest, an identical redeploy finds the finished folder and writes nothing.
 */
#include "stage.h"

#include <fstream>

#include <openssl/evp.h>

#include "json/strict.h"
#include "vop_area.h"

namespace brevant_vops::supervisor {

namespace fs = std::filesystem;

namespace {

ApiError refusal(std::string_view code, std::string_view message) {
  return ApiError(400, code, message);
}

// Only relative paths whose segments are all non-empty and neither "." nor ".." pass, so "a//b",
// "a/", "/x" and "src/../x" are refused, and tmp / "files" / path stays inside the files folder.
// Control characters, backslashes and paths over 1024 bytes are also refused.
bool safe_path(std::string_view path) {
  if (path.empty() || path.size() > 1024 || path.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    auto segment = path.substr(start, slash == std::string_view::npos ? path.size() - start : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  return true;
}

// An '=' would split the name when written as NAME=value, and a NUL would end it early.
bool safe_env_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == '=' || c == '\0') return false;
  return true;
}

// A path as URL path text: each character that a URL would give a meaning of its own
// percent-encoded.
std::string url_path(std::string_view path) {
  // Letters, digits and these characters pass through unchanged. Every other byte becomes %XX in
  // upper case, including '%', space and each byte of a multibyte character; for example, a space
  // becomes %20.
  static constexpr std::string_view keep = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A vop file as a relative module specifier of the entry module.
std::string specifier(std::string_view path) { return "./files/" + url_path(path); }

// A folder as the prefix of file: URLs, as Deno writes them.
std::string file_url(const fs::path& dir) {
  std::string out = "file://" + url_path(dir.string());
  if (!out.ends_with('/')) out += '/';
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

bool write_file(const fs::path& path, std::string_view content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out);
}

}  // namespace

bool is_module_path(std::string_view path) {
  // The extension must follow at least one character, so a file named just ".ts" is not a module.
  for (std::string_view ext : {".ts", ".tsx", ".js", ".jsx", ".mjs", ".mts"})
    if (path.size() > ext.size() && path.ends_with(ext)) return true;
  return false;
}

Result<StageRequest> read_stage_request(const nlohmann::json& body) {
  auto invalid = refusal("INVALID_DEPLOY", "The deploy message is not valid.");
  if (!body.is_object()) return std::unexpected(invalid);
  StageRequest r;
  auto uuid = [&](const char* key) -> std::optional<model::Uuid> {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return model::Uuid::parse(it->get_ref<const std::string&>());
  };
  auto org = uuid("org_id");
  auto vop = uuid("vop_id");
  auto version = uuid("version_id");
  if (!org || !vop || !version) return std::unexpected(invalid);
  r.org_id = *org;
  r.vop_id = *vop;
  r.version_id = *version;
  auto entry = body.find("entry");
  if (entry == body.end() || !entry->is_string()) return std::unexpected(invalid);
  r.entry = entry->get<std::string>();

  auto env = body.find("env");
  if (env == body.end() || !env->is_object())
    return std::unexpected(refusal("INVALID_ENV", "The deploy's environment is not a map of texts."));
  for (auto& [name, value] : env->items()) {
    if (!value.is_string() || !safe_env_name(name) ||
        value.get_ref<const std::string&>().find('\0') != std::string::npos)
      return std::unexpected(refusal("INVALID_ENV", "The deploy's environment is not a map of texts."));
    r.env.emplace(name, value.get<std::string>());
  }

  auto files = body.find("files");
  if (files == body.end() || !files->is_object() || files->empty())
    return std::unexpected(refusal("INVALID_FILES", "The deploy's files are not a map of texts."));
  for (auto& [path, content] : files->items()) {
    if (!content.is_string() || !safe_path(path))
      return std::unexpected(
          refusal("INVALID_FILES", "A file path of the deploy cannot be staged.").details(
              nlohmann::json{{"path", path}}));
    r.files.emplace(path, content.get<std::string>());
  }
  // This is checked after all the files have been read, so an entry that names no file is refused
  // even when every file is valid.
  if (!r.files.contains(r.entry))
    return std::unexpected(refusal("INVALID_DEPLOY", "The deploy's entry is not one of its files."));
  return r;
}

Result<Stage> write_stage(const StageLayout& layout, StageRequest request) {
  // Each file adds its path, its size in decimal and its content, separated by NULs, in the map's
  // sorted path order. The size keeps the encoding unambiguous even when content contains NUL. The
  // sorted order gives equal file sets equal digests, however the JSON listed them.
  std::string canonical = request.entry + '\0';
  for (const auto& [path, content] : request.files) {
    canonical += path + '\0' + std::to_string(content.size()) + '\0';
    canonical += content;
  }
  std::string digest = sha256_hex(canonical);

  Stage stage;
  stage.vop_id = request.vop_id;
  stage.version_id = request.version_id;
  stage.entry = request.entry;
  stage.env = std::move(request.env);
  stage.digest = digest;
  stage.touched = std::chrono::steady_clock::now();
  // Only the first 16 hex digits name the folder, so the version's folder holds one subfolder per
  // distinct content.
  stage.dir = layout.root / request.version_id.str() / digest.substr(0, 16);
  for (const auto& [path, content] : request.files) stage.files.insert(path);

  auto failed = ApiError(500, "RUNTIME_CACHE_FAILED", "The version's files could not be staged.");
  std::error_code ec;
  // entry.ts appears in stage.dir only through the rename of a complete temporary folder, so its
  // presence means the stage is whole.
  if (fs::exists(stage.dir / "entry.ts", ec)) return stage;  // same files, written before
  fs::path tmp = stage.dir;
  // The random suffix stops two concurrent deploys of the same content from writing into the same
  // temporary folder.
  tmp += ".tmp-" + model::Uuid::v4().str();
  for (const auto& [path, content] : request.files)
    if (!write_file(tmp / "files" / path, content)) {
      fs::remove_all(tmp, ec);
      return std::unexpected(failed);
    }

  // The vop's modules are all imported statically: with file reads denied, a dynamic import
  // of a local file is refused, and a run may name any module of the version.
  std::string entry = "import { start } from \"./bootstrap.ts\";\n";
  std::string modules;
  int n = 0;
  for (const auto& path : stage.files) {
    if (!is_module_path(path)) continue;
    std::string name = "m" + std::to_string(n++);
    entry += "import * as " + name + " from " + json::write(nlohmann::json(specifier(path))) + ";\n";
    modules += json::write(nlohmann::json(path)) + ": " + name + ", ";
  }
  // Modules are named m0, m1 and so on in sorted path order, so for files lib/a.ts and main.ts the
  // last line reads start("main.ts", { "lib/a.ts": m0, "main.ts": m1, });
  entry += "start(" + json::write(nlohmann::json(stage.entry)) + ", { " + modules + "});\n";

  // The longest prefix wins: the stage's own folder maps to itself, every other file to null,
  // which Deno refuses ("Blocked by null entry") for static, dynamic, JSON and text imports,
  // relative and absolute paths and paths through /proc alike.
  nlohmann::json imports = nlohmann::json::object();
  imports["file:///"] = nullptr;
  imports[file_url(stage.dir)] = file_url(stage.dir);
  // The map sends https imports of the import host to the service URL only when both settings are
  // set. Each side ends in a slash, as prefix entries require.
  if (!layout.import_host.empty() && !layout.service_url.empty())
    imports["https://" + layout.import_host + "/"] = layout.service_url + "/";
  nlohmann::json map = {{"imports", imports}};

  std::ifstream bootstrap(layout.bootstrap, std::ios::binary);
  std::string bootstrap_text((std::istreambuf_iterator<char>(bootstrap)), std::istreambuf_iterator<char>());
  // A bootstrap that cannot be read, or that is empty, fails the stage.
  if (!bootstrap || bootstrap_text.empty()) return std::unexpected(failed);
  if (!write_file(tmp / "bootstrap.ts", bootstrap_text) || !write_file(tmp / "entry.ts", entry) ||
      !write_file(tmp / "import_map.json", json::write(map)) || !share_read_only(tmp, layout.reader)) {
    fs::remove_all(tmp, ec);
    return std::unexpected(failed);
  }
  // The version's folder lists its stages to nobody but us.
  fs::permissions(stage.dir.parent_path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, ec);
  // Any earlier folder with this digest is removed first, because a rename does not replace a
  // non-empty directory.
  fs::remove_all(stage.dir, ec);
  fs::rename(tmp, stage.dir, ec);
  if (ec) {
    fs::remove_all(tmp, ec);
    // The rename can fail when a concurrent deploy of the same content renamed its own folder
    // first. That folder is then used; the stage fails only if entry.ts is still missing.
    if (!fs::exists(stage.dir / "entry.ts", ec)) return std::unexpected(failed);
  }
  return stage;
}

}  // namespace brevant_vops::supervisor
