// The colleague's route table: its gates and refusals, the reading routes, and the completion
// every reply passes (its address and its status).
#include <gtest/gtest.h>

#include "colleague_fixture.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

// Adds nothing to the colleague fixture; it only names these tests.
class ColleagueRoutesTest : public ColleagueTest {};

// Each expected refusal is the whole "status CODE message" text compared against `refusal(reply)`.
const std::string unavailable =
    "403 UI_ACTION_UNAVAILABLE This action is not available on the existing-vop colleague "
    "connection.";
const std::string forbidden = "403 ORG_MEMBERSHIP_REQUIRED You must be a member of this organisation.";
const std::string not_uuid = "400 INVALID_REQUEST Supply a nonempty UUID.";
const std::string one_operation =
    "400 INVALID_REQUEST Supply one X-Brevant-Operation-Id for this save and all retries.";
const std::string unknown_query = "400 INVALID_REQUEST Unknown or duplicate query parameter.";
const std::string bodiless = "400 INVALID_REQUEST This operation does not accept a request body.";

TEST_F(ColleagueRoutesTest, EveryRefusalOfTheTableInTheOrderARequestMeetsThem) {
  auto made = create_vop(acme());
  const std::string v = made.vop.id.str();
  const std::string ver = made.version.id.str();
  const std::string some = model::Uuid::v4().str();
  const Headers act = as("act");
  // An approval for a random proposal, used where the approval gate must refuse first.
  const Headers approval = approving(model::Uuid::v4());
  // The fourth Credential field is the organisation; globex's id puts the credential outside acme.
  const Headers other_org = as(Credential{"act", std::nullopt, false, globex().id});
  Headers with_op = act;
  with_op.emplace_back("x-brevant-operation-id", some);
  // Two operation id headers, even with equal values, count as not one.
  Headers twice = with_op;
  twice.emplace_back("x-brevant-operation-id", some);
  Headers nil_op = act;
  nil_op.emplace_back("x-brevant-operation-id", "00000000-0000-0000-0000-000000000000");
  Headers json_op = with_op;
  json_op.emplace_back("content-type", "application/json");
  Headers text_op = with_op;
  text_op.emplace_back("content-type", "text/plain");
  // An approval with a JSON content type, to show that the apply routes refuse any body.
  Headers approval_json = approval;
  approval_json.emplace_back("content-type", "application/json");

  // Each case is sent with its raw text body, so malformed JSON and bodies on bodiless routes
  // reach the service as written.
  struct Case {
    std::string method;
    std::string rest;
    Headers headers;
    std::string body;
    std::string expected;
  } cases[] = {
      // Gate 1: another organisation's credential, whatever the path.
      {"GET", "vops", other_org, "", forbidden},
      {"DELETE", "nowhere/at/all", other_org, "", forbidden},
      // Gate 2: an approval credential reaches the two apply routes only.
      {"GET", "vops", approval, "", forbidden},
      {"GET", "vops/" + v, approval, "", forbidden},
      {"PUT", "vops/" + v + "/files", approval, "{}", forbidden},
      {"POST", "vops/" + v + "/versions/" + ver + "/restore", approval, "{}", forbidden},
      {"POST", "vops", approval, "{}", forbidden},
      // Not in the table.
      {"DELETE", "vops/" + v, act, "", unavailable},
      {"PATCH", "vops/" + v + "/files", act, "", unavailable},
      {"POST", "vops/" + v + "/files", act, "{}", unavailable},
      {"GET", "vops/" + v + "/history", act, "", unavailable},
      {"POST", "vops/" + v, act, "{}", unavailable},
      {"PUT", "vops", act, "{}", unavailable},
      {"GET", "", act, "", unavailable},
      {"GET", "usage", act, "", unavailable},
      {"GET", "vops/" + v + "/versions/" + ver + "/restore", act, "", unavailable},
      {"GET", "vops/" + v + "/versions/" + ver + "/restore/x", act, "", unavailable},
      {"POST", "vops/creates/" + some, act, "", unavailable},
      // Ids are UUIDs before anything is looked up: "creates" as a vop is a bad id.
      {"GET", "vops/creates", act, "", not_uuid},
      {"GET", "vops/creates/not-a-uuid", act, "", not_uuid},
      {"GET", "vops/00000000-0000-0000-0000-000000000000/versions", act, "", not_uuid},
      {"PUT", "vops/creates/files", with_op, "{}", not_uuid},
      // The operation id comes first on the proposing routes.
      {"PUT", "vops/" + v + "/files", act, "{}", one_operation},
      {"PUT", "vops/" + v + "/files", twice, "{}", one_operation},
      {"POST", "vops", act, "{}", one_operation},
      {"POST", "vops/" + v + "/versions/" + ver + "/restore", nil_op, "{}", not_uuid},
      {"PUT", "vops/" + v + "/files", text_op, "{}",
       "415 JSON_REQUIRED Send this request as application/json."},
      {"PUT", "vops/" + v + "/files", json_op, "{",
       "400 INVALID_REQUEST The JSON request does not match this operation."},
      // The apply routes take no body; then the approval must name exactly this proposal.
      {"POST", "vops/" + v + "/saves/" + some + "/apply", approval_json, "{}", bodiless},
      {"POST", "vops/creates/" + some + "/apply", approval_json, "{}", bodiless},
      {"POST", "vops/" + v + "/saves/" + some + "/apply", act, "",
       "403 APPROVAL_REQUIRED Only comms can apply this exact proposal after the room approval."},
      {"POST", "vops/" + v + "/saves/" + some + "/apply", approval, "",
       "403 APPROVAL_REQUIRED Only comms can apply this exact proposal after the room approval."},
      {"POST", "vops/" + v + "/saves/" + some + "/apply",
       approving(model::Uuid::parse(some).value(), "observe"), "",
       "403 OBSERVE_CANNOT_SAVE An observe colleague cannot save or restore a vop."},
      {"POST", "vops/" + v + "/saves/" + some + "/apply", approving(model::Uuid::parse(some).value()), "",
       "404 NOT_FOUND This vop or record was not found in your organisation."},
      // The difference route's query.
      {"GET", "vops/" + v + "/diff?from=" + ver, act, "", not_uuid},
      {"GET", "vops/" + v + "/diff?from=" + ver + "&to=" + ver + "&x=1", act, "", unknown_query},
      {"GET", "vops/" + v + "/diff?from=" + ver + "&from=" + ver, act, "", unknown_query},
      // Reads of what the organisation does not hold.
      {"GET", "vops/" + some + "/versions", act, "",
       "404 NOT_FOUND This vop or record was not found in your organisation."},
      {"GET", "vops/" + v + "/versions/" + some, act, "",
       "404 NOT_FOUND This vop or record was not found in your organisation."},
      {"GET", "vops/" + v + "/saves/" + some, act, "",
       "404 NOT_FOUND This vop or record was not found in your organisation."},
      {"GET", "vops/creates/" + some, act, "",
       "404 NOT_FOUND This vop or record was not found in your organisation."},
  };
  // Uses `send` with the case's own headers rather than `call`, so no operation id or content type
  // is added.
  for (const auto& c : cases) {
    auto reply = send(c.method, at(c.rest), control_host, c.headers, c.body);
    EXPECT_EQ(refusal(reply), c.expected) << c.method << " " << c.rest;
  }
  // HEAD is a read only where GET is in the table.
  EXPECT_EQ(send("HEAD", at("vops/" + v + "/files"), control_host, act).status, 403);
}

// The list, vop, versions and version reads answer 200 to observe, and only the single-vop read
// carries the vop's address.
TEST_F(ColleagueRoutesTest, ReadingRoutesAnswerWithoutChangingAndOnlyTheVopRouteHasAnAddress) {
  auto made = create_vop(acme());
  const std::string v = made.vop.id.str();
  const Headers observe = as("observe");
  const std::string address =
      "https://" + made.vop.name + "." + acme().slug + "." + std::string(app_domain);

  // The list route ignores unknown query parameters; the diff route refuses them.
  auto list = call("GET", "vops?anything=at&all", observe);
  ASSERT_EQ(list.status, 200) << list.body;
  auto listed = parsed(list);
  EXPECT_EQ(keys(listed), std::vector<std::string>{"vops"});
  bool found = false;
  // The new vop only has to be among the listed ones; other tests' vops may be listed too.
  for (const auto& vop : listed["vops"]) found = found || vop["id"] == v;
  EXPECT_TRUE(found);

  auto one = call("GET", "vops/" + v, observe);
  ASSERT_EQ(one.status, 200) << one.body;
  auto shown = parsed(one);
  // Keys are compared in sorted order; "address" appears only on this route.
  EXPECT_EQ(keys(shown),
            (std::vector<std::string>{"address", "files", "triggers", "version", "vop"}));
  EXPECT_EQ(shown["address"], address);
  // The top-level files are those of the current version.
  EXPECT_EQ(shown["files"], shown["version"]["files"]);
  EXPECT_EQ(shown["triggers"].size(), 1u);
  EXPECT_EQ(shown["version"]["id"], made.version.id.str());

  auto versions = parsed(call("GET", "vops/" + v + "/versions", observe));
  EXPECT_EQ(keys(versions), std::vector<std::string>{"versions"});
  EXPECT_EQ(versions["versions"].size(), 1u);
  auto version = call("GET", "vops/" + v + "/versions/" + made.version.id.str(), observe);
  EXPECT_EQ(keys(parsed(version)), std::vector<std::string>{"version"});

  // HEAD answers as GET without a body.
  for (const std::string& rest : std::vector<std::string>{"vops", "vops/" + v, "vops/" + v + "/versions"}) {
    // HEAD gets the GET status with an empty body.
    auto head = call("HEAD", rest, observe);
    EXPECT_EQ(head.status, 200) << rest;
    EXPECT_TRUE(head.body.empty()) << rest;
  }
}

// The diff route compares any two versions of a vop in either direction, and a version with
// itself.
TEST_F(ColleagueRoutesTest, TheDifferenceOfTwoVersionsEitherWayAndOfOneWithItself) {
  auto made = create_vop(acme());
  const std::string v = made.vop.id.str();
  // An act save answers 200 with the new version, whose id becomes `second`.
  auto saved = call("PUT", "vops/" + v + "/files", as("act"), save_body(made, "changed"),
                    model::Uuid::v4());
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string first = made.version.id.str();
  const std::string second = parsed(saved)["version"]["id"];

  // Parameter order does not matter; a version against itself gives no files, and main_file shows
  // both sides.
  auto same = parsed(call("GET", "vops/" + v + "/diff?to=" + first + "&from=" + first, as("observe")));
  EXPECT_EQ(same["files"], nlohmann::json::array());
  EXPECT_EQ(same["main_file"], (nlohmann::json{{"after", "main.ts"}, {"before", "main.ts"}}));

  // From the new version to the original: `before` is the saved "changed" and `after` is the
  // original content.
  auto back = parsed(call("GET", "vops/" + v + "/diff?from=" + second + "&to=" + first, as("observe")));
  EXPECT_EQ(keys(back), (std::vector<std::string>{"files", "from", "main_file", "to"}));
  EXPECT_EQ(back["from"], second);
  ASSERT_EQ(back["files"].size(), 1u);
  EXPECT_EQ(back["files"][0]["kind"], "modified");
  EXPECT_EQ(back["files"][0]["before"], "changed");
  EXPECT_EQ(back["files"][0]["after"], "export default () => 'hi'");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
