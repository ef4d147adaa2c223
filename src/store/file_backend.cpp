/*
 * Gives each vop a file area in one bucket of an HTTP object store. `create` checks and keeps a
 * base URL, a bearer token and a bucket. `address` and `object` turn these into percent-encoded
 * URLs, and every exchange goes through `bounded`, which adds the token and caps the reply body.
 * `put` and `list` ensure the bucket on each call, while `get` and `remove` do not. Store refusals
 * collapse into `file_error`, except a 404 that becomes missing and an oversized reply that
 * becomes a transport limit.
 */
#include "store/file_backend.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <boost/url/parse.hpp>

#include "model/validate.h"
#include "store/vop_store.h"

namespace brevant_vops::store {

namespace {

// Compares Boost's scheme id, so only http and https count; "ftp" or an unknown scheme gives
// false.
bool web_scheme(boost::urls::scheme scheme) {
  return scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https;
}

}  // namespace

Result<FileBackend> FileBackend::create(std::string_view base_url, std::string token,
                                        std::string bucket) {
  // `parse_uri` needs a scheme, so a bare "store.local" does not parse.
  auto parsed = boost::urls::parse_uri(base_url);
  // An http or https address without a host is no address at all, as a browser reads it.
  if (!parsed || (web_scheme(parsed->scheme_id()) &&
                  (!parsed->has_authority() || parsed->encoded_host().empty())))
    return std::unexpected(ApiError::invalid("Invalid brevant-store service URL."));
  if (!web_scheme(parsed->scheme_id()) || !parsed->encoded_user().empty() ||
      !parsed->encoded_password().empty() || parsed->has_query() || parsed->has_fragment() ||
      token.empty() || bucket.size() < 3 || bucket.size() > 32 || !model::valid_label(bucket))
    return std::unexpected(ApiError::invalid(
        "Configure a brevant-store HTTP URL, credential and 3–32 character bucket name."));

  http::ClientOptions options;
  options.timeout = file_request_timeout;
  options.connect_timeout = file_connect_timeout;
  auto client = http::Client::create(options);
  if (!client) return std::unexpected(ApiError::internal());
  // The parsed view points into `base_url`; building a `boost::urls::url` gives the backend its
  // own copy of the text.
  return FileBackend(boost::urls::url(*parsed), std::move(token), std::move(bucket),
                     std::move(*client));
}

}  // namespace brevant_vops::store

namespace brevant_vops::store {

namespace {

// Compared byte for byte, so "Inbox/x" or "./inbox/x" get the small bound.
constexpr std::string_view inbox_prefix = "inbox/";
// 2 × 1048576 bytes (2 MiB); the inbox bound below is 30 × 1048576 bytes.
constexpr std::uint64_t small_object_bound = 2097152;
constexpr std::uint64_t inbox_object_bound = 31457280;
// The replies of the create, write and delete exchanges are never used; this only keeps a
// misbehaving store from making us read without end.
constexpr std::uint64_t ignored_reply_bound = 65536;

// Any 2xx counts, for example a 204 answering a delete.
bool success(int status) { return status >= 200 && status <= 299; }

// RFC 3986 pchar stays as it is; every other byte is escaped. This escapes everything the
// WHATWG path percent-encode set escapes (space as %20, "?" as %3F, non-ASCII as UTF-8 bytes)
// and also the few bytes that set lets through raw but a URI does not allow ("[", "]", "^",
// "|"), which a store decodes to the same name.
void append_segment(std::string& out, std::string_view segment) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // Because "/" is escaped to "%2F", one segment can never split into two path levels.
  for (unsigned char c : segment) {
    const bool keep = std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                                              std::string_view::npos;
    // The `c < 0x80` test keeps high bytes escaped even where the locale calls them alphanumeric;
    // byte 0xC3 becomes "%C3".
    if (keep && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble, then low nibble, in uppercase hex: "?" (0x3F) becomes "%3F".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

// application/x-www-form-urlencoded, as a browser's URLSearchParams writes it.
void append_form(std::string& out, std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : value) {
    // Everything outside alphanumerics and "*-._" is escaped, so "a b/c&d" becomes "a+b%2Fc%26d".
    // An "&" or "=" in a prefix or token therefore cannot start a new query parameter.
    if (c < 0x80 && (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_')) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

// Any byte outside tab and 32..126 makes `get` fall back to "application/octet-stream".
bool printable_header(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

// "{org}/{vop}/": the trailing "/" lets `list` strip the prefix and leave a key with no leading
// slash.
std::string vop_prefix(const model::Uuid& org_id, const model::Uuid& vop_id) {
  return org_id.str() + "/" + vop_id.str() + "/";
}

// An absent or null member gives nullopt and leaves `ok` alone. A non-string member clears `ok`,
// which is never set back, so a caller can make several calls and check once.
std::optional<std::string> optional_text(const json::Value& object, const char* name, bool& ok) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// A stored object as the store lists it: key and a non-negative integer size required, the
// rest optional, unknown members ignored.
std::optional<FileInfo> read_info(const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto key = entry.find("key");
  auto size = entry.find("size");
  if (key == entry.end() || !key->is_string() || size == entry.end()) return std::nullopt;
  // An unsigned number, or a signed integer of 0 or more, is accepted; -1 or 1.5 is refused.
  if (!size->is_number_unsigned() && !(size->is_number_integer() && size->get<std::int64_t>() >= 0))
    return std::nullopt;
  bool ok = true;
  FileInfo info{key->get<std::string>(), size->get<std::uint64_t>(),
                optional_text(entry, "last_modified", ok), optional_text(entry, "etag", ok)};
  if (!ok) return std::nullopt;
  return info;
}

struct FilePage {
  std::vector<FileInfo> objects;
  bool is_truncated = false;
  std::optional<std::string> next_continuation_token;
};

// The page is all or nothing: one unreadable entry rejects it entirely.
std::optional<FilePage> read_page(std::string_view body) {
  auto parsed = json::parse_lenient(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& page = *parsed;
  auto objects = page.find("objects");
  auto truncated = page.find("is_truncated");
  if (objects == page.end() || !objects->is_array() || truncated == page.end() ||
      !truncated->is_boolean())
    return std::nullopt;
  FilePage out;
  out.is_truncated = truncated->get<bool>();
  bool ok = true;
  out.next_continuation_token = optional_text(page, "next_continuation_token", ok);
  if (!ok) return std::nullopt;
  for (const json::Value& entry : *objects) {
    auto info = read_info(entry);
    if (!info) return std::nullopt;
    out.objects.push_back(std::move(*info));
  }
  return out;
}

}  // namespace

// Every entry gets four members, so `list` measures entries of one shape.
json::Value FileInfo::to_json() const {
  return json::Value{{"etag", etag ? json::Value(*etag) : json::Value(nullptr)},
                     {"key", key},
                     {"last_modified", last_modified ? json::Value(*last_modified) : json::Value(nullptr)},
                     {"size", size}};
}

std::uint64_t object_bound(std::string_view key) {
  return key.starts_with(inbox_prefix) ? inbox_object_bound : small_object_bound;
}

Result<void> validate_key(std::string_view key) {
  BV_TRY_VOID(model::validate_path(key));
  // Example: "a%2Fb" is refused, because the store would decode it to "a/b".
  if (key.find('%') != std::string_view::npos)
    return std::unexpected(ApiError::invalid("Blob keys cannot contain percent escapes."));
  return ok();
}

ApiError file_error() {
  return ApiError(502, "FILE_STORE_FAILED",
                  "The file service refused the operation or returned an invalid response; "
                  "backend details are withheld.");
}

// Rechecks the host even though `create` already demanded one, and answers 500 rather than
// building a hostless URL.
Result<std::string> FileBackend::address(const std::vector<std::string>& segments) const {
  if (!base_url_.has_authority() || base_url_.encoded_host().empty())
    return std::unexpected(ApiError::internal());
  // The authority holds only host and port here, since `create` refused a user name or password.
  std::string out = std::string(base_url_.scheme()) + "://" + std::string(base_url_.encoded_authority());
  std::string_view path = base_url_.encoded_path();
  if (path.ends_with('/')) path.remove_suffix(1);
  out += path;
  for (const std::string& segment : segments) {
    out.push_back('/');
    append_segment(out, segment);
  }
  return out;
}

Result<std::string> FileBackend::object(const model::Uuid& org_id, const model::Uuid& vop_id,
                                        std::string_view key) const {
  BV_TRY_VOID(validate_key(key));
  std::vector<std::string> segments{"v1", "objects", bucket_, org_id.str(), vop_id.str()};
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = key.find('/', start);
    // Each "/"-separated piece becomes its own segment, so "a/b c.txt" ends in "/a/b%20c.txt". At
    // npos, `slash - start` wraps, but `substr` clamps to the rest of the key.
    segments.emplace_back(key.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return address(segments);
}

// Only transport failures are mapped here; callers judge the reply status.
boost::asio::awaitable<Result<http::Reply>> FileBackend::bounded(http::Request request,
                                                                 std::uint64_t limit) const {
  request.headers.emplace_back("authorization", "Bearer " + token_);
  request.max_body_bytes = static_cast<std::size_t>(limit);
  auto reply = co_await client_->send(std::move(request));
  if (!reply) {
    // A body over `limit` gives 413; any other failure, including a time-out, gives 502.
    if (reply.error().kind == http::FailureKind::too_large)
      co_return std::unexpected(transport_limit(limit));
    co_return std::unexpected(file_error());
  }
  co_return std::move(*reply);
}

boost::asio::awaitable<Result<void>> FileBackend::ensure_bucket() const {
  http::Request request;
  request.method = "POST";
  BV_CO_TRY(request.url, address({"v1", "buckets"}));
  request.headers.emplace_back("content-type", "application/json");
  request.body = json::write(json::Value{{"name", bucket_}});
  auto reply = co_await bounded(std::move(request), ignored_reply_bound);
  // 409 means the bucket already exists, so it counts as success.
  if (!reply || (!success(reply->status) && reply->status != 409))
    co_return std::unexpected(file_error());
  co_return ok();
}

boost::asio::awaitable<Result<void>> FileBackend::put(model::Uuid org_id, model::Uuid vop_id,
                                                      std::string key, std::string content_type,
                                                      std::string body) const {
  // Moves the body into a shared string and forwards to the overload below, avoiding a copy.
  auto shared = std::make_shared<const std::string>(std::move(body));
  co_return co_await put(org_id, vop_id, std::move(key), std::move(content_type),
                         std::move(shared));
}

boost::asio::awaitable<Result<void>> FileBackend::put(model::Uuid org_id, model::Uuid vop_id,
                                                      std::string key, std::string content_type,
                                                      std::shared_ptr<const std::string> body) const {
  BV_CO_TRY(std::string url, object(org_id, vop_id, key));
  const std::uint64_t bound = object_bound(key);
  // Checked before any network call: a 3 MiB body under "docs/" gets 413 with the 2 MiB bound, and
  // the store never sees it.
  if (body->size() > bound) co_return std::unexpected(transport_limit(bound));
  // Control bytes other than tab are refused so the value cannot break the header line; bytes of
  // 128 and above pass.
  for (unsigned char c : content_type)
    if ((c < 32 && c != '\t') || c == 127)
      co_return std::unexpected(ApiError::invalid("Invalid content type."));
  // One extra round trip on every write, because the bucket's existence is never cached.
  BV_CO_TRY_VOID(co_await ensure_bucket());
  http::Request request;
  request.method = "PUT";
  request.url = std::move(url);
  request.headers.emplace_back("content-type", std::move(content_type));
  request.shared_body = std::move(body);
  auto reply = co_await bounded(std::move(request), ignored_reply_bound);
  if (!reply || !success(reply->status)) co_return std::unexpected(file_error());
  co_return ok();
}

boost::asio::awaitable<Result<StoredObject>> FileBackend::get(model::Uuid org_id,
                                                              model::Uuid vop_id,
                                                              std::string key) const {
  BV_CO_TRY(std::string url, object(org_id, vop_id, key));
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  // The read limit depends on the key, so an inbox object may be up to 30 MiB here.
  BV_CO_TRY(http::Reply reply, co_await bounded(std::move(request), object_bound(key)));
  if (reply.status == 404) co_return std::unexpected(ApiError::missing());
  if (!success(reply.status)) co_return std::unexpected(file_error());
  const std::string* type = reply.header("content-type");
  StoredObject out;
  out.content_type = type && printable_header(*type) ? *type : "application/octet-stream";
  out.bytes = std::move(reply.body);
  co_return out;
}

boost::asio::awaitable<Result<void>> FileBackend::remove(model::Uuid org_id, model::Uuid vop_id,
                                                         std::string key) const {
  BV_CO_TRY(std::string url, object(org_id, vop_id, key));
  http::Request request;
  request.method = "DELETE";
  request.url = std::move(url);
  auto reply = co_await bounded(std::move(request), ignored_reply_bound);
  // A transport failure is tested first, so only a real reply can produce 404.
  if (!reply) co_return std::unexpected(file_error());
  if (reply->status == 404) co_return std::unexpected(ApiError::missing());
  if (!success(reply->status)) co_return std::unexpected(file_error());
  co_return ok();
}

boost::asio::awaitable<Result<void>> FileBackend::remove_if_present(model::Uuid org_id,
                                                                    model::Uuid vop_id,
                                                                    std::string key) const {
  auto removed = co_await remove(org_id, vop_id, std::move(key));
  // Any error with status 404, which `remove` gives for a missing object, counts as done; other
  // errors pass through unchanged.
  if (!removed && removed.error().status == 404) co_return ok();
  co_return removed;
}

boost::asio::awaitable<Result<std::vector<FileInfo>>> FileBackend::list(model::Uuid org_id,
                                                                        model::Uuid vop_id) const {
  BV_CO_TRY_VOID(co_await ensure_bucket());
  BV_CO_TRY(const std::string base, address({"v1", "objects", bucket_}));
  const std::string prefix = vop_prefix(org_id, vop_id);
  std::vector<FileInfo> result;
  std::set<std::string> keys;
  // Remembers each continuation token so a store that repeats one cannot keep this loop running
  // forever.
  std::set<std::string> tokens_seen;
  std::optional<std::string> token;
  // A running total of each accepted entry's JSON size, compared with `listing_bound` across all
  // pages.
  std::uint64_t written = 0;
  for (;;) {
    http::Request request;
    request.method = "GET";
    // Gives "base?prefix={org}%2F{vop}%2F&max_keys=1000", adding "&continuation_token=…" after the
    // first page.
    request.url = base + "?prefix=";
    append_form(request.url, prefix);
    request.url += "&max_keys=1000";
    if (token) {
      request.url += "&continuation_token=";
      append_form(request.url, *token);
    }
    // Each page on its own is also capped at `listing_bound`.
    BV_CO_TRY(http::Reply reply, co_await bounded(std::move(request), listing_bound));
    if (!success(reply.status)) co_return std::unexpected(file_error());
    auto page = read_page(reply.body);
    // A truncated page with no objects would make no progress, so it is refused.
    if (!page || (page->is_truncated && page->objects.empty()))
      co_return std::unexpected(file_error());
    for (FileInfo& info : page->objects) {
      if (!info.key.starts_with(prefix)) co_return std::unexpected(file_error());
      info.key.erase(0, prefix.size());
      // A key that fails `validate_key` after stripping, or one already seen on an earlier page,
      // fails the whole listing.
      if (!validate_key(info.key) || !keys.insert(info.key).second)
        co_return std::unexpected(file_error());
      written += json::write(info.to_json()).size();
      if (written > listing_bound) co_return std::unexpected(transport_limit(listing_bound));
      result.push_back(std::move(info));
    }
    if (!page->is_truncated) break;
    // Truncation with no token, an empty token or a repeated token cannot lead to a new page, so
    // it gives 502.
    if (!page->next_continuation_token || page->next_continuation_token->empty() ||
        !tokens_seen.insert(*page->next_continuation_token).second)
      co_return std::unexpected(file_error());
    token = std::move(page->next_continuation_token);
  }
  // `std::string` compares as unsigned bytes, so the order does not depend on any locale.
  std::sort(result.begin(), result.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.key < b.key; });
  co_return result;
}

}  // namespace brevant_vops::store
