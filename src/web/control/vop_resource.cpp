/*
 * Routes a vop's database, file-store and secret requests. A fixed table maps a method and a path
 * pattern after {vop} to a handler. vop_resource first percent-decodes each segment and rejects
 * any that is not valid UTF-8, then scans the table in order, and the first row whose method and
 * pattern match handles the call. A path with no matching row, or one outside one to five
 * segments, answers 405.
 */
#include "web/control/vop_resource.h"

#include <optional>
#include <string>
#include <utility>

#include "model/text.h"
#include "web/control/router.h"
#include "web/control/vop_resource_db.h"
#include "web/control/vop_resource_dump.h"
#include "web/control/vop_resource_files.h"
#include "web/control/vop_resource_secrets.h"
#include "model/hex.h"

namespace brevant_vops::web {

namespace {

// Rows are tried top to bottom; the longest pattern has five segments, which is why vop_resource
// skips the table for longer paths.
std::vector<ResourceRoute> build_resource_routes() {
  return {
      // method   pattern after {vop}                handler
      {"POST",   "db/query",                        vop_db::query},
      {"GET",    "db/tables",                       vop_db::tables},
      {"GET",    "db/tables/{any}/rows",            vop_db::rows},
      {"POST",   "db/tables/{any}/rows",            vop_db::rows},
      {"GET",    "db/tables/{any}/rows/{any}",      vop_db::rows},
      {"PUT",    "db/tables/{any}/rows/{any}",      vop_db::rows},
      {"DELETE", "db/tables/{any}/rows/{any}",      vop_db::rows},
      {"GET",    "db/export",                       vop_dump::sql_export},
      {"GET",    "store/files",                     vop_files::list},
      {"GET",    "store/files/export",              vop_files::archive},
      {"GET",    "store/files/object",              vop_files::read},
      {"PUT",    "store/files/object",              vop_files::write},
      {"DELETE", "store/files/object",              vop_files::remove},
      {"GET",    "secrets",                         vop_secrets::list},
      {"PUT",    "secrets/{any}",                   vop_secrets::set},
      {"DELETE", "secrets/{any}",                   vop_secrets::remove},
      {"GET",    "secret-groups",                   vop_secrets::groups},
      {"PUT",    "secret-groups/{any}",             vop_secrets::attach},
      {"DELETE", "secret-groups/{any}",             vop_secrets::detach},
      {"GET",    "export/manifest",                 vop_secrets::manifest},
  };
}

}  // namespace

const std::vector<ResourceRoute>& resource_routes() {
  // Built on first use and shared by every later call.
  static const std::vector<ResourceRoute> routes = build_resource_routes();
  return routes;
}

ApiError resource_not_supported() {
  return ApiError(405, "OPERATION_NOT_SUPPORTED",
                  "This Store/Secrets route or method is not supported. See docs/ITEM-7-API.md.");
}

// Only '%' followed by two hex digits is decoded; otherwise the '%' is kept as it stands, so
// "a%2Fb" becomes "a/b" while "%zz" stays unchanged, and '+' is never turned into a space.
std::optional<std::string> decode_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    if (c == '%' && i + 2 < segment.size() &&
        model::hex_digit(segment[i + 1]) >= 0 && model::hex_digit(segment[i + 2]) >= 0) {
      // High digit times 16 plus low digit: "%41" gives 4*16+1 = 65.
      out.push_back(static_cast<char>(model::hex_digit(segment[i + 1]) * 16 + model::hex_digit(segment[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // The decoded bytes must form valid UTF-8, so a lone "%FF" makes the whole segment fail.
  if (!model::text::valid_utf8(out)) return std::nullopt;
  return out;
}

boost::asio::awaitable<Result<Response>> vop_resource(ResourceCall call) {
  // Split first, decoded after: an encoded slash stays inside its segment.
  Segments decoded;
  decoded.reserve(call.rest.size());
  for (const std::string& segment : call.rest) {
    auto one = decode_segment(segment);
    // One bad segment refuses the whole request as invalid rather than as unsupported.
    if (!one) co_return std::unexpected(ApiError::invalid("Resource paths must use valid UTF-8."));
    decoded.push_back(std::move(*one));
  }
  call.rest = std::move(decoded);

  const std::string& method = call.request.head.method;
  // An empty path or one longer than five segments matches no row and goes straight to 405.
  if (!call.rest.empty() && call.rest.size() <= 5) {
    for (const ResourceRoute& row : resource_routes()) {
      if (!method_matches(row.method, method) || !pattern_matches(row.pattern, call.rest))
        continue;
      // A matching row without a handler ends the search, so the request is answered as
      // unsupported.
      if (!row.handler) break;
      co_return co_await row.handler(std::move(call));
    }
  }
  co_return std::unexpected(resource_not_supported());
}

}  // namespace brevant_vops::web
