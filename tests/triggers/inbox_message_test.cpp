// The parsed e-mail as the worker posts it: what the strict reader takes and refuses, and the
// form a vop's inbox handler receives.
#include <gtest/gtest.h>

#include "triggers/inbox/message.h"

namespace brevant_vops::testing::triggers {
namespace {
namespace BV_FILE_SCOPE {

namespace inbox = brevant_vops::triggers::inbox;

// The smallest body the reader accepts: the four required members, an empty subject and no
// attachments, with text, html and parse_error left out entirely.
constexpr std::string_view minimal =
    R"({"from":"a@b.c","to":"v@o.brevant.email","subject":"","attachments":[]})";
// A well-formed attachment with all four members; it serves both as an accepted case and as the
// attachment whose written form is checked below.
constexpr std::string_view attachment =
    R"({"size_bytes":10,"key":"inbox/x/y","content_type":"text/plain","filename":"a.txt"})";

// Wraps one attachment element in an otherwise valid message, so that a refusal in these cases can
// only come from that element.
std::string with_attachment(std::string_view element) {
  return R"({"from":"a","to":"b","subject":"s","attachments":[)" + std::string(element) + "]}";
}

// Trailing whitespace is allowed but no second token. Unknown, repeated or differently-cased
// members are refused, attachments must be an array and subject a string. The array form must have
// exactly seven elements. Sizes must be integer literals that fit a signed 64-bit value: 10.0 and
// 1e3 are refused, and so is 9223372036854775808, one past the largest. A size of -1 and an empty
// filename still read; reading does not judge them.
TEST(InboxMessage, ReadsGoodMessagesAndRefusesBadOnes) {
  struct Case {
    std::string body;
    bool reads;
  };
  const std::vector<Case> cases = {
      {std::string(minimal), true},
      {std::string(minimal) + "\n \t\r", true},
      {R"({"from":"a","to":"b","subject":"s","text":null,"html":null,"parse_error":null,"attachments":[]})", true},
      {R"(["a","b","s",null,null,[],null])", true},
      {with_attachment(attachment), true},
      {with_attachment(R"(["k","f","t",-1])"), true},
      {with_attachment(R"({"key":"k","filename":"","content_type":"t","size_bytes":0})"), true},
      // Refused: the record's shape.
      {std::string(minimal) + " {}", false},
      {std::string(minimal) + " x", false},
      {R"({"from":"a","to":"b","subject":"s","attachments":[],"cc":"c"})", false},
      {R"({"from":"a","to":"b","to":"b","subject":"s","attachments":[]})", false},
      {R"({"From":"a","to":"b","subject":"s","attachments":[]})", false},
      {R"({"from":"a","to":"b","subject":"s"})", false},
      {R"({"from":"a","to":"b","subject":"s","attachments":null})", false},
      {R"({"from":"a","to":"b","subject":null,"attachments":[]})", false},
      {R"({"from":"a","to":"b","subject":"s","text":5,"attachments":[]})", false},
      {R"(["a","b","s",null,null,[]])", false},
      {R"(["a","b","s",null,null,[],null,null])", false},
      {R"("a")", false},
      {"", false},
      // Refused: an attachment's fields.
      {with_attachment(R"({"key":"k","content_type":"t","size_bytes":1})"), false},
      {with_attachment(R"({"key":"k","filename":"f","content_type":"t","size_bytes":10.0})"), false},
      {with_attachment(R"({"key":"k","filename":"f","content_type":"t","size_bytes":1e3})"), false},
      {with_attachment(R"({"key":"k","filename":"f","content_type":"t","size_bytes":"10"})"), false},
      {with_attachment(R"({"key":"k","filename":"f","content_type":"t","size_bytes":null})"), false},
      {with_attachment(R"({"key":"k","filename":"f","content_type":"t","size_bytes":9223372036854775808})"), false},
      {with_attachment(R"(["k","f","t"])"), false},
      {with_attachment("null"), false},
  };
  // The bodies alone tell the cases apart, so each one is traced by its body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(inbox::read(c.body).has_value(), c.reads);
  }
}

// The members are in a different order and each side uses the other form for the attachment.
// Equality shows that the value read does not depend on the form. In the attachment array form the
// order is key, filename, content type, size.
TEST(InboxMessage, ObjectAndArrayFormsReadAlike) {
  auto object = inbox::read(
      R"({"attachments":[["k","f.txt","text/plain",3]],"subject":"hi","to":"v","from":"a","text":null})");
  auto array = inbox::read(R"(["a","v","hi",null,null,[{"filename":"f.txt","size_bytes":3,"content_type":"text/plain","key":"k"}],null])");
  ASSERT_TRUE(object);
  ASSERT_TRUE(array);
  EXPECT_EQ(*object, *array);
  EXPECT_EQ(object->attachments.at(0).size_bytes, 3);
}

// When written, members come out sorted, text and html appear as null when absent, and parse_error
// appears only once it is set.
TEST(InboxMessage, WritesSortedMembersWithNullBodiesAndNoParserNote) {
  auto read = inbox::read(minimal);
  ASSERT_TRUE(read);
  EXPECT_EQ(nlohmann::json(*read).dump(),
            R"({"attachments":[],"from":"a@b.c","html":null,"subject":"","text":null,"to":"v@o.brevant.email"})");

  auto full = inbox::read(with_attachment(attachment));
  ASSERT_TRUE(full);
  // The read value is changed after reading, so the second dump shows how set bodies and a parser
  // note are written.
  full->text = "body";
  full->parse_error = "broken";
  EXPECT_EQ(nlohmann::json(*full).dump(),
            R"({"attachments":[{"content_type":"text/plain","filename":"a.txt","key":"inbox/x/y","size_bytes":10}],)"
            R"("from":"a","html":null,"parse_error":"broken","subject":"s","text":"body","to":"b"})");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::triggers
