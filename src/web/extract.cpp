#include "web/extract.h"
#include "model/hex.h"

namespace brevant_vops::web {

namespace {

bool starts_with_bom(std::string_view bytes) { return bytes.starts_with("\xEF\xBB\xBF"); }

// The media type: the first content-type value up to its first ';', trimmed; the empty text
// when there is none or it is not visible ASCII.
std::string_view media_type(const Head& head) {
  const std::string* value = head.header("content-type");
  if (!value) return {};
  for (unsigned char c : *value)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return {};
  std::string_view type = *value;
  type = type.substr(0, type.find(';'));
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!type.empty() && space(type.front())) type.remove_prefix(1);
  while (!type.empty() && space(type.back())) type.remove_suffix(1);
  return type;
}

// '+' becomes a space; "%XX" its byte; a '%' without two hex digits stays as it is.
std::string percent_decode_form(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && model::hex_digit(text[i + 1]) >= 0 &&
               model::hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(model::hex_digit(text[i + 1]) * 16 + model::hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Invalid UTF-8 becomes U+FFFD, one per maximal invalid subpart, as the WHATWG decoder does.
std::string utf8_lossy(std::string_view bytes) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    std::size_t good = 1;
    while (good < len && i + good < bytes.size()) {
      unsigned char next = byte(i + good);
      unsigned char min = good == 1 ? lo : 0x80;
      unsigned char max = good == 1 ? hi : 0xBF;
      if (next < min || next > max) break;
      ++good;
    }
    if (good == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += replacement;
    }
    i += good;
  }
  return out;
}

}  // namespace

json::Read<json::Value> BodyReader<json::Value>::read(std::string_view bytes) {
  if (starts_with_bom(bytes)) return std::unexpected(json::ReadError{"a byte-order mark is not JSON"});
  return json::parse_lenient(bytes);
}

json::Read<JsonObject> BodyReader<JsonObject>::read(std::string_view bytes) {
  auto value = BodyReader<json::Value>::read(bytes);
  if (!value) return std::unexpected(std::move(value).error());
  if (!value->is_object()) return std::unexpected(json::ReadError{"expected an object"});
  return JsonObject{std::move(*value)};
}

namespace detail {

ApiError json_mismatch() { return ApiError::invalid("The JSON request does not match this operation."); }

boost::asio::awaitable<Result<std::string>> json_bytes(Request request) {
  if (media_type(request.head) != "application/json")
    co_return std::unexpected(
        ApiError(415, "JSON_REQUIRED", "Send this request as application/json."));
  request.head = Head{};
  auto bytes = co_await request.read_body(json_body_limit);
  if (!bytes)
    co_return std::unexpected(
        ApiError(413, "REQUEST_BODY_LIMIT",
                 "The request body could not be read within the 2 MiB transport limit.")
            .details({{"max_bytes", json_body_limit}}));
  co_return std::move(*bytes);
}

}  // namespace detail

boost::asio::awaitable<Result<void>> empty_body(Request request) {
  request.head = Head{};
  auto bytes = co_await request.read_body(0);
  if (!bytes || !bytes->empty())
    co_return std::unexpected(ApiError::invalid("This operation does not accept a request body."));
  co_return ok();
}

Result<model::Uuid> uuid(std::string_view segment) {
  auto id = model::Uuid::parse(segment);
  if (!id) return std::unexpected(ApiError::invalid("Record and organisation IDs must be UUIDs."));
  return *id;
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(utf8_lossy(percent_decode_form(name)), utf8_lossy(percent_decode_form(value)));
  }
  return pairs;
}

Result<std::string> query_key(const Head& head) {
  auto pairs = form_decode(head.query().value_or(std::string_view()));
  if (pairs.size() != 1 || pairs[0].first != "key")
    return std::unexpected(ApiError::invalid("Supply exactly one key query parameter."));
  return std::move(pairs[0].second);
}

}  // namespace brevant_vops::web
