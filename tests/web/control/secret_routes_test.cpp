// A vop's secrets, its attached groups and its export manifest, and the organisation's secret
// groups, through the real router on a loopback server: the replies' exact shapes, the order of
// refusals, the refresh mark a failed runtime leaves, the per-vop path and method table, and
// that no reply and no log line ever carries a value.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "web/control/control_fixture.h"
#include "log/log.h"
#include "secrets/key.h"
#include "secrets/secret_store.h"
#include "store/vop_store.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
using testing::control_host;
using testing::ControlTest;
using testing::keys;
using testing::parsed;
using testing::refusal;
using testing::Reply;

const std::string missing = "404 NOT_FOUND This vop or record was not found in your organisation.";
const std::string not_uuid = "400 INVALID_REQUEST Record and organisation IDs must be UUIDs.";
const std::string mismatch = "400 INVALID_REQUEST The JSON request does not match this operation.";
const std::string no_body = "400 INVALID_REQUEST This operation does not accept a request body.";
const std::string unsupported =
    "405 OPERATION_NOT_SUPPORTED This Store/Secrets route or method is not supported. See "
    "docs/ITEM-7-API.md.";

class SecretRoutesTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    use_vop_store();
    restart();
  }

  static std::string org_path() { return "/v1/orgs/" + acme().id.str(); }
  static std::string groups_path() { return org_path() + "/secret-groups"; }
  static std::string vop_path(const model::Uuid& id) { return "/v1/vops/" + id.str(); }
  static std::string org_vop_path(const model::Uuid& id) {
    return org_path() + "/vops/" + id.str();
  }

  Reply fetch(const std::string& target, std::string_view method = "GET") {
    return send(method, target, control_host, member_headers());
  }
  Reply write(std::string_view method, const std::string& target, std::string_view body = {},
              std::string_view type = "application/json") {
    auto headers = member_headers();
    if (!body.empty() || type != "application/json")
      headers.emplace_back("content-type", std::string(type));
    return send(method, target, control_host, headers, body);
  }
  Reply put_value(const std::string& target, const std::string& value) {
    return write("PUT", target, json{{"value", value}}.dump());
  }
  std::string create_group(const std::string& name) {
    auto created = write("POST", groups_path(), json{{"name", name}}.dump());
    EXPECT_EQ(created.status, 201) << created.body;
    return parsed(created)["group"]["id"].get<std::string>();
  }
};

TEST_F(SecretRoutesTest, VopSecretsAreSetListedAndDeletedThroughBothPrefixes) {
  auto created = create_vop(acme());
  const auto& id = created.vop.id;

  auto empty = fetch(vop_path(id) + "/secrets");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(parsed(empty), (json{{"refresh_pending", false}, {"secrets", json::array()}}));

  // The name segment is percent-decoded.
  auto set = put_value(vop_path(id) + "/secrets/API%5FKEY", "s3cret");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, R"({"name":"API_KEY","refresh_pending":false,"set":true})");
  auto other = put_value(org_vop_path(id) + "/secrets/OTHER", "");
  ASSERT_EQ(other.status, 200) << other.body;

  auto listed = fetch(org_vop_path(id) + "/secrets");
  EXPECT_EQ(listed.body,
            R"({"refresh_pending":false,"secrets":[)"
            R"({"group_id":null,"group_name":null,"name":"API_KEY","set":true},)"
            R"({"group_id":null,"group_name":null,"name":"OTHER","set":true}]})");

  auto deleted = write("DELETE", vop_path(id) + "/secrets/OTHER");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"deleted":true,"name":"OTHER","refresh_pending":false})");
  EXPECT_EQ(refusal(write("DELETE", vop_path(id) + "/secrets/OTHER")), missing);

  // A group attached, listed, its names seen by the vop, then detached.
  const std::string group_name = ControlTest::unique_label("shared");
  const std::string group_id = create_group(group_name);
  ASSERT_EQ(put_value(groups_path() + "/" + group_id + "/secrets/TOKEN", "g").status, 200);
  auto attached = write("PUT", vop_path(id) + "/secret-groups/" + group_id);
  ASSERT_EQ(attached.status, 200) << attached.body;
  EXPECT_EQ(attached.body, R"({"attached":true})");
  EXPECT_EQ(parsed(fetch(vop_path(id) + "/secret-groups")),
            (json{{"groups", {{{"id", group_id}, {"name", group_name}}}}}));
  EXPECT_EQ(parsed(fetch(vop_path(id) + "/secrets"))["secrets"][1],
            (json{{"group_id", group_id}, {"group_name", group_name}, {"name", "TOKEN"}, {"set", true}}));
  EXPECT_EQ(refusal(put_value(vop_path(id) + "/secrets/TOKEN", "mine")),
            "409 SECRET_NAME_CONFLICT This name already comes from the vop or an attached group. "
            "Remove the duplicate before applying this change.");
  auto detached = write("DELETE", org_vop_path(id) + "/secret-groups/" + group_id);
  EXPECT_EQ(detached.body, R"({"detached":true})");
  EXPECT_EQ(refusal(write("DELETE", org_vop_path(id) + "/secret-groups/" + group_id)), missing);
}

TEST_F(SecretRoutesTest, VopSecretRefusalsComeInTheirOrder) {
  auto created = create_vop(acme());
  const std::string base = vop_path(created.vop.id);
  struct Case {
    std::string method, target, body, type, expected;
  };
  const std::vector<Case> cases = {
      {"PUT", base + "/secrets/API_KEY", R"({"value":"x","extra":1})", "application/json", mismatch},
      {"PUT", base + "/secrets/api_key", R"({"value":"x"})", "application/json",
       "400 INVALID_REQUEST Use an uppercase environment name; runtime and VOP_ names are "
       "reserved."},
      {"PUT", base + "/secrets/API_KEY", R"({"value":"x"})", "text/plain",
       "415 JSON_REQUIRED Send this request as application/json."},
      {"PUT", base + "/secrets/API_KEY", R"({"value":"a\u0000"})", "application/json",
       "400 INVALID_REQUEST Secret values must be NUL-free and at most 65536 bytes."},
      {"DELETE", base + "/secrets/lower", "x", "application/json", no_body},
      {"DELETE", base + "/secrets/NEVER", "", "application/json", missing},
      {"PUT", base + "/secret-groups/not-a-uuid", "", "application/json", not_uuid},
      {"PUT", base + "/secret-groups/" + model::Uuid::v4().str(), "", "application/json", missing},
      {"DELETE", base + "/secret-groups/x", "{}", "application/json", no_body},
      {"PUT", base + "/secrets/%FF", R"({"value":"x"})", "application/json",
       "400 INVALID_REQUEST Resource paths must use valid UTF-8."},
      {"PUT", vop_path(model::Uuid::v4()) + "/secrets/X", R"({"value":"x"})", "application/json",
       missing},
  };
  for (const auto& c : cases) {
    auto headers = member_headers();
    if (!c.body.empty()) headers.emplace_back("content-type", c.type);
    EXPECT_EQ(refusal(send(c.method, c.target, control_host, headers, c.body)), c.expected)
        << c.method << " " << c.target;
  }
  // Without the client header a write is refused by the router before the resource.
  auto anonymous = send("PUT", base + "/secrets/API_KEY", control_host,
                        member_headers(acme(), false), R"({"value":"x"})");
  EXPECT_EQ(anonymous.status, 400);
  EXPECT_EQ(parsed(fetch(base + "/secrets"))["secrets"], json::array());
}

TEST_F(SecretRoutesTest, PathsAndMethodsOutsideTheTableAreNotSupported) {
  auto created = create_vop(acme());
  const std::string base = vop_path(created.vop.id);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET", "/db/query"},          {"POST", "/db/tables"},
      {"PUT", "/db/export"},         {"PATCH", "/db/tables/t/rows/1"},
      {"GET", "/db/tables/t/row"},   {"GET", "/db/tables/t/Rows/1"},
      {"GET", "/db/tables/t/rows/1/x"}, {"POST", "/secrets"},
      {"GET", "/secrets/API_KEY"},   {"PATCH", "/secrets/API_KEY"},
      {"POST", "/secret-groups/x"},  {"GET", "/export"},
      {"PUT", "/export/manifest"},   {"GET", "/Secrets"},
      {"GET", "/nothing"},           {"OPTIONS", "/secrets"},
  };
  for (const auto& [method, path] : cases) {
    auto headers = member_headers();
    headers.emplace_back("content-type", "application/json");
    EXPECT_EQ(refusal(send(method, base + path, control_host, headers, "{}")), unsupported)
        << method << " " << path;
  }
}

TEST_F(SecretRoutesTest, FailedRefreshIsReportedAndLeavesTheMarkForTheListing) {
  auto created = create_vop(acme());
  const std::string base = org_vop_path(created.vop.id);
  runtime->refuse_stops(ApiError(503, "SUPERVISOR_UNAVAILABLE", "down"));
  auto set = put_value(base + "/secrets/API_KEY", "v");
  EXPECT_EQ(refusal(set),
            "503 SECRET_REFRESH_PENDING The secret change is saved. Runtime refresh failed; the "
            "next request retries before running.");
  EXPECT_EQ(parsed(set)["error"]["details"], (json{{"change_committed", true}}));
  auto listed = parsed(fetch(base + "/secrets"));
  EXPECT_EQ(listed["refresh_pending"], true);
  EXPECT_EQ(listed["secrets"][0]["name"], "API_KEY");

  // The next change finds the runtime back and settles both.
  runtime->refuse_stops(std::nullopt);
  ASSERT_EQ(write("DELETE", base + "/secrets/API_KEY").status, 200);
  EXPECT_EQ(parsed(fetch(base + "/secrets"))["refresh_pending"], false);
}

TEST_F(SecretRoutesTest, ManifestDescribesTheVopWithoutSqlOrValues) {
  auto created = create_vop(acme());
  const auto& id = created.vop.id;
  const model::Author saver{model::AuthorKind::member, acme().member_id, "t", std::nullopt};
  auto v2 = run(store->save(acme().id, id, saver,
                            model::SaveFiles{created.version.id, std::nullopt, {{"main.ts", "2"}}}));
  ASSERT_TRUE(v2);
  auto v3 = run(store->save(acme().id, id, saver,
                            model::SaveFiles{v2->id, std::nullopt, {{"main.ts", "3"}}}));
  ASSERT_TRUE(v3);
  ASSERT_EQ(put_value(vop_path(id) + "/secrets/API_KEY", "manifest-value").status, 200);

  auto manifest = fetch(vop_path(id) + "/export/manifest");
  ASSERT_EQ(manifest.status, 200) << manifest.body;
  const json body = parsed(manifest);
  EXPECT_EQ(keys(body),
            (std::vector<std::string>{"format", "secret_names", "store", "versions", "vop"}));
  EXPECT_EQ(body["format"], "vop-manifest-v1");
  EXPECT_EQ(body["vop"]["id"], id.str());
  std::vector<std::int64_t> sequences;
  for (const auto& v : body["versions"]) sequences.push_back(v["sequence"].get<std::int64_t>());
  EXPECT_EQ(sequences, (std::vector<std::int64_t>{3, 2, 1}));
  EXPECT_EQ(body["versions"][0]["files"]["main.ts"], "3");
  EXPECT_EQ(body["secret_names"],
            (json::array({{{"group_id", nullptr}, {"group_name", nullptr}, {"name", "API_KEY"},
                           {"set", true}}})));
  EXPECT_EQ(body["store"], (json{{"files", "/v1/vops/" + id.str() + "/store/files/export"},
                                 {"sql", "/v1/vops/" + id.str() + "/db/export"}}));
  EXPECT_EQ(manifest.body.find("manifest-value"), std::string::npos);

  database().exec("SET app.service_role = 'service'; UPDATE vops SET deleted_at = now(), "
                  "recover_until = now() + interval '30 days' WHERE id = '" + id.str() + "'");
  EXPECT_EQ(refusal(fetch(org_vop_path(id) + "/export/manifest")), missing);
}

TEST_F(SecretRoutesTest, SecretGroupsAreCreatedListedReadAndChanged) {
  // Groups of the suite's organisation outlive each test: names are made unique.
  const std::string name = ControlTest::unique_label("ops");
  auto created = write("POST", groups_path(), json{{"name", name}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const json group = parsed(created)["group"];
  EXPECT_EQ(keys(parsed(created)), std::vector<std::string>{"group"});
  EXPECT_EQ(keys(group), (std::vector<std::string>{"id", "name"}));
  const std::string id = group["id"].get<std::string>();
  EXPECT_EQ(refusal(write("POST", groups_path(), json{{"name", name}}.dump())),
            "409 ALREADY_EXISTS This name or record is already reserved.");
  EXPECT_EQ(write("POST", groups_path(), json{{"name", " " + name}}.dump()).status, 201);
  EXPECT_EQ(refusal(write("POST", groups_path(), R"({"name":"a\tb"})")),
            "400 INVALID_REQUEST Group names must contain 1–128 bytes without control "
            "characters.");

  auto set = put_value(groups_path() + "/" + id + "/secrets/TOKEN", "group-value");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, R"({"name":"TOKEN","set":true})");
  EXPECT_EQ(parsed(fetch(groups_path() + "/" + id + "/secrets")),
            (json{{"secrets",
                   {{{"group_id", id}, {"group_name", name}, {"name", "TOKEN"}, {"set", true}}}}}));
  auto deleted = write("DELETE", groups_path() + "/" + id + "/secrets/TOKEN");
  EXPECT_EQ(deleted.body, R"({"deleted":true,"name":"TOKEN"})");

  const json events = parsed(fetch(groups_path() + "/" + id + "/history"))["events"];
  ASSERT_EQ(events.size(), 3u);
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e["kind"].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"secret_group.created", "group_secret.set",
                                             "group_secret.deleted"}));
  EXPECT_LT(events[0]["sequence"].get<std::int64_t>(), events[2]["sequence"].get<std::int64_t>());
  EXPECT_EQ(keys(events[1]),
            (std::vector<std::string>{"author_id", "author_kind", "client", "created_at",
                                      "details", "group_id", "kind", "org_id", "sequence"}));
  EXPECT_EQ(events[1]["details"], (json{{"name", "TOKEN"}}));

  // Two groups: a padded name is another name.
  std::vector<std::string> listed;
  const json all = parsed(fetch(groups_path()));
  for (const auto& g : all["groups"]) {
    const std::string n = g["name"].get<std::string>();
    if (n == name || n == " " + name) listed.push_back(n);
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{" " + name, name}));

  auto head = fetch(groups_path() + "/" + id + "/history", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(SecretRoutesTest, SecretGroupRefusalsComeInTheirOrder) {
  const std::string unknown = model::Uuid::v4().str();
  const std::string known = create_group(ControlTest::unique_label("g"));
  struct Case {
    std::string method, path, body, type, expected;
  };
  const std::vector<Case> cases = {
      {"GET", "/" + unknown + "/secrets", "", "", missing},
      {"GET", "/nope/secrets", "", "", not_uuid},
      {"GET", "/nope/history", "", "", not_uuid},
      {"GET", "/" + known, "", "", unsupported},
      {"DELETE", "/" + known, "", "", unsupported},
      {"GET", "/" + known + "/secrets/TOKEN", "", "", unsupported},
      {"POST", "/" + known, "", "", unsupported},
      {"PATCH", "", "", "", unsupported},
      {"GET", "/" + known + "/other", "", "", unsupported},
      {"GET", "/" + known + "/secrets/A/B", "", "", unsupported},
      {"PUT", "/nope/secrets/TOKEN", R"({"value":"x"})", "text/plain",
       "415 JSON_REQUIRED Send this request as application/json."},
      {"PUT", "/nope/secrets/TOKEN", R"({"value":"x"})", "application/json", not_uuid},
      {"DELETE", "/nope/secrets/TOKEN", "x", "application/json", no_body},
      {"DELETE", "/" + known + "/secrets/NEVER", "", "", missing},
      {"PUT", "/" + known + "/secrets/lower", R"({"value":"x"})", "application/json",
       "400 INVALID_REQUEST Use an uppercase environment name; runtime and VOP_ names are "
       "reserved."},
      {"PUT", "/" + unknown + "/secrets/TOKEN", R"({"value":"x"})", "application/json", missing},
      {"POST", "", R"({"name":"x","other":1})", "application/json", mismatch},
  };
  for (const auto& c : cases) {
    auto headers = member_headers();
    if (!c.type.empty()) headers.emplace_back("content-type", c.type);
    EXPECT_EQ(refusal(send(c.method, groups_path() + c.path, control_host, headers, c.body)),
              c.expected)
        << c.method << " " << c.path;
  }
  // The history of a group the organisation lacks is simply empty; a GET with a body is
  // answered as usual.
  auto history = send("GET", groups_path() + "/" + unknown + "/history", control_host,
                      member_headers(), "ignored");
  EXPECT_EQ(parsed(history), (json{{"events", json::array()}}));
  // An empty client name passes the router but not the store.
  auto headers = member_headers(acme(), false);
  headers.emplace_back("x-brevant-client", "");
  headers.emplace_back("content-type", "application/json");
  EXPECT_EQ(refusal(send("POST", groups_path(), control_host, headers, R"({"name":"n"})")),
            "400 INVALID_REQUEST A nonempty author ID and client of 1–128 bytes are required.");
  // Another organisation's member is refused by the router.
  EXPECT_EQ(fetch(groups_path(), "GET").status, 200);
  EXPECT_EQ(send("GET", groups_path(), control_host, member_headers(globex())).status, 403);
}

TEST_F(SecretRoutesTest, NoReplyAndNoLogLineCarriesAValue) {
  log::Capture capture;
  auto created = create_vop(acme());
  const auto& id = created.vop.id;
  const std::string value = "v4lue-" + ControlTest::unique_label("leak");
  const std::string group_id = create_group(ControlTest::unique_label("leak-group"));

  std::vector<Reply> replies;
  replies.push_back(put_value(vop_path(id) + "/secrets/OWN", value));
  replies.push_back(put_value(groups_path() + "/" + group_id + "/secrets/SHARED", value));
  replies.push_back(write("PUT", vop_path(id) + "/secret-groups/" + group_id));
  // A refused change and a failed refresh, too.
  replies.push_back(put_value(vop_path(id) + "/secrets/SHARED", value));
  runtime->refuse_stops(ApiError(503, "SUPERVISOR_UNAVAILABLE", "down"));
  replies.push_back(put_value(vop_path(id) + "/secrets/OWN", value));
  runtime->refuse_stops(std::nullopt);
  for (const std::string& path :
       {vop_path(id) + "/secrets", org_vop_path(id) + "/secrets", vop_path(id) + "/secret-groups",
        vop_path(id) + "/export/manifest", groups_path(), groups_path() + "/" + group_id + "/secrets",
        groups_path() + "/" + group_id + "/history", org_path() + "/vops/" + id.str() + "/history"})
    replies.push_back(fetch(path));

  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[3].status, 409);
  EXPECT_EQ(replies[4].status, 503);
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.body.find(value), std::string::npos) << reply.body;
    EXPECT_NE(reply.status, 500) << reply.body;
  }
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.message.find(value), std::string::npos);
    for (const auto& field : event.fields)
      EXPECT_EQ(field.value.find(value), std::string::npos) << event.message;
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
