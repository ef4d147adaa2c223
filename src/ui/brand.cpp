/*
 * Fetches an organisation's accent colours from the branding service and turns them into the brand
 * JSON for a page's meta element. meta looks in a process-wide cache keyed by organisation under a
 * mutex; on a miss it calls brand_fetch, which finds the member's session token, asks the service
 * with a two-second timeout and passes the reply to mapping. The lock is not held during the
 * fetch, so two requests for one organisation may both fetch, and the later store replaces the
 * earlier. Failures are cached as empty text for the same 300 seconds as successes.
 */
#include "ui/brand.h"

#include <cctype>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "auth/auth.h"
#include "auth/cookie_seal.h"
#include "auth/cookies.h"
#include "config/env.h"
#include "http/client.h"
#include "log/log.h"
#include "log/targets.h"

namespace brevant_vops::ui::brand {

namespace {

using BrandClock = std::chrono::steady_clock;
constexpr auto kBrandFresh = std::chrono::seconds(300);

struct BrandEntry {
  BrandClock::time_point stored;
  std::string text;
};

struct BrandCache {
  std::mutex lock;
  std::unordered_map<model::Uuid, BrandEntry> entries;
};

BrandCache& brand_cache() {
  static BrandCache cache;
  return cache;
}

// Fresh for 300 whole seconds, and whenever the clock reads earlier than the stored time.
bool brand_fresh(const BrandEntry& entry, BrandClock::time_point now) {
  // A clock reading earlier than the stored time counts as fresh; otherwise stored at t, an entry
  // is fresh up to t+299s and stale from t+300s.
  return now < entry.stored || now - entry.stored < kBrandFresh;
}

std::string_view brand_trim(std::string_view text) {
  // The six ASCII white-space characters; other bytes, non-ASCII ones included, are kept.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Matches names without regard to ASCII case and returns the first match, so later headers of the
// same name are ignored.
const std::string* brand_first(const net::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (auth::equal_ignoring_ascii_case(key, name)) return &value;
  return nullptr;
}

// Every cookie by name, later ones replacing earlier ones; nothing when any header or piece
// does not read.
std::optional<std::unordered_map<std::string, std::string>> brand_cookies(
    const net::Headers& headers) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& [key, value] : headers) {
    if (!auth::equal_ignoring_ascii_case(key, "cookie")) continue;
    // One header refused by visible_ascii makes the whole result nothing, not only that header.
    if (!auth::visible_ascii(value)) return std::nullopt;
    std::string_view rest = value;
    while (true) {
      auto semicolon = rest.find(';');
      std::string_view piece = brand_trim(rest.substr(0, semicolon));
      auto eq = piece.find('=');
      // An empty piece, such as the one after a trailing semicolon in "a=1;", a piece without '=',
      // or one with an empty name refuses every cookie.
      if (piece.empty() || eq == std::string_view::npos || eq == 0) return std::nullopt;
      // Name and value are both percent-decoded; a repeated name keeps the later value.
      out[auth::percent_decode(piece.substr(0, eq))] = auth::percent_decode(piece.substr(eq + 1));
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
  }
  return out;
}

std::optional<std::string> brand_open_own(std::string_view name, std::string_view sealed) {
  // The current secret is tried before the previous one, so a cookie sealed under either still
  // opens; an unset or unusable secret is skipped.
  for (const char* variable : {"COOKIE_SECRET", "COOKIE_SECRET_PREVIOUS"}) {
    auto secret = config::env_text(variable);
    if (!secret) continue;
    auto key = auth::CookieKey::from_secret(*secret);
    if (!key) continue;
    if (auto opened = auth::open_cookie(*key, name, sealed)) return opened;
  }
  return std::nullopt;
}

void brand_unavailable() {
  brevant_vops::log::warn(brevant_vops::log::target::ui_brand, "Org branding unavailable; rendering the fleet default.",
            {{"kind", "ui_brand_unavailable"}});
}

boost::asio::awaitable<std::optional<std::string>> brand_fetch(const net::Headers& headers,
                                                               model::Uuid org_id,
                                                               std::string_view org_slug,
                                                               std::string host,
                                                               std::string endpoint) {
  // Without a token nothing is asked; meta then warns and caches the empty brand.
  auto session = token(headers, org_slug);
  if (!session) co_return std::nullopt;
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(2);
  auto client = http::Client::create(options);
  if (!client) co_return std::nullopt;
  while (endpoint.ends_with('/')) endpoint.pop_back();
  http::Request request;
  request.method = "GET";
  request.url = endpoint + "/v1/orgs/" + org_id.str() + "/branding";
  request.headers = {{"authorization", "Bearer " + *session},
                     {"x-original-host", std::move(host)},
                     {"x-org-id", org_id.str()}};
  auto reply = co_await (*client)->send(std::move(request));
  // A failed send or any status outside 200 to 299 gives nothing.
  if (!reply || reply->status < 200 || reply->status > 299) co_return std::nullopt;
  // Parses without exceptions; malformed JSON comes back as a discarded value.
  auto body = nlohmann::json::parse(reply->body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("branding"))
    co_return std::nullopt;
  co_return mapping(body["branding"]);
}

}  // namespace

std::optional<std::string> hex(const nlohmann::json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string_view text = brand_trim(value->get_ref<const std::string&>());
  // After trimming the text must be exactly seven characters: " #1A2b3C " gives "#1A2b3C" with its
  // case kept, while "#abc" is refused.
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  for (char c : text.substr(1))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> mapping(const nlohmann::json& branding) {
  if (!branding.is_object()) return std::nullopt;
  auto member = [&](const char* name) -> const nlohmann::json* {
    auto it = branding.find(name);
    return it == branding.end() ? nullptr : &*it;
  };
  auto light = hex(member("accent_light"));
  auto dark = hex(member("accent_dark"));
  // Both accents are needed; if only one is a colour, the result falls back to primary_color.
  if (light && dark) {
    // nlohmann's default object keeps keys sorted, so the dump puts dark before light and accent
    // inside each.
    nlohmann::json shape = {{"dark", {{"accent", *dark}}}, {"light", {{"accent", *light}}}};
    return shape.dump();
  }
  if (auto primary = hex(member("primary_color"))) {
    nlohmann::json shape = {{"accent", *primary}};
    return shape.dump();
  }
  return std::nullopt;
}

std::optional<std::string> token(const net::Headers& headers, std::string_view org_slug) {
  // Order of precedence; a session header refused by visible_ascii falls through to authorization.
  if (const std::string* session = brand_first(headers, "x-session-token");
      session && auth::visible_ascii(*session))
    return *session;
  if (const std::string* authorization = brand_first(headers, "authorization");
      authorization && auth::visible_ascii(*authorization) &&
      authorization->starts_with("Bearer "))
    return authorization->substr(7);
  auto cookies = brand_cookies(headers);
  if (!cookies) return std::nullopt;
  const std::string own = auth::own_cookie_name(org_slug);
  // When the service's own cookie is present, its opened value or nothing is returned, with no
  // fallback to the platform cookie.
  if (auto found = cookies->find(own); found != cookies->end())
    return brand_open_own(own, found->second);
  // The platform cookie is returned as it is, without opening.
  if (auto found = cookies->find(std::string(auth::PLATFORM_COOKIE_NAME)); found != cookies->end())
    return found->second;
  return std::nullopt;
}

boost::asio::awaitable<std::string> meta(net::Headers headers, model::Uuid org_id,
                                         std::string org_slug, std::string host,
                                         std::string endpoint) {
  BrandCache& cache = brand_cache();
  std::optional<std::string> cached;
  {
    std::lock_guard guard(cache.lock);
    auto found = cache.entries.find(org_id);
    if (found != cache.entries.end() && brand_fresh(found->second, BrandClock::now()))
      cached = found->second.text;
  }
  // A hit returns cached text, an empty brand included, without fetching.
  if (cached) co_return std::move(*cached);
  auto fetched = co_await brand_fetch(headers, org_id, org_slug, std::move(host),
                                      std::move(endpoint));
  if (!fetched) brand_unavailable();
  // A failure is stored as empty text, so the warning repeats at most once per 300 seconds for
  // each organisation.
  std::string text = fetched ? std::move(*fetched) : std::string();
  {
    std::lock_guard guard(cache.lock);
    const auto now = BrandClock::now();
    // Stale entries of every organisation are dropped on each store, bounding the map to
    // organisations seen within the last 300 seconds.
    std::erase_if(cache.entries, [&](const auto& item) {
      return now >= item.second.stored && now - item.second.stored >= kBrandFresh;
    });
    cache.entries[org_id] = BrandEntry{now, text};
  }
  co_return text;
}

void clear_cache() {
  BrandCache& cache = brand_cache();
  std::lock_guard guard(cache.lock);
  cache.entries.clear();
}

}  // namespace brevant_vops::ui::brand
