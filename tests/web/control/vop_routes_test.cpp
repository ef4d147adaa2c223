// The vop record routes through the real router on a loopback server: list, create, read one,
// switch off and on, save. Each route's main path, the refusals it raises itself, and the order
// in which it reads path and body.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "web/control/control_fixture.h"
#include "json/strict.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
using testing::control_host;
using testing::ControlTest;
using testing::Reply;
using testing::keys;
using testing::parsed;
using testing::refusal;
using testing::TestOrg;

class VopRoutesTest : public ControlTest {
 protected:
  // Builds the collection path for an org, defaulting to the fixture's first test org; the
  // single-vop path below is always built on that default.
  static std::string vops(const TestOrg& org = acme()) {
    return "/v1/orgs/" + org.id.str() + "/vops";
  }
  static std::string vop(const model::Uuid& id) { return vops() + "/" + id.str(); }

  // Sends as the default org's member. A content-type is added only when there is a body, so an
  // empty body goes with no media type at all; as_json false labels the body text/plain, which
  // lets a case reach the 415 refusal with otherwise valid bytes.
  Reply as_member(std::string_view method, const std::string& target, std::string_view body = {},
                  bool as_json = true) {
    auto headers = member_headers();
    if (!body.empty() && as_json) headers.emplace_back("content-type", "application/json");
    if (!body.empty() && !as_json) headers.emplace_back("content-type", "text/plain");
    return send(method, target, control_host, headers, body);
  }

  // Soft-deletes a row directly under the service role, without going through any route, so tests
  // can see how reads and writes treat a deleted vop; recover_until is set with it.
  void mark_deleted(const model::Uuid& vop_id) {
    database().exec(
        "SET app.service_role = 'service'; UPDATE vops SET deleted_at = now(), "
        "recover_until = now() + interval '30 days' WHERE id = '" +
        vop_id.str() + "'");
  }
};

// Three vops go to the second org and one is soft-deleted; the other two get one shared
// updated_at, which the test expects to sort ahead of the org's other vops, so their relative
// order rests on the id tie-break alone.
TEST_F(VopRoutesTest, ListsLiveVopsMostRecentlyUpdatedFirstTiesByIdAscending) {
  auto first = create_vop(globex());
  auto second = create_vop(globex());
  auto gone = create_vop(globex());
  mark_deleted(gone.vop.id);
  // Same instant for two: the id decides.
  database().exec(
      "SET app.service_role = 'service'; UPDATE vops SET updated_at = "
      "'2030-01-01T00:00:00Z' WHERE id IN ('" +
      first.vop.id.str() + "','" + second.vop.id.str() + "')");

  // The list is read with the second org's own member headers, since the collection path names
  // that org.
  auto reply = send("GET", vops(globex()), control_host, member_headers(globex()));
  ASSERT_EQ(reply.status, 200) << reply.body;
  json body = parsed(reply);
  EXPECT_EQ(keys(body), std::vector<std::string>{"vops"});
  std::vector<std::string> listed;
  for (const auto& v : body["vops"]) listed.push_back(v["id"].get<std::string>());
  // Equal timestamps fall back to ascending id as text, so sorting the two id strings gives the
  // expected order: an id starting "3" lists before one starting "a".
  std::vector<std::string> expected = {first.vop.id.str(), second.vop.id.str()};
  std::sort(expected.begin(), expected.end());
  // Only the first two entries are compared; other live vops of the org may follow them.
  ASSERT_GE(listed.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.begin() + 2), expected);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), gone.vop.id.str()), 0);

  // HEAD on the collection answers the GET status with no body.
  auto head = send("HEAD", vops(globex()), control_host, member_headers(globex()));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(VopRoutesTest, CreationAnswersTheAddressAndShowsTheTokenOnlyOnce) {
  const std::string name = unique_label("made");
  json request = {{"name", name},
                  {"main_file", "main.ts"},
                  {"files", {{{"path", "main.ts"}, {"content", "export default () => 1"}}}}};
  // One file, and main_file points at it; the name is unique so its address is free.
  auto reply = as_member("POST", vops(), request.dump());
  ASSERT_EQ(reply.status, 201) << reply.body;
  json body = parsed(reply);
  EXPECT_EQ(keys(body), (std::vector<std::string>{"address", "bypass_token", "version", "vop"}));
  // The address is the vop name as a label under the org slug, under the test app domain.
  EXPECT_EQ(body["address"], "https://" + name + "." + acme().slug + ".apps.test");
  EXPECT_EQ(body["vop"]["name"], name);
  EXPECT_EQ(body["version"]["sequence"], 1);
  // The vop's current version is the one this creation made, with sequence 1.
  EXPECT_EQ(body["vop"]["current_version_id"], body["version"]["id"]);
  const std::string token = body["bypass_token"]["token"].get<std::string>();
  EXPECT_EQ(body["bypass_token"]["name"], "default");
  EXPECT_FALSE(token.empty());
  // The address was reserved for this vop, and the first version went live through the runtime.
  const auto vop_id = *model::Uuid::parse(body["vop"]["id"].get<std::string>());
  using Reservation = testing::FakeHosting::Call;
  // The fake hosting recorded exactly one reservation: this org, this name, the new vop id.
  EXPECT_EQ(hosting->reserved(), (std::vector<Reservation>{{acme().id, name, vop_id}}));
  // One deploy reached the fake runtime, for the new version, and the org was committed once.
  ASSERT_EQ(runtime->deploys().size(), 1u);
  EXPECT_EQ(runtime->deploys()[0].version_id.str(), body["version"]["id"]);
  EXPECT_EQ(runtime->committed_orgs(), std::vector<model::Uuid>{acme().id});

  // Neither the vop nor its token list shows the text again.
  const std::string id = body["vop"]["id"].get<std::string>();
  // The raw token text is searched for in the single-vop read and in the token list; it must
  // appear in neither.
  for (const std::string& later : {vops() + "/" + id, vops() + "/" + id + "/bypass-tokens"}) {
    auto again = as_member("GET", later);
    EXPECT_EQ(again.status, 200) << later;
    EXPECT_EQ(again.body.find(token), std::string::npos) << later;
  }
}

TEST_F(VopRoutesTest, CreationRefusalsComeInTheirOrder) {
  // A well-formed creation body, used for the media-type case and the runtime case.
  const std::string good = json{{"name", unique_label("c")},
                                {"main_file", "main.ts"},
                                {"files", {{{"path", "main.ts"}, {"content", "x"}}}}}
                               .dump();
  // Without the client header the router refuses before the body is read.
  auto no_client = send("POST", vops(), control_host, member_headers(acme(), false), "not json");
  EXPECT_EQ(refusal(no_client),
            "400 INVALID_REQUEST Name your client with the X-Brevant-Client header.");
  // Valid JSON sent as text/plain: the media type is refused before the bytes are parsed.
  EXPECT_EQ(refusal(as_member("POST", vops(), good, false)),
            "415 JSON_REQUIRED Send this request as application/json.");
  // The extra member "x" fails the whole-body reader, so the empty files list and short main_file
  // are never judged.
  EXPECT_EQ(refusal(as_member("POST", vops(), R"({"name":"x","main_file":"m","files":[],"x":1})")),
            "400 INVALID_REQUEST The JSON request does not match this operation.");
  // The body has the right shape, but the name has capitals and spaces, which the label rule
  // refuses.
  json bad_name = {{"name", "Not A Label"},
                   {"main_file", "main.ts"},
                   {"files", {{{"path", "main.ts"}, {"content", "x"}}}}};
  EXPECT_EQ(
      refusal(as_member("POST", vops(), bad_name.dump())),
      "400 INVALID_REQUEST Choose a lowercase DNS label of 1–63 characters for the vop name.");
  // The runtime's refusal of the first version reaches the caller, and nothing is created.
  runtime->refuse_deploys(ApiError(503, "RUNTIME_NOT_CONFIGURED",
                                   "Set VOPS_RUNTIME=process and configure its isolated org "
                                   "boundaries."));
  auto refused = as_member("POST", vops(), good);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(parsed(refused)["error"]["code"], "RUNTIME_NOT_CONFIGURED");
  // No address reservation remains after the refused deploy.
  EXPECT_TRUE(hosting->reserved().empty());
}

TEST_F(VopRoutesTest, ReadsOneVopWithItsFilesTriggersAndVersion) {
  auto created = create_vop(acme());
  // The id with its hyphens removed: 32 hex digits.
  const std::string hex = [&] {
    std::string s = created.vop.id.str();
    s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
    return s;
  }();
  // The id in upper case, sent inside braces below.
  std::string upper = created.vop.id.str();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Four spellings of one id all reach the vop, and each reply gives the hyphenated lower-case
  // form.
  for (const std::string& form :
       {created.vop.id.str(), hex, "{" + upper + "}", "urn:uuid:" + created.vop.id.str()}) {
    auto reply = as_member("GET", vops() + "/" + form);
    ASSERT_EQ(reply.status, 200) << form << ": " << reply.body;
    json body = parsed(reply);
    EXPECT_EQ(keys(body), (std::vector<std::string>{"files", "triggers", "version", "vop"}));
    EXPECT_EQ(body["vop"]["id"], created.vop.id.str()) << form;
    // The top-level files map mirrors the current version's files, as path to content.
    EXPECT_EQ(body["files"], body["version"]["files"]);
    EXPECT_EQ(body["files"], (json{{"main.ts", "export default () => 'hi'"}}));
    ASSERT_EQ(body["triggers"].size(), 1u);
    EXPECT_EQ(body["triggers"][0]["kind"], "request");
  }
  auto head = as_member("HEAD", vop(created.vop.id));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(VopRoutesTest, ReadingOneVopRefuses) {
  auto deleted = create_vop(acme());
  mark_deleted(deleted.vop.id);
  auto other = create_vop(globex());
  // A live vop without a version: only possible by hand, and a fault of ours when it happens.
  const auto bare = model::Uuid::v4();
  database().exec(
      "SET app.service_role = 'service'; INSERT INTO vops(id, org_id, "
      "owner_member_id, name, audience, main_file) VALUES ('" +
      bare.str() + "','" + acme().id.str() + "','" + acme().member_id.str() + "','" +
      unique_label("bare") + "','members','main.ts')");

  const std::string missing =
      "404 NOT_FOUND This vop or record was not found in your organisation.";
  // Each case is method, path and the refusal as refusal() prints it: status, code, message. A
  // HEAD reply has no body, so only its status is compared.
  struct Case {
    std::string method, target, expected;
  } cases[] = {
      {"GET", vops() + "/not-a-uuid",
       "400 INVALID_REQUEST Record and organisation IDs must be UUIDs."},
      {"GET", vop(deleted.vop.id), missing},
      {"HEAD", vop(deleted.vop.id), "404"},
      {"GET", vop(other.vop.id), missing},
      {"GET", vop(bare), "500 INTERNAL_ERROR The service could not complete this operation."},
  };
  for (const auto& c : cases) {
    auto reply = as_member(c.method, c.target);
    // A vop of another org reads as missing, the same as a deleted one.
    EXPECT_EQ(c.method == "HEAD" ? std::to_string(reply.status) : refusal(reply), c.expected)
        << c.method << " " << c.target;
  }
}

TEST_F(VopRoutesTest, SwitchesOffAndOnWithoutCheckingTheCurrentState) {
  auto created = create_vop(acme());
  // Disabling twice in a row succeeds both times, and each reply carries the reason and the
  // disabling member.
  for (int round = 0; round < 2; ++round) {
    auto off = as_member("POST", vop(created.vop.id) + "/disable", R"({"reason":"Noisy"})");
    ASSERT_EQ(off.status, 200) << off.body;
    json body = parsed(off);
    EXPECT_EQ(keys(body), std::vector<std::string>{"vop"});
    EXPECT_EQ(body["vop"]["disabled_reason"], "Noisy");
    EXPECT_EQ(body["vop"]["disabled_by_id"], acme().member_id.str());
  }
  for (int round = 0; round < 2; ++round) {
    // Enable takes no body and is sent with no content-type; twice, each reply has the reason and
    // time cleared.
    auto on = send("POST", vop(created.vop.id) + "/enable", control_host, member_headers());
    ASSERT_EQ(on.status, 200) << on.body;
    EXPECT_TRUE(parsed(on)["vop"]["disabled_reason"].is_null());
    EXPECT_TRUE(parsed(on)["vop"]["disabled_at"].is_null());
  }
  // A switch to the state the vop already has records nothing, and no switch touches the
  // runtime: the one deploy is the creation's.
  std::vector<std::string> switches;
  // Of the history events, only vop.* kinds other than creation are kept, leaving the switches.
  const json events = parsed(as_member("GET", vop(created.vop.id) + "/history"))["events"];
  for (const auto& e : events) {
    const std::string kind = e["kind"].get<std::string>();
    if (kind.starts_with("vop.") && kind != "vop.created") switches.push_back(kind);
  }
  // Four successful calls left two events: the repeated disable and enable were recorded as
  // nothing.
  EXPECT_EQ(switches, (std::vector<std::string>{"vop.disabled", "vop.enabled"}));
  EXPECT_EQ(runtime->deploys().size(), 1u);
}

TEST_F(VopRoutesTest, SavesFilesAsTheNextVersion) {
  auto created = create_vop(acme());
  // base_version_id names the version the caller read; a save is taken only while it is still
  // current.
  json save = {{"base_version_id", created.version.id.str()},
               {"files", {{{"path", "main.ts"}, {"content", "export default () => 2"}}}}};
  auto saved = as_member("PUT", vop(created.vop.id) + "/files", save.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  json body = parsed(saved);
  EXPECT_EQ(keys(body), std::vector<std::string>{"version"});
  // The save becomes sequence 2, after creation's 1, holding the new content.
  EXPECT_EQ(body["version"]["sequence"], 2);
  EXPECT_EQ(body["version"]["files"]["main.ts"], "export default () => 2");
  // The new version went through the runtime and is the vop's current one.
  const std::string saved_id = body["version"]["id"].get<std::string>();
  ASSERT_EQ(runtime->deploys().size(), 2u);
  EXPECT_EQ(runtime->deploys().back().version_id.str(), saved_id);
  json now = parsed(as_member("GET", vop(created.vop.id)));
  EXPECT_EQ(now["vop"]["current_version_id"], saved_id);
  EXPECT_EQ(now["files"], (json{{"main.ts", "export default () => 2"}}));

  // The same base again is stale now, and nothing more reaches the runtime.
  EXPECT_EQ(refusal(as_member("PUT", vop(created.vop.id) + "/files", save.dump())),
            "409 VERSION_CONFLICT This vop changed since you read it. Review the current version "
            "before saving.");
  // The stale save stopped before the runtime: still the creation deploy and the first save.
  EXPECT_EQ(runtime->deploys().size(), 2u);
}

// Which refusal a request with two faults gets: each route reads its path and body in its own
// order.
TEST_F(VopRoutesTest, WriteRoutesReadPathAndBodyInTheirOrder) {
  auto created = create_vop(acme());
  auto deleted = create_vop(acme());
  mark_deleted(deleted.vop.id);
  // gone is a soft-deleted vop's path; unknown is a fresh random id that was never created.
  const std::string gone = vop(deleted.vop.id);
  const std::string unknown = vop(model::Uuid::v4());
  const std::string missing =
      "404 NOT_FOUND This vop or record was not found in your organisation.";
  const std::string save_body =
      json{{"base_version_id", created.version.id.str()},
           {"files", {{{"path", "main.ts"}, {"content", "x"}}}}}
          .dump();
  // A path whose id segment is not a UUID, paired with a body fault to show which one a route
  // reads first.
  const std::string bad = vops() + "/nope";
  const std::string uuid_refusal = "400 INVALID_REQUEST Record and organisation IDs must be UUIDs.";
  // expected holds the status and code and, where the route itself words the refusal, the message.
  struct Case {
    std::string method, target, body;
    bool as_json;
    std::string expected;
  } cases[] = {
      // disable: the body first
      {"POST", bad + "/disable", "reason=x", false,
       "415 JSON_REQUIRED Send this request as application/json."},
      {"POST", bad + "/disable", R"({"reason":"x","more":1})", true,
       "400 INVALID_REQUEST The JSON request does not match this operation."},
      {"POST", bad + "/disable", R"({"reason":"x"})", true, uuid_refusal},
      {"POST", vop(created.vop.id) + "/disable", R"({"reason":""})", true,
       "422 DISABLE_REASON_REQUIRED"},
      // enable: the empty body first
      {"POST", bad + "/enable", "{}", true,
       "400 INVALID_REQUEST This operation does not accept a request body."},
      {"POST", bad + "/enable", "", true, uuid_refusal},
      // save: the path first
      {"PUT", bad + "/files", "not json", false, uuid_refusal},
      {"PUT", vop(created.vop.id) + "/files", "not json", false,
       "415 JSON_REQUIRED Send this request as application/json."},
      // past the route's own checks, the Store's refusals come back unchanged
      {"POST", gone + "/disable", R"({"reason":"x"})", true, missing},
      {"POST", unknown + "/enable", "", true, missing},
      {"PUT", gone + "/files", save_body, true, missing},
      {"PUT", vop(created.vop.id) + "/files",
       json{{"base_version_id", created.version.id.str()},
            {"main_file", "absent.ts"},
            {"files", {{{"path", "main.ts"}, {"content", "x"}}}}}
           .dump(),
       true, "400 INVALID_REQUEST The main request file must exist in this save."},
      // methods the table does not serve
      {"POST", vop(created.vop.id) + "/files", "", true,
       "405 OPERATION_NOT_SUPPORTED This route or method is not supported. See the ITEM-2 API in "
       "README.md."},
      {"PUT", vop(created.vop.id) + "/enable", "", true,
       "405 OPERATION_NOT_SUPPORTED This route or method is not supported. See the ITEM-2 API in "
       "README.md."},
  };
  // The same request shape is used for every case; as_json chooses the media type only when a body
  // is present.
  for (const auto& c : cases) {
    auto reply = as_member(c.method, c.target, c.body, c.as_json);
    std::string got = refusal(reply);
    // A code alone names refusals whose message belongs to the Store.
    if (c.expected.find(' ', 4) == std::string::npos) got = got.substr(0, c.expected.size());
    EXPECT_EQ(got, c.expected) << c.method << " " << c.target << " " << c.body;
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
