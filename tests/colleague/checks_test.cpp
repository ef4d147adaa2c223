// The checks a colleague request meets before the database, and the approver's summary line.
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "colleague/checks.h"
#include "colleague/query.h"

namespace brevant_vops::colleague {
namespace {
namespace BV_FILE_SCOPE {

using Pairs = std::map<std::string, std::string>;

// Joins status, code and message so each refusal compares as one string.
std::string failure(const ApiError& error) {
  return std::to_string(error.status) + " " + error.body.code + " " + error.body.message;
}

const std::string one_header =
    "400 INVALID_REQUEST Supply one X-Brevant-Operation-Id for this save and all retries.";
const std::string not_uuid = "400 INVALID_REQUEST Supply a nonempty UUID.";

// The id is accepted hyphenated, as 32 hex digits in either case, in braces or after "urn:uuid:",
// and str() gives it back lowercase and hyphenated. A missing or repeated header gives one
// refusal; a nil, malformed or empty value gives the other.
TEST(OperationIdTest, ExactlyOneHeaderHoldingANonNilUuid) {
  const std::string id = "0f8e9d7c-6b5a-4e3d-8c2b-1a0f9e8d7c6b";
  struct Case {
    net::Headers headers;
    std::string expected;  // the id read, or the refusal
  } cases[] = {
      {{{"x-brevant-operation-id", id}}, id},
      {{{"x-brevant-operation-id", "0F8E9D7C6B5A4E3D8C2B1A0F9E8D7C6B"}}, id},
      {{{"x-brevant-operation-id", "{" + id + "}"}}, id},
      {{{"x-brevant-operation-id", "urn:uuid:" + id}}, id},
      {{}, one_header},
      {{{"x-brevant-operation-id", id}, {"x-brevant-operation-id", id}}, one_header},
      {{{"x-brevant-operation-id", "00000000-0000-0000-0000-000000000000"}}, not_uuid},
      {{{"x-brevant-operation-id", "00000000000000000000000000000000"}}, not_uuid},
      {{{"x-brevant-operation-id", "not-a-uuid"}}, not_uuid},
      // A byte outside visible ASCII reads as the empty text, not as a missing header.
      {{{"x-brevant-operation-id", id + "\xc3\xa9"}}, not_uuid},
      {{{"x-brevant-operation-id", ""}}, not_uuid},
  };
  for (const auto& c : cases) {
    auto read = operation(c.headers);
    std::string got = read ? read->str() : failure(read.error());
    // The failure message is labelled with the first header's value.
    EXPECT_EQ(got, c.expected) << (c.headers.empty() ? "no header" : c.headers[0].second);
  }
}

// Path segments follow the same UUID rules, so the nil UUID is refused even when it is wrapped in
// braces.
TEST(OperationIdTest, PathIdsRefuseTheNilUuidAndWords) {
  EXPECT_TRUE(id("0f8e9d7c-6b5a-4e3d-8c2b-1a0f9e8d7c6b"));
  for (std::string_view segment :
       {"creates", "", "00000000-0000-0000-0000-000000000000",
        "{00000000-0000-0000-0000-000000000000}"}) {
    auto read = id(segment);
    ASSERT_FALSE(read) << segment;
    EXPECT_EQ(failure(read.error()), not_uuid);
  }
}

// Pairs are split on '&' with empty pieces skipped, and a value is split at the first '=' only.
// Keys and values are percent-decoded, with '+' read as a space and bad escapes kept as written.
// Keys are compared after decoding and case-sensitively, so "fr%6Fm" repeats "from" and "From" is
// unknown.
TEST(QueryTest, AllowedKeysOnceEach) {
  const std::string refused = "400 INVALID_REQUEST Unknown or duplicate query parameter.";
  struct Case {
    std::string query;
    std::variant<Pairs, std::string> expected;
  } cases[] = {
      {"", Pairs{}},
      {"&", Pairs{}},
      {"from=a&&to=b&", Pairs{{"from", "a"}, {"to", "b"}}},
      {"fr%6Fm=a", Pairs{{"from", "a"}}},
      {"to=a+b%21", Pairs{{"to", "a b!"}}},
      {"to=%zz", Pairs{{"to", "%zz"}}},
      {"from", Pairs{{"from", ""}}},
      {"to=a=b", Pairs{{"to", "a=b"}}},
      {"from=a&from=b", refused},
      {"from=a&fr%6Fm=b", refused},
      {"=x", refused},
      {"x=1", refused},
      {"From=a", refused},
  };
  for (const auto& c : cases) {
    auto read = query(c.query, {"from", "to"});
    if (std::holds_alternative<Pairs>(c.expected)) {
      ASSERT_TRUE(read) << c.query << ": " << read.error();
      EXPECT_EQ(*read, std::get<Pairs>(c.expected)) << c.query;
    } else {
      ASSERT_FALSE(read) << c.query;
      EXPECT_EQ(failure(read.error()), std::get<std::string>(c.expected)) << c.query;
    }
  }
  // With no allowed keys, any parameter is refused.
  EXPECT_FALSE(query("a=1", {}));
}

// "draft" and "act" pass both gates, while "observe" is refused by each gate with its own code.
TEST(AutonomyTest, ObserveIsRefusedByBothGatesEachWithItsOwnCode) {
  auth::Colleague colleague;
  for (std::string autonomy : {"draft", "act"}) {
    colleague.autonomy = autonomy;
    EXPECT_TRUE(save_allowed(colleague)) << autonomy;
    EXPECT_TRUE(create_allowed(colleague)) << autonomy;
  }
  colleague.autonomy = "observe";
  EXPECT_EQ(save_allowed(colleague).error().body.code, "OBSERVE_CANNOT_SAVE");
  EXPECT_EQ(create_allowed(colleague).error().body.code, "OBSERVE_CANNOT_CREATE");
  EXPECT_EQ(create_allowed(colleague).error().status, 403);
}

// Up to four "kind path" entries follow the prefix, joined by "; ", and any rest becomes a count.
// A path longer than 45 characters is cut to 45 characters plus an ellipsis.
TEST(SummaryTest, FourEntriesThenACountAndLongPathsCutByCharacter) {
  auto entry = [](std::string kind, std::string path) {
    return model::FileDiff{std::move(path), std::move(kind), std::nullopt, std::nullopt};
  };
  const std::string p45(45, 'p');
  // 46 two-byte characters, so the cut at 45 characters falls at byte 90, which shows that the
  // limit counts characters rather than bytes.
  const std::string e46 = [] {
    std::string out;
    for (int i = 0; i < 46; ++i) out += "\xc3\xa9";  // é, two bytes
    return out;
  }();
  struct Case {
    std::vector<model::FileDiff> diff;
    std::string expected;
  } cases[] = {
      {{}, "P"},
      {{entry("modified", "main.ts"), entry("added", "lib/util.ts"), entry("removed", "old.ts")},
       "P; modified main.ts; added lib/util.ts; removed old.ts"},
      {{entry("added", p45)}, "P; added " + p45},
      {{entry("added", p45 + "q")}, "P; added " + p45 + "\u2026"},
      {{entry("added", e46)}, "P; added " + e46.substr(0, 90) + "\u2026"},
      {{entry("added", "a"), entry("added", "b"), entry("added", "c"), entry("added", "d")},
       "P; added a; added b; added c; added d"},
      {{entry("added", "a"), entry("added", "b"), entry("added", "c"), entry("added", "d"),
        entry("added", "e")},
       "P; added a; added b; added c; added d; 1 more (read the proposal diff)"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize(c.diff, "P"), c.expected);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::colleague
