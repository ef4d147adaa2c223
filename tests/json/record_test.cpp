/*
 * Tests the record reader, which fills a struct from JSON using the member list that the struct's
 * static json_fields() returns. The body may be an object keyed by member name or an array whose
 * elements follow the list's order. Members are required, optional (null or absent keeps the
 * default) or trailing (may be left off the end of the array form). parse_whole takes one whole
 * text and refuses duplicates, while json::read on a Value from parse_lenient takes the last of
 * repeated names. Errors carry a path through member names and array indices.
 */
#include <gtest/gtest.h>

#include "json/record.h"

namespace brevant_vops::json {
namespace {
namespace BV_FILE_SCOPE {

// A nested record for Sample::items, which accepts it as an object or as a two-element array in
// field order, label then count.
struct Item {
  std::string label;
  std::int64_t count = 0;

  static constexpr auto json_fields() {
    return fields(required("label", &Item::label), required("count", &Item::count));
  }
  // Defaulted equality lets whole vectors of Item be compared in one EXPECT_EQ.
  bool operator==(const Item&) const = default;
};

// One member of every kind the reader knows, with both optional forms.
struct Sample {
  model::Uuid id;
  bool flag = false;
  std::vector<Item> items;
  std::optional<std::string> note;
  Value extra;
  // The non-zero default shows that a null or absent optional member leaves the initialiser's
  // value in place.
  std::int64_t level = 7;
  std::optional<std::string> tail;

  // In the array form the elements follow this order. An optional member still needs its element,
  // which may be null. Trailing members may be dropped from the end.
  static constexpr auto json_fields() {
    return fields(required("id", &Sample::id), required("flag", &Sample::flag),
                  required("items", &Sample::items), optional("note", &Sample::note),
                  optional("extra", &Sample::extra), trailing("level", &Sample::level),
                  trailing("tail", &Sample::tail));
  }
};

// Lowercase: Uuid::str gives this form even when the input was written in uppercase, as ObjectForm
// checks.
constexpr const char* id_text = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(RecordReaderTest, ObjectForm) {
  // Members appear out of declaration order, items mix the object and array forms, and the second
  // count is exactly INT64_MAX, the largest value accepted.
  auto read = parse_whole<Sample>(
      R"({"tail":"t","items":[{"label":"a","count":-3},["b",9223372036854775807]],"flag":true,)"
      R"("id":"67E55044-10B1-426F-9247-BB680E5FE0C8","extra":{"x":[1]},"level":null,"note":null})");
  ASSERT_TRUE(read) << read.error().what;
  EXPECT_EQ(read->id.str(), id_text);
  EXPECT_TRUE(read->flag);
  EXPECT_EQ(read->items, (std::vector<Item>{{"a", -3}, {"b", INT64_MAX}}));
  EXPECT_EQ(read->note, std::nullopt);
  EXPECT_EQ(read->extra, Value::parse(R"({"x":[1]})"));
  EXPECT_EQ(read->level, 7) << "null leaves an optional member at its default";
  EXPECT_EQ(read->tail, "t");
}

TEST(RecordReaderTest, PositionalForm) {
  struct Case {
    std::string body;
    bool accepted;
    std::optional<std::string> tail;
  };
  // The three required elements, id, flag and items, in field order.
  const std::string head = std::string("[\"") + id_text + "\",false,[]";
  // For example, `,"n",2,3` reads note "n", extra 2 and level 3, and drops tail. A seventh element
  // is refused, and so is a body that lacks items.
  const Case cases[] = {
      {head + ",null,null,1,\"t\"]", true, "t"},
      {head + ",\"n\",2,3]", true, std::nullopt},
      {head + ",null,null]", true, std::nullopt},
      {head + ",null]", false, {}},  // `extra` is optional but not trailing: its element is needed
      {head + "]", false, {}},
      {head + ",null,null,1,\"t\",0]", false, {}},
      {std::string("[\"") + id_text + "\",false]", false, {}},
      {"[]", false, {}},
  };
  for (const auto& c : cases) {
    auto read = parse_whole<Sample>(c.body);
    // ASSERT stops the loop at the first mismatch, so later cases go unchecked once one fails.
    ASSERT_EQ(read.has_value(), c.accepted) << c.body;
    if (read) {
      EXPECT_EQ(read->tail, c.tail) << c.body;
    }
  }
}

TEST(RecordReaderTest, RefusesWrongShapes) {
  const std::string ok_items = R"("items":[])";
  const std::string ok_id = std::string(R"("id":")") + id_text + "\"";
  // Each case must be refused: non-object tops, empty text, a missing or unknown member,
  // duplicates, wrong types, count as 1.0 or 1e2, one past INT64_MAX, a three-element item, and
  // text after the value.
  const std::string cases[] = {
      "null",
      "true",
      "1",
      R"("text")",
      "",
      "{" + ok_id + "," + ok_items + "}",                                  // flag missing
      "{" + ok_id + R"(,"flag":true,)" + ok_items + R"(,"other":1})",     // unknown member
      "{" + ok_id + R"(,"Flag":true,"flag":true,)" + ok_items + "}",      // case matters
      "{" + ok_id + R"(,"flag":true,"flag":false,)" + ok_items + "}",     // named twice
      "{" + ok_id + R"(,"flag":null,"flag":true,)" + ok_items + "}",      // twice, first null
      "{" + ok_id + R"(,"flag":"true",)" + ok_items + "}",
      "{" + ok_id + R"(,"flag":1,)" + ok_items + "}",
      "{" + ok_id + R"(,"flag":null,)" + ok_items + "}",                  // required: null refused
      "{" + ok_id + R"(,"flag":true,"items":null})",
      "{" + ok_id + R"(,"flag":true,"items":{}})",
      "{" + ok_id + R"(,"flag":true,"items":"[]"})",
      "{" + ok_id + R"(,"flag":true,"items":[{"label":"a"}]})",
      "{" + ok_id + R"(,"flag":true,"items":[{"label":"a","count":1.0}]})",
      "{" + ok_id + R"(,"flag":true,"items":[{"label":"a","count":1e2}]})",
      "{" + ok_id + R"(,"flag":true,"items":[{"label":"a","count":9223372036854775808}]})",
      "{" + ok_id + R"(,"flag":true,"items":[{"label":"a","count":1,"x":0}]})",
      "{" + ok_id + R"(,"flag":true,"items":[["a",1,2]]})",
      "{" + ok_id + R"(,"flag":true,"items":[],"note":5})",
      "{" + ok_id + R"(,"flag":true,"items":[],"level":"1"})",
      R"({"id":"not-a-uuid","flag":true,"items":[]})",
      R"({"id":42,"flag":true,"items":[]})",
      "{" + ok_id + R"(,"flag":true,"items":[]} {})",
      "{" + ok_id + R"(,"flag":true,"items":[]}x)",
  };
  for (const auto& body : cases) EXPECT_FALSE(parse_whole<Sample>(body)) << body;
}

TEST(RecordReaderTest, WholeBodyMayEndInJsonWhitespaceOnly) {
  const std::string body = std::string(R"({"id":")") + id_text + R"(","flag":false,"items":[]})";
  // Only space, tab, CR and LF count as JSON whitespace around the value.
  EXPECT_TRUE(parse_whole<Sample>("\n " + body + " \t\r\n"));
  EXPECT_FALSE(parse_whole<Sample>(body + "\f"));
  // The UTF-8 bytes of a no-break space are not JSON whitespace, so they are refused as trailing
  // text.
  EXPECT_FALSE(parse_whole<Sample>(body + "\xC2\xA0"));
}

// parse_whole refuses a repeated name, but here parse_lenient keeps the last "flag", so read sees
// true.
TEST(RecordReaderTest, FromValueReadsTheLastOfRepeatedNames) {
  auto value = parse_lenient(std::string(R"({"id":")") + id_text +
                             R"(","flag":false,"flag":true,"items":[]})");
  ASSERT_TRUE(value);
  auto read = json::read<Sample>(std::move(*value));
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->flag);
}

TEST(RecordReaderTest, ErrorNamesTheMember) {
  auto read = parse_whole<Sample>(std::string(R"({"id":")") + id_text +
                                  R"(","flag":true,"items":[{"label":"a","count":1},{"label":2,"count":1}]})");
  ASSERT_FALSE(read);
  // Each path step is joined by ": ", and an array index is written in brackets, so this is the
  // second item's label.
  EXPECT_EQ(read.error().what, "items: [1]: label: expected a string");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::json
