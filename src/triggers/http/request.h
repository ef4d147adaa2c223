#pragma once
// The small request functions of the trigger front doors: the e-mail worker's bearer check, the
// single-valued headers it sends, record ids, the per-request engine and the bounded inbox body.
// None keeps state or logs; every refusal has empty details except the body bound's.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "model/uuid.h"
#include "triggers/engine.h"
#include "web/app_state.h"
#include "web/message.h"

namespace brevant_vops::triggers::http {

// Every request body of the e-mail worker, and the whole of one delivery.
inline constexpr std::int64_t inbox_body_bound = 31457280;
inline constexpr std::string_view inbox_size_limit = "inbox message size";
// The longest token the worker may present after "Bearer ".
inline constexpr std::size_t max_presented_token = 512;

// The header's text when every byte is a tab or in 0x20..0x7E (empty included); nothing when
// it is absent or holds any other byte.
std::optional<std::string_view> header_text(const std::string* value);

// 503 INBOX_NOT_CONFIGURED without a token; then the authorization header (as `header`);
// 401 SESSION_REQUIRED for another scheme, a token over 512 bytes, a session header or cookie,
// or a token that is not the configured text. The comparison takes the same time wherever a
// wrong token differs.
Result<void> authorized(const std::optional<std::string>& inbox_token, const web::Headers& headers);

// The one value of a header (name in lower case), unchanged: 400 when it is absent or repeated,
// 400 "Invalid inbox header." when it is not header text.
Result<std::string_view> header(const web::Headers& headers, std::string_view name);

// A UUID in any of its four text forms; 400 "Record IDs must be UUIDs.".
Result<model::Uuid> id(std::string_view text);

// The engine of one request: the state's Store, its vops' secret refresh and the request's
// trigger settings. It starts nothing.
Engine engine(const web::AppState& state, const web::Head& head);

// The whole body within 30 MiB: 400 INBOX_BODY_UNREADABLE when the connection fails, 429
// TRIGGER_LIMIT ("inbox message size") once more bytes arrive; the rest is then left unread.
// The server counts each chunk before appending it, so no more than the bound is ever held.
boost::asio::awaitable<Result<std::string>> inbox_bytes(web::Request& request);

// Whether the first content-type, up to its first ";" and trimmed, is exactly
// "application/json".
bool is_json(const web::Headers& headers);

}  // namespace brevant_vops::triggers::http
