// The attribution of a member's and of a colleague's change.
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "expect_error.h"

namespace brevant_vops::auth {
namespace {
namespace BV_FILE_SCOPE {

// A fixed id, so each case can compare the author id.
const auto member_id = *model::Uuid::parse("0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f");

// org_id is random on each call; attribution uses only the member id.
Member ada() {
  return Member{.member_id = member_id,
                .org_id = model::Uuid::v4(),
                .org_slug = "acme",
                .email = "ada@acme.example",
                .role = "owner"};
}

// There are two refusal texts. A missing header, or a value with a non-ASCII byte or a line break,
// asks for the header. A value that is empty, only spaces, over 128 bytes or holds a tab gets the
// length-and-content text. Header names match without case, the first of a repeated header wins,
// and surrounding spaces are kept.
TEST(AuthorTest, MemberNamesItsClient) {
  const std::string name_error = "Name your client with the X-Brevant-Client header.";
  const std::string client_error = "A nonempty author ID and client of 1–128 bytes are required.";
  const struct {
    std::string name;
    Headers headers;
    std::string client_or_error;
    bool ok;
  } cases[] = {
      {"a client", {{"x-brevant-client", "workspace"}}, "workspace", true},
      {"the first of two", {{"X-Brevant-Client", "cli"}, {"x-brevant-client", "\x01"}}, "cli", true},
      {"spaces kept", {{"x-brevant-client", "  cli  "}}, "  cli  ", true},
      {"128 bytes", {{"x-brevant-client", std::string(128, 'c')}}, std::string(128, 'c'), true},
      {"129 bytes", {{"x-brevant-client", std::string(129, 'c')}}, client_error, false},
      {"absent", {}, name_error, false},
      {"a non-ASCII letter", {{"x-brevant-client", "cl\xc3\xa9"}}, name_error, false},
      {"a line break", {{"x-brevant-client", "cl\ni"}}, name_error, false},
      {"only spaces", {{"x-brevant-client", "   "}}, client_error, false},
      {"empty", {{"x-brevant-client", ""}}, client_error, false},
      {"a tab inside", {{"x-brevant-client", "c\tli"}}, client_error, false},
  };
  for (const auto& c : cases) {
    auto author = ada().author(Request{.headers = c.headers, .host = "h"});
    if (c.ok) {
      ASSERT_TRUE(author) << c.name << ": " << author.error();
      EXPECT_EQ(author->kind, model::AuthorKind::member) << c.name;
      EXPECT_EQ(author->id, member_id) << c.name;
      EXPECT_EQ(author->client, c.client_or_error) << c.name;
      EXPECT_EQ(author->label, std::nullopt) << c.name;
    } else {
      ASSERT_FALSE(author) << c.name;
      // The refusal is compared whole: status, code and the exact invalid() message.
      EXPECT_TRUE(testing::same_error(author.error(), ApiError::invalid(c.client_or_error))) << c.name;
    }
  }
}

// A colleague's author always has client "comms" and the colleague's id. The label is copied from
// colleague_label, or absent if unset, and the result passes validate().
TEST(AuthorTest, ColleagueIsAlwaysComms) {
  Colleague colleague;
  colleague.colleague_id = member_id;
  auto unnamed = colleague.author();
  EXPECT_EQ(unnamed.kind, model::AuthorKind::colleague);
  EXPECT_EQ(unnamed.id, member_id);
  EXPECT_EQ(unnamed.client, "comms");
  EXPECT_EQ(unnamed.label, std::nullopt);
  colleague.colleague_label = "Ada bot";
  EXPECT_EQ(colleague.author().label, "Ada bot");
  EXPECT_TRUE(colleague.author().validate());
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::auth
