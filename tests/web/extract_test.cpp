// The shared extractors: media type before reading, the 2 MiB limit counted on the bytes that
// arrive, the record's whole-body reader, empty bodies, UUID segments and the key parameter.
#include <gtest/gtest.h>

#include "json/strict.h"
#include "live_server.h"
#include "run.h"
#include "web/extract.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

using testing::run;

// A record with the whole-body reader that request records declare: exactly {"name": text}.
struct Probe {
  std::string name;
  // Parses strictly, then accepts only an object with exactly one member, name, holding a string.
  static json::Read<Probe> parse_whole(std::string_view bytes) {
    auto value = json::parse_strict(bytes);
    if (!value) return std::unexpected(value.error());
    if (!value->is_object() || value->size() != 1 || !value->contains("name") || !(*value)["name"].is_string())
      return std::unexpected(json::ReadError{"not a probe"});
    return Probe{(*value)["name"].get<std::string>()};
  }
};

// nullopt sends no content-type header at all; an empty string sends an empty one.
Request json_request(std::string body, std::optional<std::string> content_type = "application/json") {
  Head head;
  head.method = "POST";
  head.target = "/";
  if (content_type) head.headers.emplace_back("content-type", *content_type);
  return Request::with_body(std::move(head), std::move(body));
}

// Renders the result of body<T> as "ok" or as status, code and message, to compare with the
// constants below.
template <class T>
std::string outcome(Request request) {
  auto result = run(body<T>(std::move(request)));
  if (result) return "ok";
  return std::to_string(result.error().status) + " " + result.error().body.code + " " + result.error().body.message;
}

const std::string mismatch = "400 INVALID_REQUEST The JSON request does not match this operation.";
const std::string unsupported = "415 JSON_REQUIRED Send this request as application/json.";
const std::string too_large = "413 REQUEST_BODY_LIMIT The request body could not be read within the 2 MiB transport limit.";

// A lower-case type, with parameters after ';' or surrounding spaces and tabs, is accepted; upper
// case, other JSON types, a stray non-ASCII byte, an empty value or no header gets 415.
TEST(BodyTest, MediaType) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"application/json", "ok"},
      {"application/json; charset=utf-8", "ok"},
      {"  application/json  ", "ok"},
      {"\tapplication/json;", "ok"},
      {"Application/JSON", unsupported},
      {"text/json", unsupported},
      {"application/vnd.api+json", unsupported},
      {"application/json\x80", unsupported},
      {"", unsupported},
      {std::nullopt, unsupported},
  };
  for (const auto& [type, expected] : cases)
    EXPECT_EQ(outcome<Probe>(json_request(R"({"name":"a"})", type)), expected) << type.value_or("(none)");
}

TEST(BodyTest, Shapes) {
  // Trailing whitespace is fine; an empty body, two values, trailing bytes, an extra or repeated
  // member, an empty object or invalid UTF-8 all fail the reader.
  const std::vector<std::pair<std::string, std::string>> probe = {
      {R"({"name":"a"})", "ok"},
      {"{\"name\":\"a\"} \r\n\t ", "ok"},
      {"", mismatch},
      {R"({"name":"a"} {"name":"b"})", mismatch},
      {R"({"name":"a"}x)", mismatch},
      {R"({"name":"a","extra":1})", mismatch},
      {R"({"name":"a","name":"b"})", mismatch},
      {R"({})", mismatch},
      {"{\"name\":\"\xff\"}", mismatch},
  };
  for (const auto& [bytes, expected] : probe) EXPECT_EQ(outcome<Probe>(json_request(bytes)), expected) << bytes;

  // json::Value takes any top-level value, but not an empty body or a leading byte order mark.
  EXPECT_EQ(outcome<json::Value>(json_request("7")), "ok");
  EXPECT_EQ(outcome<json::Value>(json_request(R"("text")")), "ok");
  EXPECT_EQ(outcome<json::Value>(json_request("")), mismatch);
  EXPECT_EQ(outcome<json::Value>(json_request("\xEF\xBB\xBF{}")), mismatch);
  EXPECT_EQ(outcome<JsonObject>(json_request("[1]")), mismatch);
  EXPECT_EQ(outcome<JsonObject>(json_request(R"("x")")), mismatch);
  EXPECT_EQ(outcome<JsonObject>(json_request("")), mismatch);
  // JsonObject keeps the last of repeated keys: {"a":1,"a":2} reads as {"a":2}, where Probe's own
  // reader refuses the repeat.
  auto object = run(body<JsonObject>(json_request(R"({"a":1,"a":2})")));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->value, (json::Value{{"a", 2}}));
}

TEST(BodyTest, LimitIsTwoMebibytesOfReceivedBytes) {
  // json_body_limit minus two characters plus two quotes is exactly 2097152 bytes and accepted;
  // one trailing space makes 2097153, refused with max_bytes in the details.
  std::string exact = "\"" + std::string(json_body_limit - 2, 'a') + "\"";
  ASSERT_EQ(exact.size(), 2097152u);
  EXPECT_EQ(outcome<json::Value>(json_request(exact)), "ok");
  auto refused = run(body<json::Value>(json_request(exact + " ")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().debug(),
            ApiError(413, "REQUEST_BODY_LIMIT",
                     "The request body could not be read within the 2 MiB transport limit.")
                .details({{"max_bytes", 2097152}})
                .debug());
  // The media type is judged first, whatever the size.
  EXPECT_EQ(outcome<json::Value>(json_request(exact + " ", "text/plain")), unsupported);
}

// empty_body accepts zero bytes whatever the content type; even a single space counts as a body.
TEST(EmptyBodyTest, OnlyNoBytesAtAll) {
  auto outcome_of = [](std::string bytes, std::optional<std::string> type) {
    auto result = run(empty_body(json_request(std::move(bytes), std::move(type))));
    return result ? std::string("ok") : result.error().body.message;
  };
  EXPECT_EQ(outcome_of("", std::nullopt), "ok");
  EXPECT_EQ(outcome_of("", "text/plain"), "ok");
  EXPECT_EQ(outcome_of(" ", "application/json"), "This operation does not accept a request body.");
  EXPECT_EQ(outcome_of("{}", std::nullopt), "This operation does not accept a request body.");
}

// Hyphenated, bare 32 digits, braced, urn:uuid: and upper case all give the hyphenated lower-case
// form; the nil id is accepted.
TEST(UuidTest, FourTextForms) {
  const std::string hyphenated = "6f1c7a52-0c55-4b4e-9d4e-3a8b6c1d2e3f";
  const std::vector<std::string> accepted = {
      hyphenated,
      "6f1c7a520c554b4e9d4e3a8b6c1d2e3f",
      "{6f1c7a52-0c55-4b4e-9d4e-3a8b6c1d2e3f}",
      "urn:uuid:6f1c7a52-0c55-4b4e-9d4e-3a8b6c1d2e3f",
      "6F1C7A52-0C55-4B4E-9D4E-3A8B6C1D2E3F",
  };
  for (const auto& text : accepted) {
    auto id = uuid(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->str(), hyphenated);
  }
  EXPECT_TRUE(uuid("00000000-0000-0000-0000-000000000000"));
  // Refused: trailing newline, empty, leading space, 31 digits, a misplaced hyphen, and urn:uuid:
  // followed by bare digits.
  const std::vector<std::string> refused = {
      hyphenated + "\n", "", " " + hyphenated, std::string(31, 'a'), "6f1c7a520-c55-4b4e-9d4e-3a8b6c1d2e3f",
      "urn:uuid:" + std::string(32, 'a'),
  };
  for (const auto& text : refused) {
    auto id = uuid(text);
    ASSERT_FALSE(id) << text;
    EXPECT_EQ(id.error().debug(), ApiError::invalid("Record and organisation IDs must be UUIDs.").debug());
  }
}

// %XX and + are decoded, a bare key or key= is empty, empty pairs are skipped, only the first =
// splits, names are decoded before matching, a lone invalid byte becomes the replacement character
// and malformed escapes stay literal. Exactly one parameter, named key, must remain.
TEST(QueryKeyTest, FormDecoding) {
  auto key_of = [](std::string target) {
    Head head;
    head.target = std::move(target);
    auto key = query_key(head);
    return key ? "=" + *key : key.error().body.message;
  };
  const std::string refused = "Supply exactly one key query parameter.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/f?key=a%2Fb", "=a/b"},
      {"/f?key=+", "= "},
      {"/f?key", "="},
      {"/f?key=", "="},
      {"/f?key=x&", "=x"},
      {"/f?&&key=x", "=x"},
      {"/f?key=a=b", "=a=b"},
      {"/f?k%65y=%E2%82%AC", "=\xE2\x82\xAC"},
      {"/f?key=%ff", "=\xEF\xBF\xBD"},
      {"/f?key=%zz%4", "=%zz%4"},
      {"/f?key=a&key=b", refused},
      {"/f?key=a&other=b", refused},
      {"/f?Key=a", refused},
      {"/f?", refused},
      {"/f", refused},
  };
  for (const auto& [target, expected] : cases) EXPECT_EQ(key_of(target), expected) << target;
}

// Over a real connection: the refusal comes before any body byte is sent, and the limit holds
// for chunked bodies too.
TEST(BodyOverSocketTest, RefusesBeforeReadingAndCountsChunkedBytes) {
  // The handler reads the body as json::Value and echoes it, or answers the read's error.
  testing::LiveServer server([](Request request) -> boost::asio::awaitable<Response> {
    auto read = co_await body<json::Value>(std::move(request));
    if (!read) co_return web::error_response(std::move(read.error()));
    co_return Response::json(200, json::write(*read));
  });

  // Only the header is sent: an answer proves the body was never awaited.
  testing::Connection early(server.port());
  // Only the head is sent, announcing 100 bytes; the 415 reply also closes the connection, as that
  // body was never read.
  early.send("POST / HTTP/1.1\r\nhost: x\r\ncontent-type: text/plain\r\ncontent-length: 100\r\n\r\n");
  auto refused = early.read();
  EXPECT_EQ(refused.status, 415);
  EXPECT_EQ(*refused.header("connection"), "close");

  // Three 1 MiB chunks, each with its size line in hex: two reach exactly 2097152 bytes, and the
  // third goes over the limit.
  std::string chunk(1 << 20, ' ');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  std::string chunked = "POST / HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) chunked += size_line + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  auto large = testing::exchange(server.port(), chunked);
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(json::parse_strict(large.body).value()["error"]["details"], (json::Value{{"max_bytes", 2097152}}));

  // A body split over two chunks, "[1," and "2]", is joined and echoed as [1,2].
  auto small = testing::exchange(
      server.port(),
      "POST / HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n"
      "3\r\n[1,\r\n2\r\n2]\r\n0\r\n\r\n");
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "[1,2]");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
