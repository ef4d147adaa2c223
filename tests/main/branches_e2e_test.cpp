// Branches end to end: the real service, the platform stand-in, a real supervisor and Deno. A
// branch's preview address answers the branch's own code while the vop's own address still
// answers main; after a merge that needed a resolution, main answers the resolution.
#include <string>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_visit.h"
#include "service_fixture.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

using namespace e2e;
class BranchesEndToEnd : public ServiceWithSupervisor {
 protected:
  // The reserved labels are read from the stand-in's test routes.
  BranchesEndToEnd() { with_standin_controls_ = true; }
};

Json answering(const std::string& text) {
  return Json::array({file("main.ts", "export default () => new Response('" + text + "');\n")});
}

TEST_F(BranchesEndToEnd, APreviewAnswersItsBranchAndAResolvedMergeReachesMain) {
  auto created = api("POST", "/vops", Json{{"name", "shop"}, {"main_file", "main.ts"}, {"files", answering("main v1")}});
  ASSERT_EQ(created.status, 201) << created.body.dump();
  const std::string vop_id = created.body["vop"]["id"];
  const std::string first = created.body["version"]["id"];
  const std::string token = created.body["bypass_token"]["token"];
  const std::string branches = "/vops/" + vop_id + "/branches";
  const std::string own = "shop.acme.vops.localhost";
  const std::string preview = "shop--dev.acme.vops.localhost";

  auto made = api("POST", branches, Json{{"name", "dev"}, {"parent", "main"}, {"base_version_id", first}});
  ASSERT_EQ(made.status, 200) << made.body.dump();
  EXPECT_EQ(made.body["branch"]["preview_label"], "shop--dev");
  // The platform holds the preview label for this vop.
  auto labels = send(http::Request{.method = "GET", .url = standin_base_ + "/__standin/labels", .headers = {}, .body = {}});
  bool held = false;
  for (const auto& entry : Json::parse(labels.body))
    held = held || (entry["label"] == "shop--dev" && entry["owner_id"] == vop_id);
  EXPECT_TRUE(held) << labels.body;

  auto saved = api("PUT", branches + "/dev/files",
                   Json{{"base_version_id", made.body["branch"]["current_version_id"]}, {"files", answering("dev")}});
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  const std::string dev_head = saved.body["version"]["id"];
  EXPECT_EQ(visit_host(port_, preview, "/", token), std::pair(200, std::string("dev")));
  EXPECT_EQ(visit_host(port_, own, "/", token), std::pair(200, std::string("main v1")));

  // main moves on through the vop's own save, so both sides changed main.ts.
  auto main_saved = api("PUT", "/vops/" + vop_id + "/files", Json{{"base_version_id", first}, {"files", answering("main v2")}});
  ASSERT_EQ(main_saved.status, 200) << main_saved.body.dump();
  const std::string main_head = main_saved.body["version"]["id"];

  const Json merge = {{"source", "dev"}, {"base_version_id", main_head}, {"source_version_id", dev_head}};
  auto refused = api("POST", branches + "/main/merge", merge);
  ASSERT_EQ(refused.status, 409) << refused.body.dump();
  EXPECT_EQ(refused.body["error"]["code"], "MERGE_CONFLICT");
  EXPECT_EQ(refused.body["error"]["details"]["plan"]["conflicts"][0]["path"], "main.ts");
  EXPECT_EQ(visit_host(port_, own, "/", token), std::pair(200, std::string("main v2")));

  Json resolved = merge;
  resolved["resolutions"] = {{"main.ts", "export default () => new Response('resolved');\n"}};
  auto merged = api("POST", branches + "/main/merge", resolved);
  ASSERT_EQ(merged.status, 200) << merged.body.dump();
  EXPECT_EQ(visit_host(port_, own, "/", token), std::pair(200, std::string("resolved")));
  EXPECT_EQ(visit_host(port_, preview, "/", token), std::pair(200, std::string("dev")));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
