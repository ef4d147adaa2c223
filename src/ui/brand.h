#pragma once
// An organisation's accent colours for the workspace's pages, from the platform's branding
// service, asked with the member's own platform session token and cached per organisation for
// 300 seconds. Branding never fails a page: whatever goes wrong ends in the empty brand (the
// default palette), one warning, and a cached empty entry.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "model/uuid.h"
#include "net/request.h"

namespace brevant_vops::ui::brand {

// The page brand JSON for the `brevant-brand` meta element, possibly empty.
boost::asio::awaitable<std::string> meta(net::Headers headers, model::Uuid org_id,
                                         std::string org_slug, std::string host,
                                         std::string endpoint);

// The member's platform session token: x-session-token, then "Bearer " authorization, then the
// service's own session cookie of the organisation (decrypted), then the platform's cookie.
std::optional<std::string> token(const net::Headers& headers, std::string_view org_slug);

// {"dark":{"accent":…},"light":{"accent":…}} when both accents are colours, else
// {"accent":primary_color}, else nothing.
std::optional<std::string> mapping(const nlohmann::json& branding);

// "#" and six hex digits, surrounding whitespace removed; nothing for anything else.
std::optional<std::string> hex(const nlohmann::json* value);

// Forgets every cached brand (for tests).
void clear_cache();

}  // namespace brevant_vops::ui::brand
