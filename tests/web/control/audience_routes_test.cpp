// The audience routes through the real router on a loopback server: reading with its events,
// the change order (invitee grammar, list rule, colleague rules, revision check, no-op, public
// confirmation), the history event, and refusals outside the organisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>

#include "web/control/control_fixture.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
using testing::control_host;
using testing::ControlTest;
using testing::parsed;
using testing::Reply;

class AudienceRoutesTest : public ControlTest {
 protected:
  std::string path(const model::Uuid& vop_id, const testing::TestOrg& org = acme()) {
    return "/v1/orgs/" + org.id.str() + "/vops/" + vop_id.str() + "/audience";
  }
  Reply put(const std::string& target, const json& body, testing::Headers headers = {}) {
    if (headers.empty()) headers = member_headers();
    headers.emplace_back("content-type", "application/json");
    return send("PUT", target, control_host, headers, body.dump());
  }
  static json change(std::string mode, json invited, std::int64_t base) {
    return {{"audience", std::move(mode)}, {"invited", std::move(invited)}, {"base_revision", base}};
  }
};

// A new vop starts at revision 0 with one event. Each accepted change adds one revision and one
// event, and refusals and no-ops add neither, so the four events at the end are the creation plus
// three real changes.
TEST_F(AudienceRoutesTest, ChangesAreCheckedAgainstTheRevisionAndRecorded) {
  const auto vop = create_vop(acme()).vop;
  const auto target = path(vop.id);

  auto shown = parsed(send("GET", target, control_host, member_headers()));
  EXPECT_EQ(shown["policy"].dump(), R"({"audience":"members","invited":[],"revision":0})");
  ASSERT_EQ(shown["events"].size(), 1u);  // written by the creation
  EXPECT_EQ(shown["events"][0]["kind"], "audience.changed");

  // The base revision 0 matches here, so the refusal comes only from the missing `confirm_public`
  // flag.
  EXPECT_EQ(outcome(put(target, change("public", json::array(), 0))),
            "422 PUBLIC_CONFIRMATION_REQUIRED");
  auto to_invited = put(target, change("invited", {" Bob@Example.com", "example.org"}, 0));
  ASSERT_EQ(to_invited.status, 200) << to_invited.body;
  EXPECT_EQ(parsed(to_invited).dump(),
            R"({"changed":true,"policy":{"audience":"invited","invited":["@example.org",)"
            R"("bob@example.com"],"revision":1}})");

  // The same request again is stale; the saved state sent back is a no-op.
  auto stale = put(target, change("invited", {"bob@example.com"}, 0));
  // Base 0 no longer matches the stored revision 1. The refusal carries the current revision so
  // the caller can reload and retry with it.
  EXPECT_EQ(outcome(stale), "409 AUDIENCE_CONFLICT");
  EXPECT_EQ(parsed(stale)["error"]["details"], (json{{"current_revision", 1}}));
  // The case and order differ from the saved list but normalise to it, so nothing is written:
  // `changed` is false and the revision stays at 1.
  auto same = put(target, change("invited", {"@EXAMPLE.org", "bob@example.com"}, 1));
  EXPECT_EQ(parsed(same)["changed"], false);
  EXPECT_EQ(parsed(same)["policy"]["revision"], 1);

  json to_public = change("public", json::array(), 1);
  to_public["confirm_public"] = true;
  // With the flag set, the public change is accepted at base 1 and moves the revision to 2.
  // Narrowing back to members at base 2 then gives 3.
  ASSERT_EQ(put(target, to_public).status, 200);
  auto narrowed = put(target, change("members", json::array(), 2));
  EXPECT_EQ(parsed(narrowed)["policy"]["revision"], 3);

  shown = parsed(send("GET", target, control_host, member_headers()));
  // The events come oldest first: index 0 is the creation, then invited, public and members.
  ASSERT_EQ(shown["events"].size(), 4u);
  const json& first = shown["events"][1];
  EXPECT_EQ(first["details"].dump(),
            R"({"from":"members","invited_after":["@example.org","bob@example.com"],)"
            R"("invited_before":[],"revision":1,"to":"invited","widened":true})");
  EXPECT_EQ(first["author_kind"], "member");
  // Members to invited and invited to public both count as widening; public to members does not.
  // The public policy kept no list, so the last event's `invited_before` is empty.
  EXPECT_EQ(shown["events"][2]["details"]["widened"], true);
  EXPECT_EQ(shown["events"][3]["details"]["widened"], false);
  EXPECT_EQ(shown["events"][3]["details"]["invited_before"], json::array());
}

// Every case below is refused without writing anything, which the final read confirms by finding
// revision 0.
TEST_F(AudienceRoutesTest, RefusesBadBodiesBeforeTouchingTheVop) {
  const auto vop = create_vop(acme()).vop;
  const auto target = path(vop.id);
  struct Case {
    json body;
    std::string expected;
  };
  // The cases are, in turn: a character not allowed in an address, a list given while the audience
  // is members, a duplicate found only after case folding, an unknown audience, a missing
  // `base_revision`, and an unknown extra field.
  const std::vector<Case> cases = {
      {change("members", {"a*b@x.com"}, 0), "422 INVALID_INVITEE"},
      {change("members", {"a@x.com"}, 0), "422 INVITED_LIST_NOT_APPLICABLE"},
      {change("invited", {"a@x.com", "A@X.COM"}, 0), "422 DUPLICATE_INVITEE"},
      {change("everyone", json::array(), 0), "400 INVALID_REQUEST"},
      {json{{"audience", "members"}, {"invited", json::array()}}, "400 INVALID_REQUEST"},
      {json{{"audience", "members"}, {"invited", json::array()}, {"base_revision", 0},
            {"extra", 1}},
       "400 INVALID_REQUEST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(outcome(put(target, c.body)), c.expected);
  }
  auto plain = member_headers();
  plain.emplace_back("content-type", "text/plain");
  // The content type is checked before the body, so even a well-formed "{}" is refused as 415.
  EXPECT_EQ(outcome(send("PUT", target, control_host, plain, "{}")), "415 JSON_REQUIRED");
  EXPECT_EQ(outcome(send("POST", target, control_host, member_headers())),
            "405 OPERATION_NOT_SUPPORTED");
  // An unknown vop id gives 404 for both writing and reading, not a membership refusal.
  EXPECT_EQ(outcome(put(path(model::Uuid::v4()), change("members", json::array(), 0))),
            "404 NOT_FOUND");
  EXPECT_EQ(outcome(send("GET", path(model::Uuid::v4()), control_host, member_headers())),
            "404 NOT_FOUND");
  EXPECT_EQ(parsed(send("GET", target, control_host, member_headers()))["policy"]["revision"], 0);
}

// The setup change moves the revision to 1, which is why only the cases with base 1 can succeed.
TEST_F(AudienceRoutesTest, ColleaguesMayOnlyNarrowAndOnlyWhenTheyAct) {
  const auto vop = create_vop(acme()).vop;
  const auto target = path(vop.id);
  ASSERT_EQ(put(target, change("invited", {"@example.org"}, 0)).status, 200);

  struct Case {
    json claims;
    json body;
    std::string expected;
  };
  // The refusals come in a fixed order. Adding "@b.org" widens the audience and is refused even
  // with a stale base of 9. The unchanged list with draft autonomy is refused for approval, also
  // before the base is checked. Observe autonomy cannot write at all. A random `approved_handle`
  // fails membership. The default claims narrow to members successfully.
  const std::vector<Case> cases = {
      // Widening is refused before the autonomy and the revision are looked at.
      {json::object(), change("invited", {"@example.org", "@b.org"}, 9),
       "403 AUDIENCE_MEMBER_REQUIRED"},
      {{{"autonomy", "draft"}}, change("invited", {"@example.org"}, 9),
       "403 AUDIENCE_APPROVAL_REQUIRED"},
      {{{"autonomy", "observe"}}, change("members", json::array(), 1),
       "403 AUDIENCE_WRITE_FORBIDDEN"},
      {{{"approved_handle", model::Uuid::v4().str()}}, change("members", json::array(), 1),
       "403 ORG_MEMBERSHIP_REQUIRED"},
      {json::object(), change("members", json::array(), 1), "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(outcome(put(target, c.body, colleague_headers(acme(), c.claims))), c.expected);
  }
  auto shown = parsed(send("GET", target, control_host, member_headers()));
  EXPECT_EQ(shown["policy"]["audience"], "members");
  // Only the last case succeeded, so the newest event is the colleague's narrowing.
  EXPECT_EQ(shown["events"].back()["author_kind"], "colleague");
}

// Both requests are based on revision 0, so whichever is stored first makes the other stale.
// Sorting the outcomes makes the check independent of which one wins.
TEST_F(AudienceRoutesTest, OfTwoChangesFromOneLoadExactlyOneApplies) {
  const auto vop = create_vop(acme()).vop;
  const auto target = path(vop.id);
  auto first = std::async(std::launch::async,
                          [&] { return put(target, change("invited", {"@a.org"}, 0)); });
  auto second = std::async(std::launch::async,
                           [&] { return put(target, change("invited", {"@b.org"}, 0)); });
  std::vector<std::string> outcomes{outcome(first.get()), outcome(second.get())};
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"200", "409 AUDIENCE_CONFLICT"}));
  auto shown = parsed(send("GET", target, control_host, member_headers()));
  EXPECT_EQ(shown["policy"]["revision"], 1);
  // The two events are the creation plus the single applied change.
  EXPECT_EQ(shown["events"].size(), 2u);

  auto head = send("HEAD", target, control_host, member_headers());
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

// The path always names the first organisation's vop. Callers of the second organisation are
// refused as non-members, both members by session and colleagues by token.
TEST_F(AudienceRoutesTest, OtherOrganisationsCannotReadOrChange) {
  const auto vop = create_vop(acme()).vop;
  EXPECT_EQ(outcome(send("GET", path(vop.id), control_host, member_headers(globex()))),
            "403 ORG_MEMBERSHIP_REQUIRED");
  EXPECT_EQ(outcome(put(path(vop.id), change("members", json::array(), 0),
                        colleague_headers(globex()))),
            "403 ORG_MEMBERSHIP_REQUIRED");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
