// Deletion, recovery and the recovery list on the real router and a loopback server, with the
// platform's hosting calls made to the authentication stand-in.
#include <gtest/gtest.h>

#include "auth/platform_hosting.h"
#include "web/control/control_fixture.h"
#include "json/strict.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
using testing::ControlTest;
using testing::Reply;
using testing::body_of;

// use_platform_hosting() points the store at the hosting routes of the service behind standin().
// Tests can then script its answers and read its calls back through standin().calls().
class LifecycleRoutesTest : public ControlTest {
 protected:
  // The Store from now on calls the stand-in's hosting routes, as the service does.
  void use_platform_hosting() {
    // "cb" is the callback token that expect_hosting_calls_name() later expects on every hosting
    // call.
    platform = auth::PlatformHosting::create(standin().base(), "cb").value();
    db::StoreOptions options;
    options.pool_connections = 12;
    // The store is rebuilt with the platform as its hosting and put into state before restart(),
    // so the restarted router uses it.
    store = std::make_shared<const db::Store>(pool(), runtime, platform, 30, options);
    state.store = store;
    restart();
  }

  // A branch of the vop whose preview label the platform holds for it.
  std::string branch(const db::Created& c, const std::string& name) {
    // The label is the vop name, "--" and the branch name; for example, vop "shop" and branch "a"
    // give "shop--a".
    const std::string label = c.vop.name + "--" + name;
    // The branch row is inserted in the service role, with values joined into the SQL text; every
    // value here is a test-made id or name.
    database().exec("SET app.service_role = 'service'; INSERT INTO vop_branches (org_id, vop_id, "
                    "name, parent, preview_label, current_version_id) VALUES ('" +
                    c.vop.org_id.str() + "', '" + c.vop.id.str() + "', '" + name + "', 'main', '" +
                    label + "', '" + c.version.id.str() + "')");
    // The reservation is awaited through run() and must succeed. Without it, the platform would
    // hold no label for the later tombstone and restore calls.
    EXPECT_TRUE(run(platform->reserve(c.vop.org_id, label, c.vop.id)));
    return label;
  }

  // The stand-in's hosting calls since the last clear, as "tombstone label" lines.
  std::vector<std::string> hosting_calls() {
    // Skips calls outside the hosting prefix. For example, a call to
    // /v1/internal/hosting/tombstone with label "shop" becomes "tombstone shop".
    std::vector<std::string> out;
    const std::string prefix = "/v1/internal/hosting/";
    for (const auto& call : standin().calls()) {
      const auto path = call["path"].get<std::string>();
      if (!path.starts_with(prefix)) continue;
      out.push_back(path.substr(prefix.size()) + " " + call["body"]["label"].get<std::string>());
    }
    return out;
  }

  // Every hosting call went to the stand-in with the callback token, for this vop of this
  // organisation.
  void expect_hosting_calls_name(const db::Created& c) {
    // Only hosting calls are checked. owner_id is the vop's id for branch labels as well as for
    // the vop's own name.
    for (const auto& call : standin().calls()) {
      if (!call["path"].get<std::string>().starts_with("/v1/internal/hosting/")) continue;
      EXPECT_EQ(call["headers"]["x-callback-token"], "cb") << call.dump();
      EXPECT_EQ(call["body"]["org_id"], c.vop.org_id.str()) << call.dump();
      EXPECT_EQ(call["body"]["owner_id"], c.vop.id.str()) << call.dump();
    }
  }

  // The event kinds from the vop's history route, in reply order. Comparing the lists taken before
  // and after a refused change shows it wrote no event.
  std::vector<std::string> history_kinds(const db::Created& c) {
    std::vector<std::string> out;
    // The reply is held by name: a loop over a member of a temporary would outlive it.
    const json history =
        body_of(send("GET", vop_path(c, "/history"), testing::control_host, member_headers()));
    for (const auto& e : history["events"]) out.push_back(e["kind"].get<std::string>());
    return out;
  }

  // Lists the organisation's recovery list as its member and expects 200.
  json recovery_list(const testing::TestOrg& org) {
    auto reply = send("GET", "/v1/orgs/" + org.id.str() + "/recovery", testing::control_host,
                      member_headers(org));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return body_of(reply);
  }

  // Always under acme's id, so it fits only acme's vops.
  std::string vop_path(const db::Created& c, const std::string& rest = {}) const {
    return "/v1/orgs/" + acme().id.str() + "/vops/" + c.vop.id.str() + rest;
  }

  std::shared_ptr<auth::PlatformHosting> platform;
};

// A delete tombstones the vop's own name first, then each branch label; a recover restores them in
// the same order. A second delete, and a recover of a live vop, are refused.
TEST_F(LifecycleRoutesTest, DeleteAndRecoverTombstoneAndRestoreEveryLabel) {
  use_platform_hosting();
  auto c = create_vop(acme());
  auto b = branch(c, "b");
  auto a = branch(c, "a");
  // Clears the reservations made by branch(), so that only the delete's hosting calls are
  // compared.
  standin().clear_calls();

  auto deleted = send("DELETE", vop_path(c), testing::control_host, member_headers());
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  auto vop = body_of(deleted);
  // The delete reply holds the single key "vop".
  ASSERT_EQ(vop.size(), 1u);
  EXPECT_EQ(vop["vop"]["id"], c.vop.id.str());
  EXPECT_TRUE(vop["vop"]["deleted_at"].is_string());
  // The expected order puts a's label before b's, although b's branch was created first.
  EXPECT_EQ(hosting_calls(), (std::vector<std::string>{"tombstone " + c.vop.name, "tombstone " + a,
                                                       "tombstone " + b}));
  expect_hosting_calls_name(c);

  auto listed = body_of(send("GET", "/v1/orgs/" + acme().id.str() + "/recovery",
                             testing::control_host, member_headers()));
  ASSERT_EQ(listed.size(), 1u);
  bool found = false;
  for (const auto& v : listed["vops"]) found = found || v["id"] == c.vop.id.str();
  EXPECT_TRUE(found);
  EXPECT_EQ(outcome(send("GET", vop_path(c), testing::control_host, member_headers())),
            "404 NOT_FOUND");
  // Deleting an already deleted vop is 404, the same as reading it.
  EXPECT_EQ(outcome(send("DELETE", vop_path(c), testing::control_host, member_headers())),
            "404 NOT_FOUND");

  standin().clear_calls();
  auto recovered = send("POST", vop_path(c, "/recover"), testing::control_host, member_headers());
  ASSERT_EQ(recovered.status, 200) << recovered.body;
  EXPECT_TRUE(body_of(recovered)["vop"]["deleted_at"].is_null());
  EXPECT_EQ(hosting_calls(), (std::vector<std::string>{"restore " + c.vop.name, "restore " + a,
                                                       "restore " + b}));
  expect_hosting_calls_name(c);
  EXPECT_EQ(send("GET", vop_path(c), testing::control_host, member_headers()).status, 200);
  // Recovering a vop that is not deleted is 400.
  EXPECT_EQ(outcome(send("POST", vop_path(c, "/recover"), testing::control_host, member_headers())),
            "400 INVALID_REQUEST");
}

// A one-time 503 on b's tombstone leaves the delete committed. The reply says which labels are
// pending, and repeating the same delete finishes the work.
TEST_F(LifecycleRoutesTest, ARefusedPreviewLabelIsReportedAndFinishedByRepeating) {
  use_platform_hosting();
  auto c = create_vop(acme());
  auto a = branch(c, "a");
  auto b = branch(c, "b");
  // Only the first tombstone call for label b gets the 503; later calls get the normal answer.
  standin().script({{"path", "/v1/internal/hosting/tombstone"}, {"label", b}, {"status", 503},
                    {"body", {{"error", "busy"}}}, {"times", 1}});

  auto refused = send("DELETE", vop_path(c), testing::control_host, member_headers());
  EXPECT_EQ(refused.status, 503);
  // The reply is a 503 but carries no retry-after header.
  EXPECT_EQ(refused.header("retry-after"), nullptr);
  // The pending list holds both branch labels, a as well as b, though only b's call was refused.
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
  auto again = send("DELETE", vop_path(c), testing::control_host, member_headers());
  EXPECT_EQ(again.status, 200) << again.body;
  // The repeat tombstones both branch labels again, but not the vop's own name.
  EXPECT_EQ(hosting_calls(), (std::vector<std::string>{"tombstone " + a, "tombstone " + b}));
}

// When the platform refuses the vop's own name, the change does not happen: the reply is 503
// ADDRESS_SERVICE_UNAVAILABLE, the vop reads as before, and its history gains no event. The cases
// cover conflict, server-error and redirect answers, for delete and for recover.
TEST_F(LifecycleRoutesTest, APlatformRefusalOfTheVopsOwnNameChangesNothing) {
  use_platform_hosting();
  struct Case {
    std::string name;
    bool recover;
    std::string call;
    int platform_status;
    std::string vop_read;
  };
  // vop_read is "200" for delete cases, where the vop stays live, and "404 NOT_FOUND" for recover
  // cases, where it stays deleted.
  const std::vector<Case> cases = {
      {"delete, tombstone answered 409", false, "tombstone", 409, "200"},
      {"delete, tombstone answered 500", false, "tombstone", 500, "200"},
      {"recover, restore answered 409", true, "restore", 409, "404 NOT_FOUND"},
      {"recover, restore answered 302", true, "restore", 302, "404 NOT_FOUND"},
  };
  for (const auto& k : cases) {
    auto c = create_vop(acme());
    if (k.recover) {
      // Recover cases first delete the vop without a script, so there is a deleted vop to recover.
      ASSERT_EQ(send("DELETE", vop_path(c), testing::control_host, member_headers()).status, 200)
          << k.name;
    }
    const auto before = history_kinds(c);
    // The location header is sent with every scripted answer. In the 302 case, even a redirect
    // pointing elsewhere counts as a refusal.
    standin().script({{"path", "/v1/internal/hosting/" + k.call},
                      {"label", c.vop.name},
                      {"status", k.platform_status},
                      {"headers", {{"location", "https://elsewhere.test/"}}},
                      {"times", 1}});
    auto refused = k.recover ? send("POST", vop_path(c, "/recover"), testing::control_host,
                                    member_headers())
                             : send("DELETE", vop_path(c), testing::control_host,
                                    member_headers());
    EXPECT_EQ(outcome(refused), "503 ADDRESS_SERVICE_UNAVAILABLE") << k.name;
    EXPECT_EQ(outcome(send("GET", vop_path(c), testing::control_host, member_headers())),
              k.vop_read)
        << k.name;
    EXPECT_EQ(history_kinds(c), before) << k.name;
  }
}

// Deleted vops are listed, including one whose recovery window has closed; the live vop is not.
// Recovering the expired one is 410, and another organisation's list is empty.
TEST_F(LifecycleRoutesTest, TheRecoveryListHoldsEveryDeletedVopAndNoLiveOne) {
  auto live = create_vop(acme());
  auto first = create_vop(acme());
  auto expired = create_vop(acme());
  ASSERT_EQ(send("DELETE", vop_path(first), testing::control_host, member_headers()).status, 200);
  ASSERT_EQ(send("DELETE", vop_path(expired), testing::control_host, member_headers()).status,
            200);
  // Setting recover_until to deleted_at closes the recovery window already.
  database().exec("SET app.service_role = 'service'; UPDATE vops SET recover_until = deleted_at "
                  "WHERE id = '" + expired.vop.id.str() + "'");

  auto listed = recovery_list(acme());
  // The reply holds the single key "vops".
  ASSERT_EQ(listed.size(), 1u);
  std::vector<std::string> ours;
  for (const auto& v : listed["vops"]) {
    EXPECT_TRUE(v["deleted_at"].is_string() && v["recover_until"].is_string()) << v.dump();
    const auto id = v["id"].get<std::string>();
    // The list can hold other deleted vops of acme, so only this test's three ids are collected.
    // The live one must not turn up among them.
    if (id == first.vop.id.str() || id == expired.vop.id.str() || id == live.vop.id.str())
      ours.push_back(id);
  }
  // Most recently changed first; an expired vop stays listed.
  EXPECT_EQ(ours, (std::vector<std::string>{expired.vop.id.str(), first.vop.id.str()}));
  EXPECT_EQ(outcome(send("POST", vop_path(expired, "/recover"), testing::control_host,
                         member_headers())),
            "410 RECOVERY_EXPIRED");

  // Another organisation sees none of them.
  EXPECT_EQ(recovery_list(globex()), (json{{"vops", json::array()}}));
}

// Each request below is built to fail one check while passing every check before it. The order
// shown is: body, record id, headers, existence, method, runtime.
TEST_F(LifecycleRoutesTest, RefusalsComeInTheRoutesOrder) {
  auto c = create_vop(acme());
  const std::string no_body = "This operation does not accept a request body.";
  // A malformed id combined with a body is refused for the body, so the body is checked before the
  // id.
  auto with_body = send("DELETE", "/v1/orgs/" + acme().id.str() + "/vops/not-a-uuid",
                        testing::control_host, member_headers(), "{}");
  EXPECT_EQ(outcome(with_body), "400 INVALID_REQUEST");
  EXPECT_EQ(body_of(with_body)["error"]["message"], no_body);
  // Without a body, the same malformed id is what gets refused.
  auto bad_id = send("POST", "/v1/orgs/" + acme().id.str() + "/vops/not-a-uuid/recover",
                     testing::control_host, member_headers());
  EXPECT_EQ(body_of(bad_id)["error"]["message"], "Record and organisation IDs must be UUIDs.");
  // The same delete, sent with member_headers(acme(), false), is refused with 400.
  EXPECT_EQ(outcome(send("DELETE", vop_path(c), testing::control_host,
                         member_headers(acme(), false))),
            "400 INVALID_REQUEST");
  // A well-formed id that names no vop is 404.
  EXPECT_EQ(outcome(send("POST", "/v1/orgs/" + acme().id.str() + "/vops/" +
                                     model::Uuid::v4().str() + "/recover",
                         testing::control_host, member_headers())),
            "404 NOT_FOUND");
  // A path that exists refuses an unsupported method with 405: PATCH on the vop, GET on recover
  // and POST on the recovery list.
  EXPECT_EQ(outcome(send("PATCH", vop_path(c), testing::control_host, member_headers())),
            "405 OPERATION_NOT_SUPPORTED");
  EXPECT_EQ(outcome(send("GET", vop_path(c, "/recover"), testing::control_host, member_headers())),
            "405 OPERATION_NOT_SUPPORTED");
  EXPECT_EQ(outcome(send("POST", "/v1/orgs/" + acme().id.str() + "/recovery",
                         testing::control_host, member_headers())),
            "405 OPERATION_NOT_SUPPORTED");

  // Without a runtime nothing changes.
  runtime->refuse_stops(runtime::not_configured());
  EXPECT_EQ(outcome(send("DELETE", vop_path(c), testing::control_host, member_headers())),
            "503 RUNTIME_NOT_CONFIGURED");
  // The refused delete left the vop readable.
  EXPECT_EQ(send("GET", vop_path(c), testing::control_host, member_headers()).status, 200);
  // The default hosting recorded no tombstone, so the runtime refusal came before any address
  // change.
  EXPECT_TRUE(hosting->tombstoned().empty());

  // HEAD on the recovery list answers 200 with an empty body.
  auto head = send("HEAD", "/v1/orgs/" + acme().id.str() + "/recovery", testing::control_host,
                   member_headers());
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
