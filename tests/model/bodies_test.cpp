/*
 * Checks that each request-body record reads through json::parse_whole either from a JSON object
 * keyed by member name or from a positional array in member order, and refuses everything else.
 * Accepted cases compare the whole record or the members that matter. Refused cases go through
 * expect_refused, which only asserts failure and prints the body. The object form is strict:
 * unknown, repeated or wrongly typed members, missing required members and trailing text all fail.
 * from_value instead takes an already parsed Value, so a member that parse_lenient read twice
 * keeps its last value.
 */
#include <gtest/gtest.h>

#include "model/bodies.h"

namespace brevant_vops::model {
namespace {
namespace BV_FILE_SCOPE {

// Canonical text of the id that the accepted UUID spellings must all come back as.
constexpr const char* base = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Every body reader is the same template; one table per record keeps the cases readable.
template <class T>
void expect_refused(std::initializer_list<std::string> bodies) {
  // EXPECT rather than ASSERT, so every body in the list is tried, and the streamed body names the
  // one that was wrongly accepted.
  for (const auto& body : bodies) EXPECT_FALSE(json::parse_whole<T>(body)) << body;
}

TEST(BodiesTest, CreateVop) {
  // An explicit null audience reads the same as no audience, and empty file content is accepted.
  auto object = json::parse_whole<CreateVop>(
      R"({"name":"hello","main_file":"index.ts","files":[{"path":"index.ts","content":""}],"audience":null})");
  ASSERT_TRUE(object) << object.error().what;
  EXPECT_EQ(*object, (CreateVop{"hello", "index.ts", {{"index.ts", ""}}, std::nullopt}));

  // audience may be left out entirely, and an empty files array is not refused by the reader.
  auto empty_files = json::parse_whole<CreateVop>(R"({"name":"a","main_file":"m.ts","files":[]})");
  ASSERT_TRUE(empty_files);
  EXPECT_EQ(empty_files->audience, std::nullopt);

  // Positional form is name, main_file, files, with each FileInput itself a two-element array of
  // path and content; the trailing audience may be left off.
  auto positional = json::parse_whole<CreateVop>(R"(["a","m.ts",[["m.ts","x"]]])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, (CreateVop{"a", "m.ts", {{"m.ts", "x"}}, std::nullopt}));

  // A fourth positional element fills audience.
  auto with_audience = json::parse_whole<CreateVop>(R"(["a","m.ts",[],"members"])");
  ASSERT_TRUE(with_audience);
  EXPECT_EQ(with_audience->audience, "members");

  // files must be an array, not null, an object or a string; a FileInput takes no extra member
  // such as mode; audience must be a string or null; main_file is required; the positional form
  // needs three or four elements, and each FileInput array needs both of its elements.
  expect_refused<CreateVop>({
      R"({"name":"a","main_file":"m.ts","files":null})",
      R"({"name":"a","main_file":"m.ts","files":{}})",
      R"({"name":"a","main_file":"m.ts","files":"m.ts"})",
      R"({"name":"a","main_file":"m.ts","files":[{"path":"m.ts","content":"","mode":1}]})",
      R"({"name":"a","main_file":"m.ts","files":[],"audience":7})",
      R"({"name":"a","files":[]})",
      R"(["a","m.ts"])",
      R"(["a","m.ts",[],null,1])",
      R"(["a","m.ts",[["m.ts"]]])",
  });
}

TEST(BodiesTest, SaveFiles) {
  const std::string id = base;
  struct Case {
    std::string body;
    std::optional<std::string> main_file;
  };
  // main_file is optional in the object form, but the positional form must still hold its slot
  // with null or a string.
  const Case accepted[] = {
      {R"({"base_version_id":")" + id + R"(","files":[]})", std::nullopt},
      {R"({"base_version_id":")" + id + R"(","main_file":null,"files":[]})", std::nullopt},
      {R"({"base_version_id":")" + id + R"(","main_file":"b.ts","files":[]})", "b.ts"},
      {R"([")" + id + R"(",null,[]])", std::nullopt},
      {R"([")" + id + R"(","b.ts",[{"path":"b.ts","content":"x"}]])", "b.ts"},
  };
  for (const auto& c : accepted) {
    auto read = json::parse_whole<SaveFiles>(c.body);
    ASSERT_TRUE(read) << c.body;
    // Compared through str(), so the id must round-trip to its canonical text.
    EXPECT_EQ(read->base_version_id.str(), id) << c.body;
    EXPECT_EQ(read->main_file, c.main_file) << c.body;
  }
  // The remaining two refusals are a repeated files member and a missing base_version_id.
  expect_refused<SaveFiles>({
      R"([")" + id + R"(",[]])",  // main_file may be null, but its element must be there
      R"({"base_version_id":")" + id + R"(","main_file":"a","files":[],"files":[]})",
      R"({"main_file":"a","files":[]})",
  });
}

TEST(BodiesTest, BaseVersionIdForms) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Every spelling Uuid::parse allows is accepted inside JSON, but the value must be a JSON
  // string, so a number and null fail, as do a short id and a leading space inside the string.
  const Case cases[] = {
      {R"("67e55044-10b1-426f-9247-bb680e5fe0c8")", true},
      {R"("67E55044-10B1-426F-9247-BB680E5FE0C8")", true},
      {R"("67e5504410b1426f9247bb680e5fe0c8")", true},
      {R"("{67e55044-10b1-426f-9247-bb680e5fe0c8}")", true},
      {R"("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8")", true},
      {R"("00000000-0000-0000-0000-000000000000")", true},
      {R"("67e55044-10b1-426f-9247-bb680e5fe0c")", false},
      {R"(" 67e55044-10b1-426f-9247-bb680e5fe0c8")", false},
      {"42", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    auto read = json::parse_whole<RestoreVersion>(R"({"base_version_id":)" + c.text + "}");
    ASSERT_EQ(read.has_value(), c.accepted) << c.text;
    // The one accepted text that spells another id is skipped; every other accepted spelling must
    // come back as base.
    if (read && c.text != R"("00000000-0000-0000-0000-000000000000")") {
      EXPECT_EQ(read->base_version_id.str(), base) << c.text;
    }
  }
}

TEST(BodiesTest, SingleMemberBodies) {
  auto token = json::parse_whole<MintToken>(R"({"name":"ci"})");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->name, "ci");
  // Whitespace around the document, including CRLF, is allowed, while spaces inside a string value
  // are kept as written.
  auto disable = json::parse_whole<DisableVop>("  {\"reason\":\" spaces stay \"}\r\n");
  ASSERT_TRUE(disable);
  EXPECT_EQ(disable->reason, " spaces stay ") << "the reader trims nothing";
  auto secret = json::parse_whole<SetSecret>(R"({"value":""})");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->value, "");
  auto nul = json::parse_whole<SetSecret>(R"({"value":"a\u0000b"})");
  ASSERT_TRUE(nul) << "a NUL is a valid JSON string; the secret store refuses it later";
  EXPECT_EQ(nul->value, std::string("a\0b", 3));

  // Member names are case-sensitive; an unknown member, null for a required string, an empty body,
  // a bare null and an empty array all fail.
  expect_refused<MintToken>({R"({"Name":"ci"})", R"({"name":"ci","audience":"members"})",
                             R"({"name":null})", "", "null", "[]"});
  // A repeated member, an extra member, a second document and a trailing comma all fail, since
  // parse_whole takes exactly one value.
  expect_refused<DisableVop>({R"({"reason":"r","reason":"s"})", R"({"reason":"r","by":"me"})",
                              R"({"reason":"r"} {"reason":"s"})", R"({"reason":"r"},)"});
  expect_refused<SetSecret>({R"({"value":null})", R"({"value":1})", "{}",
                             R"({"value":"a","value":"b"})", R"({"value":"a","name":"X"})",
                             R"({"value":"a"}.)"});
}

TEST(BodiesTest, ChangeTriggerEnabledIsOnlyALiteral) {
  // Member order in the object does not matter; the expected record is built in the order
  // file_path, kind, enabled.
  auto read = json::parse_whole<ChangeTrigger>(
      R"({"enabled":false,"kind":"request","file_path":"index.ts"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (ChangeTrigger{"index.ts", "request", false}));
  // enabled must be a JSON boolean: a string, a number, null or a missing member are all refused.
  expect_refused<ChangeTrigger>({
      R"({"file_path":"a","kind":"request","enabled":"true"})",
      R"({"file_path":"a","kind":"request","enabled":1})",
      R"({"file_path":"a","kind":"request","enabled":null})",
      R"({"file_path":"a","kind":"request"})",
  });
}

TEST(BodiesTest, RemixInput) {
  // One quoted id text is reused for all three id members.
  const std::string id = std::string("\"") + base + "\"";
  auto object = json::parse_whole<RemixInput>(R"({"source_org_id":)" + id + R"(,"source_vop_id":)" +
                                              id + R"(,"source_version_id":)" + id +
                                              R"(,"name":"copy"})");
  ASSERT_TRUE(object);
  // include_rows is false when the member is absent.
  EXPECT_FALSE(object->include_rows);
  auto positional = json::parse_whole<RemixInput>("[" + id + "," + id + "," + id + R"(,"copy",true])");
  ASSERT_TRUE(positional);
  EXPECT_TRUE(positional->include_rows);
  auto short_form = json::parse_whole<RemixInput>("[" + id + "," + id + "," + id + R"(,"copy"])");
  ASSERT_TRUE(short_form);
  EXPECT_FALSE(short_form->include_rows);
  // include_rows must be a boolean, three ids without a name are too few, and rows is not a member
  // name.
  expect_refused<RemixInput>({
      "[" + id + "," + id + "," + id + R"(,"copy","true"])",
      "[" + id + "," + id + "," + id + "]",
      R"({"source_org_id":)" + id + R"(,"source_vop_id":)" + id + R"(,"source_version_id":)" + id +
          R"(,"name":"copy","rows":true})",
  });
}

TEST(BodiesTest, FromValueKeepsTheLastRepeatedMember) {
  // The first base_version_id differs from base and the second equals it, so the result shows
  // which one is kept.
  auto value = json::parse_lenient(std::string(R"({"base_version_id":"00000000-0000-0000-0000-000000000000",)") +
                                   R"("base_version_id":")" + base + R"("})");
  ASSERT_TRUE(value);
  auto read = RestoreVersion::from_value(std::move(*value));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->base_version_id.str(), base);

  // from_value refuses a Value that is neither an object nor an array, such as null or a string.
  EXPECT_FALSE(CreateVop::from_value(nullptr));
  EXPECT_FALSE(SaveFiles::from_value("text"));
  // A Value built in code follows the same positional rules: id, a null main_file, then a files
  // array of path/content arrays.
  auto save = SaveFiles::from_value(
      json::Value::array({base, nullptr, json::Value::array({json::Value::array({"a", "b"})})}));
  ASSERT_TRUE(save);
  EXPECT_EQ(save->files, (std::vector<FileInput>{{"a", "b"}}));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::model
