// The branch routes through the real router on a loopback server: the route table and its
// refusals, the reply shapes, and the order in which a change reads its path, its body and its
// caller. What the operations write is tested with the operations themselves (tests/branches).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_fixture.h"
#include "json/strict.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
using testing::body_of;
using testing::control_host;
using testing::ControlTest;
using testing::keys;
using testing::Reply;
using testing::refusal;

// `refusal` renders a reply as status, code and message. Because the expected string starts with
// "405", matching it also fixes the status.
const std::string unsupported =
    "405 BRANCH_OPERATION_UNSUPPORTED This branch route or method is not supported.";

// Each test gets its own vop, whose main branch holds the creation version kept in `created`.
// `branches` is the collection path that every case extends.
class BranchRoutesTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    created = create_vop(acme());
    branches = "/v1/orgs/" + acme().id.str() + "/vops/" + created.vop.id.str() + "/branches";
  }

  // Passing `as_json` false leaves out the content type, which is how the 415 cases are produced.
  Reply call(std::string_view method, const std::string& target, const std::string& body = {},
             bool as_json = true) {
    auto headers = member_headers();
    if (as_json) headers.emplace_back("content-type", "application/json");
    return send(method, target, control_host, headers, body);
  }

  // The current version of a branch, as its route shows it.
  std::string head_of(const std::string& name) {
    // Every change needs its branch's current head as `base_version_id`, so callers read it again
    // after each save instead of reusing an older value.
    const json one = body_of(call("GET", branches + "/" + name));
    return one["branch"]["current_version_id"].get<std::string>();
  }

  // A new branch of main and a save on it that changes main.ts; the new head.
  std::string dev_with_a_save() {
    // This uses EXPECT, not ASSERT, because gtest's ASSERT macros return from the enclosing
    // function and need a void return, and this helper returns the new head.
    const json create = {{"name", "dev"}, {"parent", "main"}, {"base_version_id", head_of("main")}};
    auto made = call("POST", branches, create.dump());
    EXPECT_EQ(made.status, 200) << made.body;
    const json save = {{"base_version_id", head_of("dev")},
                       {"files", {{{"path", "main.ts"}, {"content", "dev"}}}}};
    auto saved = call("PUT", branches + "/dev/files", save.dump());
    EXPECT_EQ(saved.status, 200) << saved.body;
    return body_of(saved)["version"]["id"].get<std::string>();
  }

  db::Created created;
  std::string branches;
};

// Every method and path combination here is missing from the route table and must give the same
// 405 refusal, with empty details and no Allow header.
TEST_F(BranchRoutesTest, OnlyTheRoutesOfTheTableAnswer) {
  const std::string id = model::Uuid::v4().str();
  struct Case {
    const char* method;
    std::string rest;
  };
  const Case cases[] = {
      {"DELETE", ""},
      {"PATCH", ""},
      {"PUT", ""},
      {"DELETE", "/main"},
      {"POST", "/main"},
      {"PUT", "/main"},
      {"GET", "/main/versions/" + id},
      {"POST", "/main/versions"},
      {"GET", "/main/files"},
      {"POST", "/main/files"},
      {"GET", "/main/merge"},
      {"PUT", "/main/merge"},
      {"POST", "/main/other"},
      {"POST", "/main/versions/" + id + "/other"},
      {"PUT", "/main/versions/" + id + "/restore"},
      {"POST", "/main/versions/" + id + "/restore/again"},
  };
  for (const auto& c : cases) {
    // A body that would be read is never looked at.
    auto reply = call(c.method, branches + c.rest, "{");
    EXPECT_EQ(refusal(reply), unsupported) << c.method << " " << c.rest;
    if (reply.status == 405) {
      EXPECT_EQ(body_of(reply)["error"]["details"], json::object()) << c.rest;
      EXPECT_EQ(reply.header("allow"), nullptr) << c.rest;
    }
  }
}

TEST_F(BranchRoutesTest, ReadRoutes) {
  const std::string dev_head = dev_with_a_save();

  auto listed = call("GET", branches);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json list = body_of(listed);
  ASSERT_EQ(list["branches"].size(), 2u);
  // Main is listed first, with a null parent and the vop's own name as its preview label. Dev's
  // label is the vop name plus "--dev". The keys are compared against a sorted list because `keys`
  // returns them in the object's sorted order.
  EXPECT_EQ(list["branches"][0],
            (json{{"current_version_id", created.version.id.str()}, {"name", "main"},
                  {"parent", nullptr}, {"preview_label", created.vop.name}}));
  EXPECT_EQ(list["branches"][1]["preview_label"], created.vop.name + "--dev");
  EXPECT_EQ(keys(list["branches"][1]),
            (std::vector<std::string>{"current_version_id", "name", "parent", "preview_label"}));

  // HEAD answers as GET does, without the body.
  auto headed = call("HEAD", branches);
  EXPECT_EQ(headed.status, listed.status);
  ASSERT_NE(headed.header("content-type"), nullptr);
  EXPECT_EQ(*headed.header("content-type"), *listed.header("content-type"));
  EXPECT_EQ(headed.body, "");

  auto one = call("GET", branches + "/dev");
  ASSERT_EQ(one.status, 200) << one.body;
  const json dev = body_of(one);
  EXPECT_EQ(keys(dev), (std::vector<std::string>{"branch", "version"}));
  EXPECT_EQ(dev["branch"]["parent"], "main");
  EXPECT_EQ(dev["version"]["id"], dev_head);
  EXPECT_EQ(dev["version"]["files"], (json{{"main.ts", "dev"}}));

  // Only the versions saved on the branch, newest first, each with its link's fields.
  auto versions = call("GET", branches + "/dev/versions");
  ASSERT_EQ(versions.status, 200) << versions.body;
  const json saved = body_of(versions)["versions"];
  // Dev has two versions, where the first is the one before its save and the second is the save,
  // ordered by descending sequence. Main lists only its creation version, so versions saved on dev
  // do not appear there.
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0]["id"], dev_head);
  EXPECT_GT(saved[0]["sequence"].get<int>(), saved[1]["sequence"].get<int>());
  for (const auto& v : saved) {
    EXPECT_EQ(v["branch"], "dev");
    EXPECT_TRUE(v.contains("approver_id") && v["approver_id"].is_null()) << v.dump();
    EXPECT_TRUE(v.contains("approver_client") && v["approver_client"].is_null()) << v.dump();
    EXPECT_TRUE(v.contains("author_label")) << v.dump();
  }
  const json on_main = body_of(call("GET", branches + "/main/versions"))["versions"];
  ASSERT_EQ(on_main.size(), 1u);
  EXPECT_EQ(on_main[0]["id"], created.version.id.str());

  // An unknown or malformed name finds nothing; a deleted vop has no branches to show.
  EXPECT_EQ(call("GET", branches + "/nowhere").status, 404);
  // A name that cannot be a label is answered with 404, like an unknown one, rather than 400.
  EXPECT_EQ(call("GET", branches + "/Not%20A%20Label/versions").status, 404);
  // The raw SQL soft-deletes the vop under the service role. After that, both a single branch and
  // the list answer 404.
  database().exec("SET app.service_role = 'service'; UPDATE vops SET deleted_at = now(), "
                  "recover_until = now() + interval '30 days' WHERE id = '" +
                  created.vop.id.str() + "'");
  EXPECT_EQ(call("GET", branches + "/dev").status, 404);
  EXPECT_EQ(call("GET", branches).status, 404);
}

// A change reads its path first, then the content type, then the body's shape, then the values. No
// case gets far enough to create a branch.
TEST_F(BranchRoutesTest, ChangesReadTheirPathAndBodyInOrder) {
  const std::string main_head = head_of("main");
  const json create = {{"name", "dev"}, {"parent", "main"}, {"base_version_id", main_head}};
  struct Case {
    const char* method;
    std::string rest;
    std::string body;
    bool as_json;
    std::string outcome;
  };
  const std::string json_required = "415 JSON_REQUIRED Send this request as application/json.";
  const std::string mismatch = "400 INVALID_REQUEST The JSON request does not match this operation.";
  // The restore cases show the id is parsed before anything else: a bad UUID gives 400 even
  // without a JSON content type, while a valid one goes on to 415. A null `preview` fails the
  // merge's shape check.
  const Case cases[] = {
      {"POST", "", create.dump(), false, json_required},
      {"POST", "", R"({"name":"dev","parent":"main"})", true, mismatch},
      {"POST", "", R"({"name":"main","parent":"main","base_version_id":")" + main_head + "\"}", true,
       "400 INVALID_REQUEST Choose a lowercase DNS branch name other than main."},
      {"PUT", "/main/files", "{}", false, json_required},
      // The restore's id comes before its body.
      {"POST", "/main/versions/not-a-uuid/restore", "", false,
       "400 INVALID_REQUEST Record and organisation IDs must be UUIDs."},
      {"POST", "/main/versions/" + main_head + "/restore", "", false, json_required},
      {"POST", "/main/merge",
       R"({"source":"dev","base_version_id":")" + main_head + R"(","source_version_id":")" +
           main_head + R"(","preview":null})",
       true, mismatch},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(call(c.method, branches + c.rest, c.body, c.as_json)), c.outcome)
        << c.method << " " << c.rest << " " << c.body;
  // None of them made a branch.
  EXPECT_EQ(body_of(call("GET", branches))["branches"].size(), 1u);
}

TEST_F(BranchRoutesTest, ChangeReplies) {
  const std::string main_head = head_of("main");
  const std::string dev_head = dev_with_a_save();

  auto made = call("POST", branches,
                   json{{"name", "other"}, {"parent", "main"}, {"base_version_id", main_head}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(keys(body_of(made)), std::vector<std::string>{"branch"});
  EXPECT_EQ(body_of(made)["branch"]["preview_label"], created.vop.name + "--other");

  // Restoring main's version onto dev: a new version of dev, restored from it.
  auto restored = call("POST", branches + "/dev/versions/" + main_head + "/restore",
                       json{{"base_version_id", dev_head}}.dump());
  ASSERT_EQ(restored.status, 200) << restored.body;
  const json version = body_of(restored);
  EXPECT_EQ(keys(version), std::vector<std::string>{"version"});
  EXPECT_EQ(version["version"]["restored_from"], main_head);
  const std::string restored_head = version["version"]["id"];
  EXPECT_EQ(refusal(call("POST", branches + "/dev/versions/" + main_head + "/restore",
                         json{{"base_version_id", dev_head}}.dump())).substr(0, 20),
            "409 VERSION_CONFLICT");

  // Main moved meanwhile, so main.ts conflicts; the preview names the merge base.
  const json save = {{"base_version_id", main_head},
                     {"files", {{{"path", "main.ts"}, {"content", "main"}}}}};
  auto main_saved = call("PUT", branches + "/main/files", save.dump());
  ASSERT_EQ(main_saved.status, 200) << main_saved.body;
  const std::string target = body_of(main_saved)["version"]["id"];
  EXPECT_EQ(target, head_of("main"));

  // dev changes main.ts again on top of the restore.
  const json back = {{"base_version_id", restored_head},
                     {"files", {{{"path", "main.ts"}, {"content", "dev again"}}}}};
  auto dev_saved = call("PUT", branches + "/dev/files", back.dump());
  ASSERT_EQ(dev_saved.status, 200) << dev_saved.body;
  const std::string source = body_of(dev_saved)["version"]["id"];

  // The preview names `main_head` as the merge base, main's new head as the target and dev's head
  // as the source. It reports main.ts as the one conflict, and its diff is an empty array.
  json merge = {{"source", "dev"}, {"base_version_id", target}, {"source_version_id", source},
                {"preview", true}};
  auto previewed = call("POST", branches + "/main/merge", merge.dump());
  ASSERT_EQ(previewed.status, 200) << previewed.body;
  const json preview = body_of(previewed);
  EXPECT_EQ(keys(preview), (std::vector<std::string>{"base_version_id", "diff", "plan",
                                                     "source_version_id", "target_version_id"}));
  EXPECT_EQ(preview["base_version_id"], main_head);
  EXPECT_EQ(preview["target_version_id"], target);
  EXPECT_EQ(preview["source_version_id"], source);
  ASSERT_EQ(preview["plan"]["conflicts"].size(), 1u);
  EXPECT_EQ(preview["plan"]["conflicts"][0]["path"], "main.ts");
  EXPECT_EQ(preview["diff"], json::array());

  // Without the preview flag and with the conflict unresolved, the merge is refused with 409. Its
  // details carry the same plan the preview showed.
  merge.erase("preview");
  auto refused = call("POST", branches + "/main/merge", merge.dump());
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(body_of(refused)["error"]["details"], (json{{"plan", preview["plan"]}}));

  // With a resolution for main.ts, the merge yields a new version with the file contents shown.
  // That version becomes main's head, while dev stays at `source`.
  merge["resolutions"] = {{"main.ts", "both"}};
  auto merged = call("POST", branches + "/main/merge", merge.dump());
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(keys(body_of(merged)), std::vector<std::string>{"version"});
  EXPECT_EQ(body_of(merged)["version"]["files"], (json{{"main.ts", "both"}}));
  EXPECT_EQ(head_of("main"), body_of(merged)["version"]["id"]);
  EXPECT_EQ(head_of("dev"), source);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
