/*
 * Forwards a visitor's request to the organisation supervisor's /serve endpoint and turns its
 * reply into the visitor's response. `serve` checks that the version belongs to the vop and reads
 * the body within `request_body_limit`. It then rebuilds the headers around the supervisor token
 * and the original target, and sends them. A reply marked by `x-vops-runtime-error` with
 * GENERATION_MISSING leads to one `stage` and one more send. Reply headers pass through
 * `pass_response_header`, which drops framing and x-vops- headers and strips Domain attributes
 * from Set-Cookie. A base64url JSON object in `x-vops-cause` becomes a HandlerCause extension.
 */
#include "runtime/serve_proxy.h"
#include "model/text.h"

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "json/strict.h"
#include "log/log.h"
#include "log/targets.h"
#include "model/version.h"
#include "model/vop.h"
#include "runtime/process_runtime.h"

namespace brevant_vops::runtime {

namespace {

// Visible ASCII and tab only: a value the service may rewrite or decode.
bool visible_ascii(std::string_view value) {
  // Bytes are read as unsigned, so bytes of 0x80 and above fail like control characters and DEL.
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  // Only the end also trims CR and LF; the start trims spaces and tabs.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// "domain" in any case, then the end, "=", a space or a tab.
bool is_domain_attribute(std::string_view piece) {
  piece = trim_start(piece);
  // " Domain=x" and "DOMAIN" match; "domainx=1" does not, because the seventh character must end
  // the word.
  if (piece.size() < 6 || !model::text::ascii_iequals(piece.substr(0, 6), "domain")) return false;
  if (piece.size() == 6) return true;
  const char next = piece[6];
  return next == '=' || next == ' ' || next == '\t';
}

std::optional<std::string> rewrite_set_cookie(std::string_view value, model::Uuid org_id,
                                              model::Uuid vop_id) {
  // A value with control or non-ASCII bytes is passed through unchanged rather than split and
  // rewritten.
  if (!visible_ascii(value)) return std::string(value);
  std::vector<std::string_view> kept;
  bool removed = false;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const auto end = value.find(';', start);
    // For the last piece `end` is npos, and substr then takes the rest of the value.
    const auto piece = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The first piece is the cookie's name=value pair, so a cookie named "domain" is never
    // removed.
    if (first || !is_domain_attribute(piece)) {
      kept.push_back(piece);
    } else {
      removed = true;
    }
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // With nothing removed, the original is returned byte for byte, spacing included.
  if (!removed) return std::string(value);

  // Each kept piece keeps its leading space, so "a=1; Domain=x; Path=/" becomes "a=1; Path=/".
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) joined += ';';
    joined += kept[i];
  }
  const auto name = proxy::cookie_name(value);
  log::warn(log::target::runtime,
            "Set-Cookie Domain attribute removed; sibling apps share the domain, so the cookie is "
            "host-only",
            {{"org", org_id.str()}, {"vop", vop_id.str()}, {"cookie", name}});
  // If `header_value_allowed` rejects the rebuilt value, the header is dropped rather than sent on
  // with its Domain attribute.
  if (!http::header_value_allowed(joined)) {
    log::warn(log::target::runtime, "stripped Set-Cookie could not be rebuilt; header dropped (fail-closed)",
              {{"org", org_id.str()},
               {"vop", vop_id.str()},
               {"cookie", name},
               {"err", "the value holds a control character"}});
    return std::nullopt;
  }
  return joined;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // Unpadded: a length of 1 modulo 4 cannot be the end of any byte sequence.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    // Older bits shift off the top of the 32-bit buffer harmlessly, since fewer than 14 bits are
    // ever pending and the mask reads only below them.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // The 2 or 4 bits left at the end are dropped without being checked for zero.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

bool is_runtime_failure(const http::Reply& reply) {
  const auto* mark = reply.header("x-vops-runtime-error");
  // Only the exact value "1" marks a runtime failure; any other value leaves the reply to be
  // served as the handler's.
  return mark && *mark == "1";
}

}  // namespace

ApiError too_large() {
  return ApiError(413, "REQUEST_BODY_LIMIT",
                  "This request body is larger than the 2 MiB a vop can be sent — send less, or "
                  "split it across requests.")
      .details({{"action", "Send a body of 2 MiB or less, or split the payload across requests."},
                {"limit", "request body"},
                {"maximum_bytes", request_body_limit}});
}

namespace proxy {

Result<http::Headers> forward_headers(const net::Headers& visitor, std::string_view request_url,
                                      std::string_view token) {
  // The target becomes a header value, so one that `header_value_allowed` rejects is refused as
  // invalid before anything is sent.
  if (!http::header_value_allowed(request_url))
    return std::unexpected(ApiError::invalid("The handler URL is invalid."));
  // Names are compared without regard to case. A visitor cannot supply its own authorization or
  // request URL, and framing headers are left for the client to set.
  static constexpr std::array<std::string_view, 6> removed = {
      "host", "authorization", "content-length", "connection", "transfer-encoding",
      "x-vops-request-url"};
  http::Headers out;
  out.reserve(visitor.size() + 2);
  for (const auto& [name, value] : visitor) {
    if (std::any_of(removed.begin(), removed.end(), [&](auto r) { return model::text::ascii_iequals(name, r); }))
      continue;
    out.emplace_back(name, value);
  }
  // Added after filtering, so the supervisor sees exactly one of each.
  out.emplace_back("authorization", "Bearer " + std::string(token));
  out.emplace_back("x-vops-request-url", std::string(request_url));
  return out;
}

std::optional<std::string> pass_response_header(std::string_view name, std::string_view value,
                                                model::Uuid org_id, model::Uuid vop_id) {
  // Framing headers are dropped because the visitor's response is framed anew.
  if (model::text::ascii_iequals(name, "connection") || model::text::ascii_iequals(name, "transfer-encoding") ||
      model::text::ascii_iequals(name, "content-length"))
    return std::nullopt;
  // Every x-vops- header, the runtime-error mark and the cause included, stays away from the
  // visitor; the cause is read from the reply separately.
  if (name.size() >= 7 && model::text::ascii_iequals(name.substr(0, 7), "x-vops-")) return std::nullopt;
  if (model::text::ascii_iequals(name, "set-cookie")) return rewrite_set_cookie(value, org_id, vop_id);
  return std::string(value);
}

std::string cookie_name(std::string_view set_cookie) {
  // "  sid = abc; Path=/" yields "sid": the text before the first ';' and then before '=',
  // trimmed.
  auto pair = set_cookie.substr(0, set_cookie.find(';'));
  return std::string(trim(pair.substr(0, pair.find('='))));
}

std::optional<HandlerCause> handler_cause(const http::Reply& reply) {
  const auto* encoded = reply.header("x-vops-cause");
  // Any malformed cause yields no cause rather than an error, so the visitor's response is
  // unaffected.
  if (!encoded || !visible_ascii(*encoded)) return std::nullopt;
  auto bytes = base64url_decode(*encoded);
  if (!bytes) return std::nullopt;
  auto value = json::parse_strict(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return HandlerCause{std::move(*value)};
}

}  // namespace proxy

boost::asio::awaitable<Result<net::Response>> ProcessPerVopRuntime::serve(
    const model::Vop& vop, const model::Version& version, net::Request& request) const {
  // A version of another vop or organisation is refused before any supervisor is contacted.
  if (version.org_id != vop.org_id || version.vop_id != vop.id)
    co_return std::unexpected(ApiError::forbidden());
  BV_CO_TRY(auto endpoint, co_await boundary_->serving_endpoint(vop.org_id));

  auto read = co_await request.read_body(request_body_limit);
  // Any failed read answers 413 REQUEST_BODY_LIMIT.
  if (!read) co_return std::unexpected(too_large());
  // Held once for both attempts; each send shares it rather than copying 2 MiB.
  auto body = std::make_shared<const std::string>(std::move(*read));
  const auto& method = request.head.method;
  // Checked only after reading, since the body's emptiness is known only then.
  if ((method == "GET" || method == "HEAD") && !body->empty())
    co_return std::unexpected(ApiError::invalid("Web Request does not permit a GET or HEAD body."));

  BV_CO_TRY(auto headers, proxy::forward_headers(request.head.headers, request.head.target, endpoint.token));
  const auto url = endpoint.address + "/serve/" + vop.id.str() + "/" + version.id.str();

  http::Reply reply;
  // At most two sends: the second happens only after GENERATION_MISSING on the first and a
  // successful `stage`.
  for (int attempt = 1;; ++attempt) {
    http::Request outgoing;
    outgoing.method = method;
    outgoing.url = url;
    outgoing.headers = headers;
    outgoing.shared_body = body;
    auto outcome = co_await client_->send(std::move(outgoing));
    // The supervisor may have moved: the next visit reads its address again.
    if (!outcome) boundary_->unreachable(vop.org_id);
    // `bounded` turns transport failures into 503 and an oversized body into 502.
    BV_CO_TRY(auto answered, bounded(std::move(outcome)));
    if (!is_runtime_failure(answered)) {
      reply = std::move(answered);
      break;
    }
    // A marked failure must carry a JSON body, or the whole visit fails as a protocol error.
    auto parsed = json::parse_strict(answered.body);
    if (!parsed) co_return std::unexpected(supervisor_protocol_error());
    auto failure = supervisor_error(answered.status, *parsed);
    // A failure on the second attempt is returned as it is, so a version still missing after
    // staging does not loop.
    if (attempt > 1 || failure.body.code != "GENERATION_MISSING") co_return std::unexpected(std::move(failure));
    BV_CO_TRY_VOID(co_await stage(endpoint, vop, version));
  }

  // An interim (1xx) status cannot be a visitor's final answer.
  if (reply.status < 200 || reply.status > 999) co_return std::unexpected(supervisor_protocol_error());
  // The status is already known to lie between 200 and 999.
  net::Response response;
  response.status = reply.status;
  response.headers.reserve(reply.headers.size());
  // Headers keep their order, and repeated names such as several Set-Cookie lines are each passed
  // or dropped on their own.
  for (auto& [name, value] : reply.headers) {
    auto passed = proxy::pass_response_header(name, value, vop.org_id, vop.id);
    if (passed) response.headers.emplace_back(name, std::move(*passed));
  }
  if (auto cause = proxy::handler_cause(reply)) response.extensions.insert(std::move(*cause));
  // The body is already bounded by `reply_limit` through `bounded`.
  response.body = std::move(reply.body);
  co_return response;
}

}  // namespace brevant_vops::runtime
