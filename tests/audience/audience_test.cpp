// The invitee grammar, the widening order and who an invited list admits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audience/audience.h"

namespace brevant_vops::audience {
namespace {
namespace BV_FILE_SCOPE {

// Collapses a result to "ok", or to "status code details" such as "422 INVALID_INVITEE
// {\"entry\":2}", so one string comparison checks all three parts.
std::string outcome(const Result<std::vector<std::string>>& r) {
  if (r) return "ok";
  return std::to_string(r.error().status) + " " + r.error().body.code + " " +
         r.error().body.details.dump();
}

TEST(CanonicalInvites, RefusesEntriesOutsideTheGrammarByPosition) {
  // label64 probes a single 64-byte label. long_domain is 63+1+63+1+63+1+58+4 = 254 bytes, made of
  // labels of at most 63 bytes, so only its total length is at stake.
  const std::string label64(64, 'a');
  const std::string long_domain = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                  std::string(63, 'c') + "." + std::string(58, 'd') + ".com";
  // Guards the arithmetic, so this case keeps testing the overall length and not some other rule.
  ASSERT_EQ(long_domain.size(), 254u);
  const std::vector<std::string> bad = {
      "   ", "", "localhost", "example.com.", label64 + ".com", long_domain, "-a.com",
      "a-.com", "under_score.com", "00000000-0000-0000-0000-000000000000", "a*b@x.com",
      ".a@x.com", "a.@x.com", "a..b@x.com", "a b@x.com", "a@b@x.com", "@", "@x", "*.x.com"};
  for (const auto& entry : bad) {
    SCOPED_TRACE(entry);
    // Each bad entry sits second after a valid one, so the refusal must name entry 2; positions
    // count from 1.
    EXPECT_EQ(outcome(canonical_invites({"ok@x.com", entry})),
              "422 INVALID_INVITEE {\"entry\":2}");
  }
}

TEST(CanonicalInvites, NormalisesSortsAndFindsDuplicates) {
  // Input is trimmed (including the non-breaking space) and lower-cased. A bare domain gains a
  // leading "@". Braced and urn:uuid forms become plain UUIDs. The result is sorted byte-wise, so
  // digits come before "@" and "@" before letters.
  const auto list = canonical_invites({" Ada+Ops@Example.COM ", "o'neil@x.org", "Example.org",
                                       "{A0A0A0A0-B1B1-C2C2-D3D3-E4E4E4E4E4E4}",
                                       "urn:uuid:10000000-0000-0000-0000-000000000001",
                                       "\u00a0@sub.example.org"});
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, (std::vector<std::string>{"10000000-0000-0000-0000-000000000001",
                                             "@example.org", "@sub.example.org",
                                             "a0a0a0a0-b1b1-c2c2-d3d3-e4e4e4e4e4e4",
                                             "ada+ops@example.com", "o'neil@x.org"}));
  // An empty list is accepted, not refused.
  EXPECT_EQ(outcome(canonical_invites({})), "ok");

  // In each row the third entry equals the first only after canonicalising (case, "@" prefix,
  // hyphenless UUID), so the duplicate refusal names entry 3.
  const std::vector<std::vector<std::string>> twins = {
      {"x@a.com", "b@a.com", "X@A.com"},
      {"a.com", "b.com", "@A.com"},
      {"a0a0a0a0b1b1c2c2d3d3e4e4e4e4e4e4", "c.com", "A0A0A0A0-B1B1-C2C2-D3D3-E4E4E4E4E4E4"},
  };
  for (const auto& entries : twins) {
    SCOPED_TRACE(entries[0]);
    EXPECT_EQ(outcome(canonical_invites(entries)), "422 DUPLICATE_INVITEE {\"entry\":3}");
  }
}

TEST(Audience, AdmitsByIdEmailOrDomainWithinItsOrganisationOnly) {
  const auto org = *model::Uuid::parse("11111111-1111-1111-1111-111111111111");
  const auto other = *model::Uuid::parse("22222222-2222-2222-2222-222222222222");
  const auto id = *model::Uuid::parse("33333333-3333-3333-3333-333333333333");
  const auth::Member ada{id, org, "acme", "Ada@Example.com", "member"};
  struct Case {
    std::vector<std::string> invited;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {{id.str()}, true},
      {{"ada@example.com"}, true},
      {{"@example.com"}, true},
      {{"@sub.example.com"}, false},
      {{"bob@example.com", "@other.com"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.invited.empty() ? "(empty)" : c.invited[0]);
    // The third field is the revision, which admission ignores here.
    const Audience a{Mode::invited, c.invited, 0};
    EXPECT_EQ(a.admits(ada, org), c.admitted);
    EXPECT_FALSE(a.admits(ada, other));
  }
}

TEST(Audience, WidensUpTheOrderAndForNewInvitees) {
  const Audience members{Mode::members, {}, 0};
  const Audience invited{Mode::invited, {"@a.com", "b@c.com"}, 3};
  const Audience invited_empty{Mode::invited, {}, 1};
  const Audience public_{Mode::public_, {}, 2};
  EXPECT_TRUE(members.widens(Mode::invited, {}));
  EXPECT_TRUE(members.widens(Mode::public_, {}));
  EXPECT_TRUE(invited.widens(Mode::public_, {}));
  EXPECT_FALSE(invited.widens(Mode::members, {}));
  EXPECT_FALSE(public_.widens(Mode::members, {}));
  EXPECT_FALSE(public_.widens(Mode::invited, {"@a.com"}));
  EXPECT_FALSE(members.widens(Mode::members, {}));
  EXPECT_FALSE(invited.widens(Mode::invited, {"@a.com"}));
  EXPECT_FALSE(invited.widens(Mode::invited, {}));
  EXPECT_TRUE(invited.widens(Mode::invited, {"@a.com", "x@c.com"}));
  EXPECT_TRUE(invited_empty.widens(Mode::invited, {"@a.com"}));
}

// Keys come out sorted, and Mode::public_ is written as "public".
TEST(Audience, JsonFormHasItsThreeKeys) {
  const nlohmann::json j = Audience{Mode::public_, {}, 4};
  EXPECT_EQ(j.dump(), R"({"audience":"public","invited":[],"revision":4})");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::audience
