/*
 * Implements the request readers. media_type and json_bytes gate a JSON body on its content-type
 * and size, the BodyReader specialisations turn the bytes into a value or an object, and
 * empty_body, uuid and query_key check the other inputs. Each failure becomes an ApiError; nothing
 * throws.
 */
#include "web/extract.h"
#include "net/form.h"

namespace brevant_vops::web {

namespace {

bool starts_with_bom(std::string_view bytes) { return bytes.starts_with("\xEF\xBB\xBF"); }

// The media type: the first content-type value up to its first ';', trimmed; the empty text
// when there is none or it is not visible ASCII.
std::string_view media_type(const Head& head) {
  // Only the first content-type header counts. A control or non-ASCII byte yields an empty media
  // type, which json_bytes then refuses with 415.
  const std::string* value = head.header("content-type");
  if (!value) return {};
  for (unsigned char c : *value)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return {};
  std::string_view type = *value;
  // With no ';', find returns npos and substr keeps the whole value.
  type = type.substr(0, type.find(';'));
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!type.empty() && space(type.front())) type.remove_prefix(1);
  while (!type.empty() && space(type.back())) type.remove_suffix(1);
  return type;
}

}  // namespace

json::Read<json::Value> BodyReader<json::Value>::read(std::string_view bytes) {
  if (starts_with_bom(bytes)) return std::unexpected(json::ReadError{"a byte-order mark is not JSON"});
  // Lenient parsing accepts any JSON document; the JsonObject reader below narrows it to objects.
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
  // A read past json_body_limit fails and is reported as 413 with max_bytes 2097152.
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
  // With a limit of 0, any body byte makes the read fail; a read that still returns bytes is
  // refused as well.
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

Result<std::string> query_key(const Head& head) {
  auto pairs = net::form_decode(head.query().value_or(std::string_view()));
  // A second parameter, a repeated key or an absent query gives 400. For example, "key=a&key=b"
  // decodes to two pairs.
  if (pairs.size() != 1 || pairs[0].first != "key")
    return std::unexpected(ApiError::invalid("Supply exactly one key query parameter."));
  return std::move(pairs[0].second);
}

}  // namespace brevant_vops::web
