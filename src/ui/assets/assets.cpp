#include "ui/assets/assets.h"

#include <array>
#include <cstdlib>
#include <string>

#include <openssl/sha.h>
#include <spdlog/spdlog.h>

#include "auth/base64.h"
#include "embedded/embedded.h"

namespace brevant_vops::ui::assets {

namespace {

// Where each served name lives among the embedded files: our own sources under src/ui/assets/,
// and the files the build takes from npm (htmx, the CodeMirror bundle, the fonts) under the
// same prefix of the generated tree.
constexpr std::array<std::string_view, 18> kAssetNames = {
    "ui.js",
    "ui.css",
    "chrome.js",
    "triggers.js",
    "maud-ui.css",
    "htmx.min.js",
    "codemirror.js",
    "brevant-theme.js",
    "brevant-theme.css",
    "brevant-header.js",
    "brevant-header.css",
    "brevant-dock.js",
    "brevant-dock.css",
    "brevant-accent-audition.js",
    "brevant-sans.woff2",
    "brevant-sans-italic.woff2",
    "brevant-mono.woff2",
    "brevant-display.woff2",
};

std::string_view asset_content_type(std::string_view name) {
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".woff2")) return "font/woff2";
  return "text/javascript; charset=utf-8";
}

struct Entry {
  Asset asset;
  std::string version;    // hex digest
  std::string integrity;  // "sha256-" + base64 digest
};

std::array<Entry, kAssetNames.size()> load_asset_table() {
  std::array<Entry, kAssetNames.size()> table;
  for (std::size_t i = 0; i < kAssetNames.size(); ++i) {
    const std::string path = "ui/assets/" + std::string(kAssetNames[i]);
    auto found = embedded::find(path);
    if (!found) {
      // The build embeds every one of them; a missing file is a broken build, not an input.
      spdlog::critical("workspace asset {} is not in the program image", path);
      std::abort();
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(found->data()), found->size(), digest);
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : digest) {
      hex.push_back(kHexDigits[c >> 4]);
      hex.push_back(kHexDigits[c & 15]);
    }
    std::string raw(reinterpret_cast<const char*>(digest), sizeof digest);
    table[i] = Entry{Asset{kAssetNames[i], *found, asset_content_type(kAssetNames[i])},
                     std::move(hex), "sha256-" + auth::base64_encode(raw)};
  }
  return table;
}

// Digests are computed once, on first use; the bytes never change while the program runs.
const std::array<Entry, kAssetNames.size()>& asset_table() {
  static const auto table = load_asset_table();
  return table;
}

const Entry* asset_entry(std::string_view name) {
  for (const Entry& entry : asset_table())
    if (entry.asset.name == name) return &entry;
  return nullptr;
}

const Entry& known_asset(std::string_view name) {
  const Entry* entry = asset_entry(name);
  if (!entry) {
    spdlog::critical("page references unknown workspace asset {}", name);
    std::abort();
  }
  return *entry;
}

}  // namespace

std::optional<Asset> bytes(std::string_view name) {
  const Entry* entry = asset_entry(name);
  if (!entry) return std::nullopt;
  return entry->asset;
}

std::string url(std::string_view name) {
  std::string out = "/ui/assets/";
  out.append(name).append("?v=").append(known_asset(name).version);
  return out;
}

std::string integrity(std::string_view name) { return known_asset(name).integrity; }

Result<net::Response> serve(std::string_view name) {
  auto asset = bytes(name);
  if (!asset) return std::unexpected(ApiError::missing());
  net::Response response;
  response.status = 200;
  response.set_header("content-type", asset->content_type);
  response.body.assign(asset->bytes);
  return response;
}

}  // namespace brevant_vops::ui::assets
