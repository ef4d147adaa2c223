// The remix routes through the real router on a loopback server: creation with its 201, the
// read-only source address for each visibility and caller, the route table with its refusals,
// the retry, and one change request from proposal to application. What the operations write is
// tested with the operations themselves (tests/remix).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_fixture.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
using testing::body_of;
using testing::control_host;
using testing::ControlTest;
using testing::Headers;
using testing::Reply;
using testing::refusal;

// Each test gets a fresh vop in acme, created after the server restarts. Its first version is the
// remix source, and `vop_path` is the org-scoped base that the remix, visibility, change-request
// and history routes are appended to.
class RemixRoutesTest : public ControlTest {
 protected:
  // The vop store is pointed at the test database before the restart, so the restarted server is
  // the one that uses it. The source vop is created only after the restart.
  void SetUp() override {
    ControlTest::SetUp();
    use_vop_store(database().url());
    restart();
    source = create_vop(acme());
    vop_path = "/v1/orgs/" + acme().id.str() + "/vops/" + source.vop.id.str();
  }

  // Defaults to an empty body and acme's member headers. `headers` is taken by value, so the
  // content-type appended here never changes a caller's vector.
  Reply call(std::string_view method, const std::string& target, const std::string& body = {},
             Headers headers = member_headers()) {
    headers.emplace_back("content-type", "application/json");
    return send(method, target, control_host, headers, body);
  }

  // The body names both the wanted visibility and the one currently stored, so callers must track
  // what is stored. An ASSERT failure here returns only from this helper, although gtest still
  // marks the test failed.
  void set_visibility(const std::string& wanted, const std::string& from) {
    const json body = {{"source_visibility", wanted},
                       {"expected_source_visibility", from},
                       {"confirm_readable_source", true}};
    auto changed = call("PUT", vop_path + "/source-visibility", body.dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
  }

  // Always asks to remix acme's source at its created version, whichever org is making the
  // request. That lets globex's members try to copy a private source.
  Reply remix(const testing::TestOrg& org, const std::string& name) {
    const json body = {{"source_org_id", acme().id.str()},
                       {"source_vop_id", source.vop.id.str()},
                       {"source_version_id", source.version.id.str()},
                       {"name", name}};
    return call("POST", "/v1/orgs/" + org.id.str() + "/remixes", body.dump(), member_headers(org));
  }

  // Holds acme's vop and its first version as returned by create_vop. Every remix and source read
  // in these tests uses this pair.
  db::Created source;
  std::string vop_path;
};

TEST_F(RemixRoutesTest, CreatesARemixWith201) {
  const std::string name = unique_label("copy");
  auto made = remix(acme(), name);
  ASSERT_EQ(made.status, 201) << made.body;
  const json reply = body_of(made);
  EXPECT_EQ(reply["address"], "https://" + name + "." + acme().slug + ".apps.test");
  // A fresh remix reports initialization already ready, with no further fields.
  EXPECT_EQ(reply["initialization"], (json{{"ready", true}}));
  EXPECT_EQ(reply["remixed_from"]["source_vop_id"], source.vop.id.str());
  EXPECT_TRUE(reply["bypass_token"]["token"].is_string());

  // The positional form, the last member left out; then a body that does not fit.
  const json positional = {acme().id.str(), source.vop.id.str(), source.version.id.str(),
                           unique_label("pos")};
  // The json has four plain strings rather than key-value pairs, so nlohmann builds an array, not
  // an object. The route accepts that array as the positional form and still answers 201.
  EXPECT_EQ(call("POST", "/v1/orgs/" + acme().id.str() + "/remixes", positional.dump()).status, 201);
  // Same fields as the named form plus `owner`, which no form of this operation takes.
  const json extra = {{"source_org_id", acme().id.str()}, {"source_vop_id", source.vop.id.str()},
           {"source_version_id", source.version.id.str()}, {"name", unique_label("x")},
           {"owner", "me"}};
  EXPECT_EQ(refusal(call("POST", "/v1/orgs/" + acme().id.str() + "/remixes", extra.dump())),
            "400 INVALID_REQUEST The JSON request does not match this operation.");
  // The source is private to acme.
  EXPECT_EQ(refusal(remix(testing::ControlTest::globex(), unique_label("stolen"))),
            "403 SOURCE_NOT_READABLE This vop's source is private to its organisation.");
}

// The same source address is read under each visibility, first without credentials and then by
// members of each org.
TEST_F(RemixRoutesTest, TheSourceAddressAnswersAsTheVisibilityAllows) {
  const std::string address = "/v1/source/" + acme().id.str() + "/" + source.vop.id.str();
  struct Case {
    std::string visibility;
    std::string caller;  // "none", "acme", "globex"
    std::string expected;
  };
  // Walked in order, and the visibility is changed only when it differs from the stored one. All
  // private cases must come first, then unlisted, then public, so the stored visibility moves
  // forward only.
  const std::vector<Case> cases = {
      {"private", "none", "401"},   {"private", "globex", "403"}, {"private", "acme", "200"},
      {"unlisted", "none", "200"},  {"public", "globex", "200"},
  };
  // Mirrors what the server holds; a new vop starts private, as the lineage test below also reads
  // back.
  std::string stored = "private";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.visibility + " " + c.caller);
    if (c.visibility != stored) {
      set_visibility(c.visibility, stored);
      stored = c.visibility;
    }
    // Left empty for the `none` caller, so that request carries no credentials at all.
    Headers headers;
    if (c.caller == "acme") headers = member_headers(acme(), false);
    if (c.caller == "globex") headers = member_headers(globex(), false);
    auto answered = send("GET", address, control_host, headers);
    // Compared as text against the table, so status 401 becomes "401".
    EXPECT_EQ(std::to_string(answered.status), c.expected) << answered.body;
    // The source document is checked only when it was served: the name and version match, there is
    // one trigger, and the list of secret names is empty.
    if (answered.status == 200) {
      const json body = body_of(answered);
      EXPECT_EQ(body["name"], source.vop.name);
      EXPECT_EQ(body["version"]["id"], source.version.id.str());
      EXPECT_EQ(body["triggers"].size(), 1u);
      EXPECT_EQ(body["secret_names"], json::array());
    }
  }
  // Sent without credentials, yet it is refused as read-only by method.
  EXPECT_EQ(refusal(send("POST", address, control_host)),
            "405 SOURCE_READ_ONLY The source address is read-only.");
  // The source is public at this point, so the 404 below comes from the deletion and not from the
  // visibility.
  ASSERT_EQ(call("DELETE", vop_path).status, 200);
  EXPECT_EQ(send("GET", address, control_host).status, 404);
}

TEST_F(RemixRoutesTest, OnlyTheRoutesOfTheTableAnswer) {
  const std::string unsupported =
      "405 REMIX_OPERATION_UNSUPPORTED This remix or change-request route is not supported.";
  // An unremixed vop answers its lineage with the same bytes as its visibility read:
  // `remixed_from` is null and the visibility is private.
  auto lineage = call("GET", vop_path + "/remix");
  ASSERT_EQ(lineage.status, 200);
  EXPECT_EQ(lineage.body, call("GET", vop_path + "/source-visibility").body);
  EXPECT_EQ(body_of(lineage), (json{{"remixed_from", nullptr}, {"source_visibility", "private"}}));
  // HEAD is answered alongside GET on the lineage route.
  EXPECT_EQ(call("HEAD", vop_path + "/remix").status, 200);

  // A well-formed UUID, so each refusal below is about the method and route, not the ID.
  const std::string id = model::Uuid::v4().str();
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"GET", "/change-requests/" + id}, {"DELETE", "/remix"}, {"GET", "/remix/retry"},
      {"PUT", "/remix"}, {"POST", "/change-requests/" + id}};
  // Each pair is a method that the route table lacks for that path, and each is refused with the
  // same 405.
  for (const auto& [method, rest] : refused)
    EXPECT_EQ(refusal(call(method, vop_path + rest)), unsupported) << method << rest;

  // The apply route itself exists, so a malformed ID is refused as a bad request rather than as
  // unsupported.
  EXPECT_EQ(refusal(call("POST", vop_path + "/change-requests/not-an-id/apply", "{}")),
            "400 INVALID_REQUEST Record and organisation IDs must be UUIDs.");
  // The body lacks `expected_source_visibility` and `confirm_readable_source`, so it does not
  // match the operation.
  EXPECT_EQ(refusal(call("PUT", vop_path + "/source-visibility", R"({"source_visibility":"public"})")),
            "400 INVALID_REQUEST The JSON request does not match this operation.");

  // The retry: only of a remix, never with a body; neither refusal records anything.
  EXPECT_EQ(refusal(call("POST", vop_path + "/remix/retry")), "404 NOT_FOUND This vop or record was not found in your organisation.");
  // With a body the request is refused before the remix check, as 400 rather than the 404 that a
  // plain retry gets here.
  EXPECT_EQ(refusal(call("POST", vop_path + "/remix/retry", "{}")),
            "400 INVALID_REQUEST This operation does not accept a request body.");
  // The history must hold no retry event after either refusal.
  auto history = body_of(call("GET", vop_path + "/history"));
  EXPECT_EQ(history.dump().find("remix.initialization_retried"), std::string::npos);

  // A deleted vop answers 404 before any route is matched.
  ASSERT_EQ(call("DELETE", vop_path).status, 200);
  // GET on the lineage route, allowed before the deletion, now answers 404.
  EXPECT_EQ(call("GET", vop_path + "/remix").status, 404);
  // DELETE on the lineage route was 405 above; once the vop is deleted it answers 404 instead.
  EXPECT_EQ(call("DELETE", vop_path + "/remix").status, 404);
}

TEST_F(RemixRoutesTest, ARetryOfAReadyRemixRecordsItselfAndCopiesNothing) {
  auto made = remix(acme(), unique_label("copy"));
  ASSERT_EQ(made.status, 201) << made.body;
  // The remix's own vop path is built from the `vop.id` in the creation reply.
  const std::string remix_path =
      "/v1/orgs/" + acme().id.str() + "/vops/" + body_of(made)["vop"]["id"].get<std::string>();
  // Sent with no body, since a body is refused on the retry route.
  auto retried = call("POST", remix_path + "/remix/retry");
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(body_of(retried), (json{{"ready", true}}));
  auto history = body_of(call("GET", remix_path + "/history"));
  // Counts every retry event and expects exactly one, with empty details, so a single retry of a
  // ready remix writes one event.
  int retries = 0;
  for (const auto& event : history["events"])
    if (event["kind"] == "remix.initialization_retried") {
      ++retries;
      EXPECT_EQ(event["details"], json::object());
    }
  EXPECT_EQ(retries, 1) << history.dump();
}

TEST_F(RemixRoutesTest, AChangeRequestFromProposalToApplication) {
  const std::string branches = vop_path + "/branches";
  // The branch `dev` is made from `main` at the source version.
  const json branch = {{"name", "dev"}, {"parent", "main"}, {"base_version_id", source.version.id.str()}};
  auto made = call("POST", branches, branch.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  // The save must build on the branch's current version, which the branch creation returned.
  const json save = {{"base_version_id", body_of(made)["branch"]["current_version_id"]},
                     {"files", {{{"path", "main.ts"}, {"content", "export default () => 'dev'"}}}}};
  auto saved = call("PUT", branches + "/dev/files", save.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;

  // The proposal points at the version created by the save, so the request carries the dev
  // content.
  const json proposal = {{"branch", "dev"},
                         {"source_version_id", body_of(saved)["version"]["id"]},
                         {"title", "Ship dev"}};
  auto proposed = call("POST", vop_path + "/change-requests", proposal.dump());
  ASSERT_EQ(proposed.status, 200) << proposed.body;
  const std::string id = body_of(proposed)["id"];
  // Only this one change request exists on the vop.
  auto listed = body_of(call("GET", vop_path + "/change-requests"));
  ASSERT_EQ(listed["change_requests"].size(), 1u);
  EXPECT_EQ(listed["change_requests"][0]["title"], "Ship dev");

  // The preview still checks against the source version, which is the vop's current base, and its
  // plan shows the dev content for main.ts.
  const json preview = {{"base_version_id", source.version.id.str()}, {"preview", true}};
  auto previewed = call("POST", vop_path + "/change-requests/" + id + "/apply", preview.dump());
  ASSERT_EQ(previewed.status, 200) << previewed.body;
  EXPECT_EQ(body_of(previewed)["plan"]["files"]["main.ts"], "export default () => 'dev'");

  // The same apply call without `preview` publishes the change.
  const json publish = {{"base_version_id", source.version.id.str()}};
  auto applied = call("POST", vop_path + "/change-requests/" + id + "/apply", publish.dump());
  ASSERT_EQ(applied.status, 200) << applied.body;
  // The approver is the acme member whose headers made the call.
  EXPECT_EQ(body_of(applied)["approver_id"], acme().member_id.str());
  // A second identical apply is refused with 409 once the request is applied.
  EXPECT_EQ(refusal(call("POST", vop_path + "/change-requests/" + id + "/apply", publish.dump())),
            "409 CHANGE_REQUEST_APPLIED This request has already been applied.");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
