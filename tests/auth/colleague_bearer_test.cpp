// Recognising a colleague bearer from the headers, before any token is looked at.
#include <gtest/gtest.h>

#include "expect_error.h"
#include "auth/colleague_bearer.h"
#include "tokens.h"

namespace brevant_vops::auth {
namespace {
namespace BV_FILE_SCOPE {

using testing::bearer;

// Maps the three shapes of colleague_bearer's result: success with no token, success with a token,
// and failure.
enum class Answer { none, token, refused };

TEST(ColleagueBearerTest, HeaderSetsTable) {
  // substr(7) drops the first seven characters ("Bearer "), so the lower-case row changes only the
  // scheme's case.
  const std::string prefixed = bearer("t.o.k");
  const std::pair<std::string, std::string> comms = {"x-brevant-client", "comms"};
  const struct {
    std::string name;
    Headers headers;
    Answer answer;
    // Only the token rows set this; the others leave it empty.
    std::string token = "";
  } cases[] = {
      {"nothing", {}, Answer::none},
      {"a member bearer with member headers",
       {{"authorization", "Bearer abc"}, {"cookie", "a=b"}, {"x-session-token", "s"}}, Answer::none},
      {"lower-case scheme", {{"authorization", "bearer " + prefixed.substr(7)}, comms}, Answer::none},
      {"the prefix alone after the scheme", {{"authorization", "Bearer cmt"}, comms}, Answer::none},
      {"a colleague bearer", {{"authorization", prefixed}, comms}, Answer::token, "t.o.k"},
      {"header names in any case", {{"Authorization", prefixed}, {"X-Brevant-Client", "comms"}},
       Answer::token, "t.o.k"},
      {"empty token text", {{"authorization", bearer("")}, comms}, Answer::token, ""},
      {"a second authorization of any content",
       {{"authorization", "Bearer x"}, {"authorization", prefixed}, comms}, Answer::refused},
      {"any cookie", {{"authorization", prefixed}, comms, {"cookie", "theme=dark"}}, Answer::refused},
      {"a session header", {{"authorization", prefixed}, comms, {"x-session-token", "s"}},
       Answer::refused},
      {"no client", {{"authorization", prefixed}}, Answer::refused},
      {"two clients", {{"authorization", prefixed}, comms, comms}, Answer::refused},
      {"client in capitals", {{"authorization", prefixed}, {"x-brevant-client", "COMMS"}},
       Answer::refused},
      {"client with a space", {{"authorization", prefixed}, {"x-brevant-client", "comms "}},
       Answer::refused},
      {"a UTF-8 letter in the token", {{"authorization", bearer("t\xc3\xa9")}, comms}, Answer::none},
      {"a UTF-8 letter and a cookie", {{"authorization", bearer("t\xc3\xa9")}, comms, {"cookie", "a=b"}},
       Answer::refused},
  };
  for (const auto& c : cases) {
    // A recognised colleague bearer must be the only authorization, with exactly one client header
    // of exactly "comms" and no cookie or session header. A wrong-case scheme, a bare prefix or a
    // non-ASCII token is simply not recognised. Even so, a cookie next to a comms client and an
    // unrecognised token is refused, as is a second authorization whose first value is an ordinary
    // bearer.
    auto answer = colleague_bearer(Request{.headers = c.headers, .host = "h"});
    switch (c.answer) {
      case Answer::none:
        ASSERT_TRUE(answer) << c.name;
        EXPECT_FALSE(answer->has_value()) << c.name;
        break;
      case Answer::token:
        ASSERT_TRUE(answer && answer->has_value()) << c.name;
        EXPECT_EQ(**answer, c.token) << c.name;
        break;
      case Answer::refused:
        ASSERT_FALSE(answer) << c.name;
        // Every refused header set gets this one 401, with nothing that tells the cases apart.
        EXPECT_TRUE(testing::same_error(
            answer.error(),
            ApiError(401, "COLLEAGUE_TOKEN_INVALID",
                     "The comms colleague credential is invalid or expired. Retry through the "
                     "colleague connection.")))
            << c.name;
        break;
    }
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::auth
