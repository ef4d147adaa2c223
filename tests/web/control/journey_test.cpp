// One member drives a vop's whole life over the JSON control API, through request entry and the
// real router on a loopback socket: each step starts from what the previous replies said, as a
// client would, so a reply shape that one route writes and the next cannot use shows up here.
#include <gtest/gtest.h>

#include "web/control/control_fixture.h"
#include "json/strict.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
using testing::ControlTest;
using testing::Reply;

class JourneyTest : public ControlTest {
 protected:
  // A request as the member, with a JSON body when one is given; the reply must have `status`.
  json call(std::string_view method, const std::string& rest, int status,
            const std::optional<json>& body = std::nullopt) {
    auto headers = member_headers();
    if (body) headers.emplace_back("content-type", "application/json");
    const std::string target = "/v1/orgs/" + acme().id.str() + rest;
    Reply reply = send(method, target, testing::control_host, headers, body ? body->dump() : "");
    EXPECT_EQ(reply.status, status) << method << " " << target << "\n" << reply.body;
    if (method == "HEAD" || reply.body.empty()) return json();
    return brevant_vops::json::parse_strict(reply.body).value_or(json());
  }
};

TEST_F(JourneyTest, CreateSaveCompareSwitchShareDeleteAndRecover) {
  const std::string name = unique_label("journey");
  const json main_v1 = {{"path", "main.ts"}, {"content", "export default () => 'one';\n"}};
  auto created = call("POST", "/vops", 201,
                      json{{"name", name}, {"main_file", "main.ts"}, {"files", json::array({main_v1})}});
  ASSERT_TRUE(created["vop"].is_object()) << created;
  const std::string vop = "/vops/" + created["vop"]["id"].get<std::string>();
  const std::string first = created["version"]["id"];
  EXPECT_EQ(created["address"], "https://" + name + "." + acme().slug + "." +
                                    std::string(testing::app_domain));
  EXPECT_TRUE(created["bypass_token"]["token"].is_string()) << created;

  // The new vop is listed and reads back with its first version.
  auto listed = call("GET", "/vops", 200);
  bool found = false;
  for (const auto& v : listed["vops"]) found = found || v["id"] == created["vop"]["id"];
  EXPECT_TRUE(found) << listed;
  auto read = call("GET", vop, 200);
  EXPECT_EQ(read["version"]["id"], first);
  EXPECT_EQ(read["files"]["main.ts"], main_v1["content"]);

  // A save on the version read makes the second one; a save on the stale one is refused.
  const json main_v2 = {{"path", "main.ts"}, {"content", "export default () => 'two';\n"}};
  auto saved = call("PUT", vop + "/files", 200,
                    json{{"base_version_id", first}, {"files", json::array({main_v2})}});
  const std::string second = saved["version"]["id"];
  EXPECT_NE(second, first);
  auto stale = call("PUT", vop + "/files", 409,
                    json{{"base_version_id", first}, {"files", json::array({main_v2})}});
  EXPECT_EQ(stale["error"]["code"], "VERSION_CONFLICT");

  // Both versions are listed, compare with each other and show in the history.
  auto versions = call("GET", vop + "/versions", 200);
  EXPECT_EQ(versions["versions"].size(), 2u) << versions;
  auto diff = call("GET", vop + "/diff?from=" + first + "&to=" + second, 200);
  EXPECT_EQ(diff["from"], first) << diff;
  EXPECT_EQ(diff["to"], second) << diff;
  EXPECT_FALSE(call("GET", vop + "/history", 200).empty());
  EXPECT_EQ(call("GET", vop + "/versions/" + first, 200)["version"]["id"], first);

  // Restoring the first version makes a third whose files are the first's.
  auto restored = call("POST", vop + "/versions/" + first + "/restore", 200,
                       json{{"base_version_id", second}});
  const std::string third = restored["version"]["id"];
  EXPECT_NE(third, second);
  EXPECT_EQ(call("GET", vop, 200)["files"]["main.ts"], main_v1["content"]);

  // Switched off and on again.
  auto off = call("POST", vop + "/disable", 200, json{{"reason", "Maintenance window"}});
  EXPECT_FALSE(off["vop"]["disabled_at"].is_null()) << off;
  auto on = call("POST", vop + "/enable", 200);
  EXPECT_TRUE(on["vop"]["disabled_at"].is_null()) << on;

  // A second bypass token is minted, listed without its text, and revoked.
  auto minted = call("POST", vop + "/bypass-tokens", 201, json{{"name", "reviewer"}});
  ASSERT_TRUE(minted.is_object()) << minted;
  auto tokens = call("GET", vop + "/bypass-tokens", 200);
  std::string reviewer;
  for (const auto& token : tokens.at("tokens")) {
    EXPECT_FALSE(token.contains("token")) << token;
    if (token["name"] == "reviewer") reviewer = token["id"];
  }
  ASSERT_FALSE(reviewer.empty()) << tokens;
  call("DELETE", vop + "/bypass-tokens/" + reviewer, 200);

  // Runs, logs and usage read without a single run.
  EXPECT_TRUE(call("GET", vop + "/runs", 200).is_object());
  EXPECT_TRUE(call("GET", vop + "/logs", 200).is_object());
  EXPECT_TRUE(call("GET", "/usage", 200).is_object());

  // Deleted: gone from reads and the list, present in the recovery list; then recovered with
  // its last version.
  call("DELETE", vop, 200);
  call("GET", vop, 404);
  auto recovery = call("GET", "/recovery", 200);
  EXPECT_NE(recovery.dump().find(created["vop"]["id"].get<std::string>()), std::string::npos)
      << recovery;
  call("POST", vop + "/recover", 200);
  auto back = call("GET", vop, 200);
  EXPECT_EQ(back["version"]["id"], third);
  EXPECT_TRUE(back["vop"]["deleted_at"].is_null());

  // Every version the journey made reached the runtime.
  EXPECT_GE(runtime->deploys().size(), 3u);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
