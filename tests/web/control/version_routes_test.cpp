// The version, comparison and history routes through the real router on a loopback server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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
using testing::parsed;
using testing::refusal;

// These routes also take an organisation id, so their bad-id wording differs from the trigger-runs
// one.
const std::string not_uuid = "400 INVALID_REQUEST Record and organisation IDs must be UUIDs.";
const std::string missing = "404 NOT_FOUND This vop or record was not found in your organisation.";

// The helpers send to paths under acme's organisation and build a vop with three versions: the
// created one plus two saves made through the files route.
class VersionRoutesTest : public ControlTest {
 protected:
  static std::string vop(const model::Uuid& id) {
    return "/v1/orgs/" + acme().id.str() + "/vops/" + id.str();
  }

  Reply fetch(const std::string& target) {
    return send("GET", target, control_host, member_headers());
  }
  // post_json declares a JSON content type on top of the member headers.
  Reply post_json(const std::string& target, const std::string& body) {
    auto headers = member_headers();
    headers.emplace_back("content-type", "application/json");
    return send("POST", target, control_host, headers, body);
  }

  // A vop with versions 1 (main.ts, keep.ts, gone.ts) and 2 (main.ts changed, keep.ts, new.ts,
  // main file new.ts).
  struct TwoVersions {
    // `v1` and `v2` come from the two saves. With the created version as sequence 1, v1 is
    // sequence 2 and v2 is sequence 3, which the tests check.
    model::Uuid vop, v1, v2;
  };
  // The first save replaces the created files with main.ts, keep.ts and gone.ts. The second is
  // based on the id the first returned, then changes main.ts, keeps keep.ts, drops gone.ts, adds
  // new.ts and makes new.ts the main file.
  TwoVersions two_versions() {
    auto created = create_vop(acme());
    json save = {{"base_version_id", created.version.id.str()},
                 {"files",
                  {{{"path", "main.ts"}, {"content", "export default () => 2"}},
                   {{"path", "keep.ts"}, {"content", "same"}},
                   {{"path", "new.ts"}, {"content", "fresh"}}}},
                 {"main_file", "new.ts"}};
    // Version 1 gets two more files through a first save, so the comparison has every kind.
    json first = {{"base_version_id", created.version.id.str()},
                  {"files",
                   {{{"path", "main.ts"}, {"content", "export default () => 1"}},
                    {{"path", "keep.ts"}, {"content", "same"}},
                    {{"path", "gone.ts"}, {"content", "old"}}}}};
    auto headers = member_headers();
    headers.emplace_back("content-type", "application/json");
    auto r1 = send("PUT", vop(created.vop.id) + "/files", control_host, headers, first.dump());
    EXPECT_EQ(r1.status, 200) << r1.body;
    // The version id is read from the save reply's version object and parsed back into a Uuid.
    auto v1 = *model::Uuid::parse(parsed(r1)["version"]["id"].get<std::string>());
    save["base_version_id"] = v1.str();
    auto r2 = send("PUT", vop(created.vop.id) + "/files", control_host, headers, save.dump());
    EXPECT_EQ(r2.status, 200) << r2.body;
    auto v2 = *model::Uuid::parse(parsed(r2)["version"]["id"].get<std::string>());
    return {created.vop.id, v1, v2};
  }

  // The soft delete is written directly in SQL, without the DELETE route, with a 30-day recovery
  // window.
  void mark_deleted(const model::Uuid& vop_id) {
    database().exec(
        "SET app.service_role = 'service'; UPDATE vops SET deleted_at = now(), "
        "recover_until = now() + interval '30 days' WHERE id = '" +
        vop_id.str() + "'");
  }
};

TEST_F(VersionRoutesTest, ListsAndReadsVersions) {
  auto t = two_versions();
  // The list is newest first, so index 0 is sequence 3 (v2) and index 2 is the created version.
  // Each entry's files map path to content.
  auto list = fetch(vop(t.vop) + "/versions");
  ASSERT_EQ(list.status, 200) << list.body;
  json versions = parsed(list)["versions"];
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0]["sequence"], 3);
  EXPECT_EQ(versions[2]["sequence"], 1);
  EXPECT_EQ(versions[0]["files"]["new.ts"], "fresh");

  // Reading v1 alone returns the same object as list entry 1, wrapped under "version".
  auto one = fetch(vop(t.vop) + "/versions/" + t.v1.str());
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(parsed(one), (json{{"version", versions[1]}}));

  // A version that belongs to another vop, or a vop that lacks the version, is not found. A
  // non-UUID in either position is not_uuid on the versions and history routes alike. An unknown
  // vop's list is not found.
  auto other = create_vop(acme());
  struct Case {
    std::string target, expected;
  } cases[] = {
      {vop(t.vop) + "/versions/" + other.version.id.str(), missing},
      {vop(other.vop.id) + "/versions/" + t.v1.str(), missing},
      {vop(t.vop) + "/versions/v1", not_uuid},
      {"/v1/orgs/" + acme().id.str() + "/vops/x/versions/" + t.v1.str(), not_uuid},
      {"/v1/orgs/" + acme().id.str() + "/vops/x/versions", not_uuid},
      {"/v1/orgs/" + acme().id.str() + "/vops/x/history", not_uuid},
      {vop(model::Uuid::v4()) + "/versions", missing},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(fetch(c.target)), c.expected) << c.target;
}

TEST_F(VersionRoutesTest, ADeletedVopKeepsOnlyItsHistoryReadable) {
  auto created = create_vop(acme());
  // This uses the DELETE route, unlike mark_deleted, so the history below ends with its event.
  auto deleted = send("DELETE", vop(created.vop.id), control_host, member_headers());
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(refusal(fetch(vop(created.vop.id) + "/versions")), missing);
  EXPECT_EQ(refusal(fetch(vop(created.vop.id) + "/versions/" + created.version.id.str())), missing);
  EXPECT_EQ(refusal(fetch(vop(created.vop.id) + "/diff?from=" + created.version.id.str() +
                          "&to=" + created.version.id.str())),
            missing);

  // History stays readable on the deleted vop, while the versions, single version and diff routes
  // above all answer not found.
  auto history = fetch(vop(created.vop.id) + "/history");
  ASSERT_EQ(history.status, 200) << history.body;
  std::vector<std::string> kinds;
  std::vector<std::int64_t> sequences;
  const json events = parsed(history)["events"];
  for (const auto& e : events) {
    kinds.push_back(e["kind"].get<std::string>());
    sequences.push_back(e["sequence"].get<std::int64_t>());
  }
  ASSERT_FALSE(kinds.empty());
  // Sequences rise through the list, and version.saved comes first, ahead of vop.created.
  EXPECT_EQ(kinds.front(), "version.saved");
  EXPECT_TRUE(std::is_sorted(sequences.begin(), sequences.end()));
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "vop.created"), kinds.end());
  EXPECT_EQ(kinds.back(), "vop.deleted");

  // An unknown vop's history is not found, just like a deleted vop's versions.
  EXPECT_EQ(refusal(fetch(vop(model::Uuid::v4()) + "/history")), missing);
}

TEST_F(VersionRoutesTest, RestoresAVersionAsTheNextOne) {
  auto t = two_versions();
  auto other = create_vop(acme());
  auto gone = create_vop(acme());
  mark_deleted(gone.vop.id);
  // The v1 body and deploy count are captured first to prove afterwards that neither refusals nor
  // the restore changed them.
  const std::string before = fetch(vop(t.vop) + "/versions/" + t.v1.str()).body;
  const std::size_t deploys = runtime->deploys().size();

  // `current` names v2 as the base and passes the base check; `stale` names v1 and is refused as a
  // conflict.
  const std::string current = json{{"base_version_id", t.v2.str()}}.dump();
  const std::string stale = json{{"base_version_id", t.v1.str()}}.dump();
  const std::string unknown = model::Uuid::v4().str();
  auto restore = [&](const model::Uuid& vop_id, const std::string& version) {
    return vop(vop_id) + "/versions/" + version + "/restore";
  };
  // Both ids in this path are non-UUIDs. It shows that the client, content-type and body checks
  // fire before the path is parsed.
  const std::string nowhere = "/v1/orgs/" + acme().id.str() + "/vops/x/versions/y/restore";
  // The router's client check, then the body, {vop}, {version}, and the Store's own order: the
  // live vop, the base, the version to restore.
  struct Case {
    std::string target, content_type, body;
    // When false, member_headers leaves out the client naming that the first case is refused for.
    bool with_client;
    std::string expected;
  } cases[] = {
      {nowhere, "text/plain", "x", false,
       "400 INVALID_REQUEST Name your client with the X-Brevant-Client header."},
      {nowhere, "text/plain", "x", true,
       "415 JSON_REQUIRED Send this request as application/json."},
      {nowhere, "application/json", R"({"base_version_id":"nope"})", true,
       "400 INVALID_REQUEST The JSON request does not match this operation."},
      {nowhere, "application/json", current, true, not_uuid},
      {vop(t.vop) + "/versions/y/restore", "application/json", current, true, not_uuid},
      {restore(gone.vop.id, gone.version.id.str()), "application/json",
       json{{"base_version_id", gone.version.id.str()}}.dump(), true, missing},
      {restore(t.vop, unknown), "application/json", stale, true,
       "409 VERSION_CONFLICT This vop changed since you read it. Review the current version "
       "before saving."},
      {restore(t.vop, unknown), "application/json", current, true, missing},
      {restore(t.vop, other.version.id.str()), "application/json", current, true, missing},
  };
  // Each case sends its own content type with member headers that may lack the client.
  for (const auto& c : cases) {
    auto headers = member_headers(acme(), c.with_client);
    headers.emplace_back("content-type", c.content_type);
    EXPECT_EQ(refusal(send("POST", c.target, control_host, headers, c.body)), c.expected)
        << c.target << " " << c.body;
  }
  // No refusal wrote a version or reached the runtime.
  EXPECT_EQ(parsed(fetch(vop(t.vop) + "/versions"))["versions"].size(), 3u);
  EXPECT_EQ(runtime->deploys().size(), deploys);

  // Restoring v1 against the current base v2 adds sequence 4 with restored_from set to v1. Its
  // files equal v1's, and v1's own reply stays byte for byte as before.
  auto reply = post_json(restore(t.vop, t.v1.str()), current);
  ASSERT_EQ(reply.status, 200) << reply.body;
  json version = parsed(reply)["version"];
  EXPECT_EQ(version["sequence"], 4);
  EXPECT_EQ(version["restored_from"], t.v1.str());
  EXPECT_EQ(version["files"],
            parsed(fetch(vop(t.vop) + "/versions/" + t.v1.str()))["version"]["files"]);
  EXPECT_EQ(fetch(vop(t.vop) + "/versions/" + t.v1.str()).body, before);
  // The new version is live and recorded as a restore of the old one.
  ASSERT_EQ(runtime->deploys().size(), deploys + 1);
  EXPECT_EQ(runtime->deploys().back().version_id.str(), version["id"]);
  EXPECT_EQ(parsed(fetch(vop(t.vop)))["vop"]["current_version_id"], version["id"]);
  const json events = parsed(fetch(vop(t.vop) + "/history"))["events"];
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["kind"], "version.restored");
  EXPECT_EQ(events.back()["details"],
            (json{{"restored_from", t.v1.str()}, {"version_id", version["id"]}}));
}

TEST_F(VersionRoutesTest, ComparesTwoVersionsFileByFile) {
  auto t = two_versions();
  // Passing `to` before `from` in the query still pairs them correctly.
  auto reply = fetch(vop(t.vop) + "/diff?to=" + t.v2.str() + "&from=" + t.v1.str());
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Files are sorted by path. keep.ts is identical in both versions and left out; a removed file
  // has a null after and an added file a null before.
  json expected = {
      {"files",
       {{{"after", nullptr}, {"before", "old"}, {"kind", "removed"}, {"path", "gone.ts"}},
        {{"after", "export default () => 2"},
         {"before", "export default () => 1"},
         {"kind", "modified"},
         {"path", "main.ts"}},
        {{"after", "fresh"}, {"before", nullptr}, {"kind", "added"}, {"path", "new.ts"}}}},
      {"from", t.v1.str()},
      {"main_file", {{"after", "new.ts"}, {"before", "main.ts"}}},
      {"to", t.v2.str()}};
  EXPECT_EQ(parsed(reply), expected);

  // Any text form of the id; the reply names it canonically. The same version twice compares
  // equal.
  std::string upper;
  // Dropping the dashes and upper-casing gives another accepted text form of v1.
  for (char c : t.v1.str())
    if (c != '-') upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  // The same version on both sides gives an empty files array and an unchanged main file. The
  // reply names `from` in canonical lower-case hyphenated form.
  auto same = fetch(vop(t.vop) + "/diff?from=" + upper + "&to=" + t.v1.str());
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(parsed(same), (json{{"files", json::array()},
                                {"from", t.v1.str()},
                                {"main_file", {{"after", "main.ts"}, {"before", "main.ts"}}},
                                {"to", t.v1.str()}}));

  // HEAD runs the same checks and reads, and sends no body.
  auto head = send("HEAD", vop(t.vop) + "/diff?from=" + t.v1.str() + "&to=" + t.v2.str(),
                   control_host, member_headers());
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(send("HEAD", vop(t.vop) + "/diff?to=" + t.v2.str(), control_host, member_headers())
                .status,
            400);
}

TEST_F(VersionRoutesTest, ComparisonQueryRefusalsComeInTheirOrder) {
  auto t = two_versions();
  const std::string from = "from=" + t.v1.str();
  const std::string to = "to=" + t.v2.str();
  const std::string unknown = model::Uuid::v4().str();
  // The refusal texts for missing ids and for a malformed set of parameters.
  const std::string exactly =
      "400 INVALID_REQUEST Diff accepts exactly one from and one to version ID.";
  const std::string no_from = "400 INVALID_REQUEST Supply the from version ID.";
  const std::string no_to = "400 INVALID_REQUEST Supply the to version ID.";
  struct Case {
    std::string vop, query, expected;
  } cases[] = {
      {t.vop.str(), "", no_from},
      {t.vop.str(), "?", no_from},
      {t.vop.str(), "?" + to, no_from},
      {t.vop.str(), "?" + from, no_to},
      // The from version loads before `to` is missed.
      {t.vop.str(), "?from=" + unknown, missing},
      {t.vop.str(), "?" + from + "&to=" + unknown, missing},
      {t.vop.str(), "?" + from + "&" + from, exactly},
      {t.vop.str(), "?" + from + "&" + to + "&x=1", exactly},
      {t.vop.str(), "?From=" + t.v1.str() + "&" + to, exactly},
      {t.vop.str(), "?from=nope&" + to, not_uuid},
      // Pairs are taken in order: the first faulty one decides.
      {t.vop.str(), "?x=1&from=nope", exactly},
      {t.vop.str(), "?from=nope&x=1", not_uuid},
      // The query is read before the path.
      {"nope", "?x=1", exactly},
      {"nope", "?" + from + "&" + to, not_uuid},
      {t.vop.str(), "?from=" + t.v1.str() + "&&to=" + t.v2.str(), "200"},
      {t.vop.str(), "?%66rom=" + t.v1.str() + "&" + to, "200"},
  };
  // For a successful reply `refusal` gives just "200", which the last two cases expect.
  for (const auto& c : cases) {
    // The vop segment comes from the case, so a non-UUID vop can be tried against each query.
    auto reply = fetch("/v1/orgs/" + acme().id.str() + "/vops/" + c.vop + "/diff" + c.query);
    EXPECT_EQ(refusal(reply), c.expected) << c.vop << c.query;
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
