// Deletion, recovery and the recovery list on the real router and a loopback server, with the
// platform's hosting calls made to the authentication stand-in.
#include <gtest/gtest.h>

#include "auth/platform_hosting.h"
#include "control_fixture.h"
#include "json/strict.h"

namespace brevant_vops::web {
namespace {

using nlohmann::json;
using testing::ControlTest;
using testing::Reply;

// Parses strictly. A body that fails to parse becomes a null json, so the size checks and key
// lookups that follow fail as assertions instead of throwing.
json body_of(const Reply& reply) {
  return brevant_vops::json::parse_strict(reply.body).value_or(json());
}

class LifecycleRoutesTest : public ControlTest {
 protected:
  // The Store from now on calls the stand-in's hosting routes, as the service does.
  void use_platform_hosting() {
    platform = auth::PlatformHosting::create(standin().base(), "cb").value();
    db::StoreOptions options;
    options.pool_connections = 12;
    // The Store is rebuilt with this hosting client and put into state. restart() makes the server
    // serve the new state.
    store = std::make_shared<const db::Store>(pool(), runtime, platform, 30, options);
    state.store = store;
    restart();
  }

  // A branch of the vop whose preview label the platform holds for it.
  std::string branch(const db::Created& c, const std::string& name) {
    // A preview label is the vop name, "--", then the branch name.
    const std::string label = c.vop.name + "--" + name;
    // The branch row is inserted directly under the service role, pointing at the vop's created
    // version, so no branch route is involved.
    database().exec("SET app.service_role = 'service'; INSERT INTO vop_branches (org_id, vop_id, "
                    "name, parent, preview_label, current_version_id) VALUES ('" +
                    c.vop.org_id.str() + "', '" + c.vop.id.str() + "', '" + name + "', 'main', '" +
                    label + "', '" + c.version.id.str() + "')");
    // Reserving the label on the platform for this vop is what later tombstone and restore calls
    // act on.
    EXPECT_TRUE(run(platform->reserve(c.vop.org_id, label, c.vop.id)));
    return label;
  }

  // The stand-in's hosting calls since the last clear, as "tombstone label" lines.
  std::vector<std::string> hosting_calls() {
    std::vector<std::string> out;
    const std::string prefix = "/v1/internal/hosting/";
    // Only calls under the hosting prefix are kept. Each becomes its last path segment, e.g.
    // "tombstone", followed by the label from the request body.
    for (const auto& call : standin().calls()) {
      const auto path = call["path"].get<std::string>();
      if (!path.starts_with(prefix)) continue;
      out.push_back(path.substr(prefix.size()) + " " + call["body"]["label"].get<std::string>());
    }
    return out;
  }

  std::string vop_path(const db::Created& c, const std::string& rest = {}) const {
    return "/v1/orgs/" + acme().id.str() + "/vops/" + c.vop.id.str() + rest;
  }

  std::shared_ptr<auth::PlatformHosting> platform;
};

TEST_F(LifecycleRoutesTest, DeleteAndRecoverTombstoneAndRestoreEveryLabel) {
  use_platform_hosting();
  auto c = create_vop(acme());
  auto b = branch(c, "b");
  auto a = branch(c, "a");
  // Clearing here leaves only the calls that the delete itself makes.
  standin().clear_calls();

  auto deleted = send("DELETE", vop_path(c), testing::control_host, member_headers());
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  auto vop = body_of(deleted);
  ASSERT_EQ(vop.size(), 1u);
  EXPECT_EQ(vop["vop"]["id"], c.vop.id.str());
  EXPECT_TRUE(vop["vop"]["deleted_at"].is_string());
  // The vop's own name is tombstoned first, then the branch labels. Here a comes before b even
  // though b was created first.
  EXPECT_EQ(hosting_calls(), (std::vector<std::string>{"tombstone " + c.vop.name, "tombstone " + a,
                                                       "tombstone " + b}));

  // The recovery list is an object with a single "vops" key, and it must contain the deleted vop.
  auto listed = body_of(send("GET", "/v1/orgs/" + acme().id.str() + "/recovery",
                             testing::control_host, member_headers()));
  ASSERT_EQ(listed.size(), 1u);
  bool found = false;
  for (const auto& v : listed["vops"]) found = found || v["id"] == c.vop.id.str();
  EXPECT_TRUE(found);
  // A deleted vop is hidden: reading it and deleting it again both give 404.
  EXPECT_EQ(outcome(send("GET", vop_path(c), testing::control_host, member_headers())),
            "404 NOT_FOUND");
  EXPECT_EQ(outcome(send("DELETE", vop_path(c), testing::control_host, member_headers())),
            "404 NOT_FOUND");

  standin().clear_calls();
  auto recovered = send("POST", vop_path(c, "/recover"), testing::control_host, member_headers());
  ASSERT_EQ(recovered.status, 200) << recovered.body;
  EXPECT_TRUE(body_of(recovered)["vop"]["deleted_at"].is_null());
  EXPECT_EQ(hosting_calls(), (std::vector<std::string>{"restore " + c.vop.name, "restore " + a,
                                                       "restore " + b}));
  EXPECT_EQ(send("GET", vop_path(c), testing::control_host, member_headers()).status, 200);
  // Recovering a vop that is not deleted is a 400.
  EXPECT_EQ(outcome(send("POST", vop_path(c, "/recover"), testing::control_host, member_headers())),
            "400 INVALID_REQUEST");
}

TEST_F(LifecycleRoutesTest, ARefusedPreviewLabelIsReportedAndFinishedByRepeating) {
  use_platform_hosting();
  auto c = create_vop(acme());
  auto a = branch(c, "a");
  auto b = branch(c, "b");
  standin().script({{"path", "/v1/internal/hosting/tombstone"}, {"label", b}, {"status", 503},
                    {"body", {{"error", "busy"}}}, {"times", 1}});

  auto refused = send("DELETE", vop_path(c), testing::control_host, member_headers());
  // The refusal has no retry-after header. Its details say the deletion is already committed, name
  // the cause, and list both preview labels as pending.
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("retry-after"), nullptr);
  EXPECT_EQ(body_of(refused),
            (json{{"error",
                   {{"code", "PREVIEW_CLAIM_SYNC_PENDING"},
                    {"message",
                     "The vop lifecycle change is committed, but preview hostname "
                     "synchronization failed. Retry the same delete or recover action."},
                    {"details",
                     {{"cause", "ADDRESS_SERVICE_UNAVAILABLE"},
                      {"change_committed", true},
                      {"deleted", true},
                      {"pending_preview_labels", {a, b}},
                      {"vop_id", c.vop.id.str()}}}}}}));

  standin().clear_calls();
  // Unlike the plain second delete above (404), repeating the delete after a pending sync
  // succeeds. It tombstones only the preview labels again, not the vop name.
  auto again = send("DELETE", vop_path(c), testing::control_host, member_headers());
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(hosting_calls(), (std::vector<std::string>{"tombstone " + a, "tombstone " + b}));
}

TEST_F(LifecycleRoutesTest, RefusalsComeInTheRoutesOrder) {
  auto c = create_vop(acme());
  const std::string no_body = "This operation does not accept a request body.";
  // A body is refused before the malformed id is looked at.
  auto with_body = send("DELETE", "/v1/orgs/" + acme().id.str() + "/vops/not-a-uuid",
                        testing::control_host, member_headers(), "{}");
  EXPECT_EQ(outcome(with_body), "400 INVALID_REQUEST");
  EXPECT_EQ(body_of(with_body)["error"]["message"], no_body);
  auto bad_id = send("POST", "/v1/orgs/" + acme().id.str() + "/vops/not-a-uuid/recover",
                     testing::control_host, member_headers());
  EXPECT_EQ(body_of(bad_id)["error"]["message"], "Record and organisation IDs must be UUIDs.");
  // member_headers(acme(), false) is refused with 400 before the vop is touched.
  EXPECT_EQ(outcome(send("DELETE", vop_path(c), testing::control_host,
                         member_headers(acme(), false))),
            "400 INVALID_REQUEST");
  // A well-formed but unknown vop id is a 404 for recovery too.
  EXPECT_EQ(outcome(send("POST", "/v1/orgs/" + acme().id.str() + "/vops/" +
                                     model::Uuid::v4().str() + "/recover",
                         testing::control_host, member_headers())),
            "404 NOT_FOUND");
  // Unsupported methods on the vop, on its recover path and on the recovery list each give 405.
  EXPECT_EQ(outcome(send("PATCH", vop_path(c), testing::control_host, member_headers())),
            "405 OPERATION_NOT_SUPPORTED");
  EXPECT_EQ(outcome(send("GET", vop_path(c, "/recover"), testing::control_host, member_headers())),
            "405 OPERATION_NOT_SUPPORTED");
  EXPECT_EQ(outcome(send("POST", "/v1/orgs/" + acme().id.str() + "/recovery",
                         testing::control_host, member_headers())),
            "405 OPERATION_NOT_SUPPORTED");

  // Without a runtime nothing changes.
  runtime->refuse_stops(runtime::not_configured());
  // The delete is refused with 503, the vop is still readable, and nothing has been tombstoned.
  EXPECT_EQ(outcome(send("DELETE", vop_path(c), testing::control_host, member_headers())),
            "503 RUNTIME_NOT_CONFIGURED");
  EXPECT_EQ(send("GET", vop_path(c), testing::control_host, member_headers()).status, 200);
  EXPECT_TRUE(hosting->tombstoned().empty());

  // HEAD on the recovery list answers 200 with an empty body.
  auto head = send("HEAD", "/v1/orgs/" + acme().id.str() + "/recovery", testing::control_host,
                   member_headers());
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

}  // namespace
}  // namespace brevant_vops::web
