#pragma once
// The eighteen files the workspace's pages need in the browser, compiled into the program:
// our own scripts and styles, the platform chrome, htmx, the CodeMirror bundle and four fonts.
// Pages reference them by a versioned address and an integrity value, both from the SHA-256 of
// the bytes, so a browser never runs a file other than the one a page was rendered against.
#include <optional>
#include <string_view>

#include "error/result.h"
#include "net/response.h"

namespace brevant_vops::ui::assets {

struct Asset {
  std::string_view name;
  std::string_view bytes;  // owned by the program image
  std::string_view content_type;
};

// The asset of exactly this name (byte for byte, nothing decoded), or nothing.
std::optional<Asset> bytes(std::string_view name);

// "/ui/assets/{name}?v={sha-256 as 64 lowercase hex digits}". Only for names of the table.
std::string url(std::string_view name);
// "sha256-{sha-256 in standard base64 with padding}". Only for names of the table.
std::string integrity(std::string_view name);

// 200 with the bytes and the content type, or 404 NOT_FOUND for a name not in the table.
Result<net::Response> serve(std::string_view name);

}  // namespace brevant_vops::ui::assets
