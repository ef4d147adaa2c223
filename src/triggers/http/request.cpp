/*
 * Checks the e-mail worker's requests and builds what they need. The bearer token is verified by
 * comparing HMAC-SHA256 tags of the configured and presented tokens in constant time.
 * Single-valued headers are extracted and filtered to printable bytes, and ids are parsed as
 * UUIDs. A per-request Engine is wired with optional secret-refresh and object-upload callbacks,
 * and the body is read under a fixed bound with overflow turned into a limit error. authorized
 * relies on header, and header and is_json both rely on header_text. Unlike header, is_json
 * accepts repeated content-type headers and uses the first.
 */
#include "triggers/http/request.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <span>

#include <openssl/crypto.h>

#include "db/store.h"
#include "endpoints/encoding.h"
#include "model/text.h"
#include "secrets/refresh.h"
#include "store/vop_store.h"
#include "triggers/config.h"
#include "triggers/limit.h"

namespace brevant_vops::triggers::http {

namespace {

// Both sides of the token comparison are MACs of this label, so the comparison works on two
// fixed-length tags whatever the lengths of the tokens. Any fixed 24 bytes serve; changing
// them changes nothing visible.
constexpr std::string_view comparison_label = "brevant-vops inbox token";
// Pins the label at 24 bytes, so an edit that changes its length fails to compile.
static_assert(comparison_label.size() == 24);

// Matched case-sensitively, single space included. With "Bearer  x" (two spaces), the presented
// token keeps a leading space and does not match.
constexpr std::string_view bearer = "Bearer ";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  // A view over the same bytes, not a copy; it is valid only while text is.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::array<std::uint8_t, 32> tag(std::string_view key) {
  // The token is the HMAC key and the label is the message. Every tag is 32 bytes, so the later
  // comparison always covers the same length.
  return endpoints::hmac_sha256(bytes_of(key), bytes_of(comparison_label));
}

// Any occurrence counts, whatever its value.
bool present(const web::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (key == name) return true;
  return false;
}

}  // namespace

std::optional<std::string_view> header_text(const std::string* value) {
  if (!value) return std::nullopt;
  // Tab is the only control byte allowed. For example, "a\tb" passes, while a newline, DEL or any
  // byte of 0x80 and above rejects the whole value.
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return std::string_view(*value);
}

Result<void> authorized(const std::optional<std::string>& inbox_token,
                        const web::Headers& headers) {
  if (!inbox_token)
    return std::unexpected(
        ApiError(503, "INBOX_NOT_CONFIGURED", "Configure the inbox worker's dedicated service token."));
  BV_TRY(std::string_view value, header(headers, "authorization"));
  if (!value.starts_with(bearer)) return std::unexpected(ApiError::unauthenticated());
  const std::string_view presented = value.substr(bearer.size());
  // The length is checked before hashing, so the work per request stays bounded. A 513-byte token
  // is refused with 401.
  if (presented.size() > max_presented_token) return std::unexpected(ApiError::unauthenticated());
  // A valid token is still refused when a session header or cookie accompanies it, so this route
  // never accepts mixed credentials.
  if (present(headers, "x-session-token") || present(headers, "cookie"))
    return std::unexpected(ApiError::unauthenticated());
  const auto expected = tag(*inbox_token);
  const auto given = tag(presented);
  // Comparing tags rather than raw tokens means tokens of different lengths do not end the
  // comparison early.
  if (CRYPTO_memcmp(expected.data(), given.data(), expected.size()) != 0)
    return std::unexpected(ApiError::unauthenticated());
  return {};
}

Result<std::string_view> header(const web::Headers& headers, std::string_view name) {
  const std::string* found = nullptr;
  std::size_t count = 0;
  for (const auto& [key, value] : headers) {
    if (key != name) continue;
    // Only the first match is kept, but counting continues. Two copies of a header give 400 even
    // when their values are equal.
    if (++count == 1) found = &value;
  }
  if (count != 1)
    return std::unexpected(ApiError::invalid(
        "Supply exactly one inbox recipient, delivery ID and authorization header."));
  auto text = header_text(found);
  if (!text) return std::unexpected(ApiError::invalid("Invalid inbox header."));
  return *text;
}

Result<model::Uuid> id(std::string_view text) {
  auto parsed = model::Uuid::parse(text);
  if (!parsed) return std::unexpected(ApiError::invalid("Record IDs must be UUIDs."));
  return *parsed;
}

namespace {

// Owns its copy of the client for as long as the upload runs, whatever becomes of the engine.
boost::asio::awaitable<Result<void>> put_attachment(store::FileBackend files, model::Uuid org_id,
                                                    model::Uuid vop_id, std::string key,
                                                    std::string content_type,
                                                    std::shared_ptr<const std::string> bytes) {
  co_return co_await files.put(org_id, vop_id, std::move(key), std::move(content_type),
                               std::move(bytes));
}

}  // namespace

Engine engine(const web::AppState& state, const web::Head& head) {
  Engine built(state.store->clone(), config_of(head));
  // Without state.vops, neither the secret refresh nor the object upload is installed on the
  // engine.
  if (state.vops)
    built.set_secret_refresh(
        [vops = state.vops](const db::Store& store, model::Uuid org_id,
                            model::Uuid vop_id) -> boost::asio::awaitable<Result<void>> {
          return vops->secrets().refresh(store, org_id, vop_id);
        });
  // Attachments go to the vop's area of the object store; without one, uploads answer
  // FILE_STORE_NOT_CONFIGURED.
  if (state.vops) {
    if (auto files = state.vops->file_backend()) {
      // The backend is moved into the callback once. Each call passes put_attachment its own copy.
      built.set_object_put([files = std::move(*files)](
                               model::Uuid org_id, model::Uuid vop_id, std::string key,
                               std::string content_type, std::shared_ptr<const std::string> bytes) {
        return put_attachment(files, org_id, vop_id, std::move(key), std::move(content_type),
                              std::move(bytes));
      });
    }
  }
  return built;
}

boost::asio::awaitable<Result<std::string>> inbox_bytes(web::Request& request) {
  // The declared length, when there is one, is the best count of a body refused before it was
  // all read; the server stops at the first chunk past the bound and never reports its total.
  std::int64_t declared = 0;
  if (const std::string* length = request.head.header("content-length")) {
    std::int64_t n = 0;
    // The whole text must be digits for the length to be used. "12abc" or an overflowing value
    // leaves declared at 0, while "-5" parses as -5.
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc() && end == length->data() + length->size()) declared = n;
  }
  auto body = co_await request.read_body(static_cast<std::size_t>(inbox_body_bound));
  if (body) co_return std::move(*body);
  // Connection failure gets its own code because the caller returns it unchanged instead of
  // storing anything.
  if (body.error() == web::BodyError::unreadable)
    co_return std::unexpected(ApiError(
        400, "INBOX_BODY_UNREADABLE",
        "The inbox payload could not be read; the worker must retain the original message."));
  // At least one byte past the bound is always reported. With no content-length, -5 or 100,
  // current is 31457281; with a declared 40000000, it stays 40000000.
  const std::int64_t current = std::max(declared, inbox_body_bound + 1);
  co_return std::unexpected(
      limit(inbox_size_limit, current, inbox_body_bound,
            "Reduce the message and decoded attachments to 30 MiB; the worker must retain the "
            "original message."));
}

bool is_json(const web::Headers& headers) {
  const std::string* first = nullptr;
  for (const auto& [key, value] : headers) {
    // Stops at the first content-type, so later duplicates are ignored instead of refused.
    if (key == "content-type") {
      first = &value;
      break;
    }
  }
  auto text = header_text(first);
  if (!text) return false;
  std::string_view type = *text;
  // Parameters are dropped: "application/json; charset=utf-8" matches. The comparison is
  // case-sensitive, so "Application/JSON" does not.
  if (auto semicolon = type.find(';'); semicolon != std::string_view::npos)
    type = type.substr(0, semicolon);
  return model::text::trim(type) == "application/json";
}

}  // namespace brevant_vops::triggers::http
