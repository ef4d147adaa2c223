// Change requests against the real database: proposals from a child branch and from a remix,
// their listing, and their application (preview, publish, refusals, and never twice).
#include "remix_fixture.h"

#include "branches/changes.h"
#include "branches/records.h"
#include "remix/apply.h"
#include "remix/change_requests.h"

namespace brevant_vops::testing::remix_fixture {
namespace {
namespace BV_FILE_SCOPE {

namespace branches = brevant_vops::branches;

class ChangeRequestTest : public RemixTest {
 protected:
  void SetUp() override {
    owner = new_owner();
    target = create(owner, label("shop"), {{"main.ts", "main v1"}, {"lib.ts", "lib v1"}});
  }

  model::Uuid org() const { return owner.org_id; }
  model::Uuid vop() const { return target.vop.id; }

  // value() unwraps the head, so this is only called for branches the test knows exist.
  model::Version head(const model::Uuid& org, const model::Uuid& vop, const std::string& name) {
    return run(branches::head(store, org, vop, name)).value();
  }
  model::Version head(const std::string& name) { return head(org(), vop(), name); }

  // Forks the new branch at the parent's current head. A failed ASSERT only returns from this
  // helper, not from the calling test.
  void child(const std::string& name, const std::string& parent = "main") {
    auto made = run(branches::create(store, org(), vop(), author, {name, parent, head(parent).id}));
    ASSERT_TRUE(made) << made.error().debug();
  }
  // Passes the branch's current head as the base, so the save never meets a stale-version
  // conflict, and returns the new version for later comparison.
  model::Version save_on(const std::string& branch, std::vector<model::FileInput> files) {
    model::SaveFiles body{head(branch).id, std::nullopt, std::move(files)};
    return run(branches::save(store, org(), vop(), branch, author, std::move(body))).value();
  }

  // The proposer defaults to the fixture author; the remix test passes the remixer's author
  // instead.
  Result<nlohmann::json> propose(const model::Uuid& org, const model::Uuid& vop,
                                 const std::string& branch, const model::Uuid& version,
                                 std::string title = "Please take this",
                                 std::optional<model::Author> by = std::nullopt) {
    return run(remix::propose(store, org, vop, {branch, version, std::move(title)},
                              by.value_or(author)));
  }
  // Proposes whatever the branch holds at this moment.
  Result<nlohmann::json> propose(const std::string& branch, std::string title = "Please take this") {
    return propose(org(), vop(), branch, head(branch).id, std::move(title));
  }

  // The approver is always the fixture's approver member, distinct from the proposing author, so
  // tests can tell the two apart in replies and history.
  Result<nlohmann::json> apply(const model::Uuid& org, const model::Uuid& vop,
                               const std::string& id, remix::Apply body) {
    return run(remix::apply(store, approver, org, vop, model::Uuid::parse(id).value(),
                            std::move(body)));
  }
  Result<nlohmann::json> apply(const std::string& id, remix::Apply body) {
    return apply(org(), vop(), id, std::move(body));
  }

  // concat_ws joins the columns with single spaces and skips NULL values, so a NULL column
  // shortens the string instead of adding an empty field.
  std::optional<std::string> request(const std::string& id, const std::string& columns) {
    return scalar("SELECT concat_ws(' '," + columns + ") FROM vop_change_requests WHERE id='" +
                  id + "'");
  }
  // Only the change_requests array of the listing reply.
  nlohmann::json listed(const model::Uuid& org, const model::Uuid& vop) {
    return run(remix::list(store, org, vop)).value()["change_requests"];
  }
  // Reads the version's link row as one JSON object so branch, merge parent and approver can be
  // checked in a single expectation.
  nlohmann::json link(const std::string& version) {
    return nlohmann::json::parse(*scalar(
        "SELECT json_build_object('branch',branch,'merge_parent_id',merge_parent_id,"
        "'approver_id',approver_id,'approver_client',approver_client)::text FROM "
        "vop_version_links WHERE version_id='" + version + "'"));
  }

  db::Owner owner;
  db::Created target;
  // Its client string "approving-client" is what the tests look for in replies, links and history
  // details.
  model::Author approver = brevant_vops::testing::store::member("approving-client");
};

TEST_F(ChangeRequestTest, AChildProposesToItsParentAtTheirMergeBase) {
  // Taken before dev exists, this is the merge base the request must record, even after main moves
  // on.
  const auto fork = head("main").id;
  child("dev");
  save_on("main", {{"main.ts", "main v2"}, {"lib.ts", "lib v1"}});
  const auto proposed = save_on("dev", {{"main.ts", "main v1"}, {"lib.ts", "lib dev"}});
  // The surrounding spaces show that the title is stored as sent, untrimmed.
  auto made = propose("dev", "  Dev's lib  ");
  ASSERT_TRUE(made) << made.error().debug();
  const std::string id = (*made)["id"];
  // The reply is exactly the request id and its target; for a child branch the target org and vop
  // are its own.
  EXPECT_EQ(*made, (nlohmann::json{{"id", id},
                                   {"target_branch", "main"},
                                   {"target_org_id", org().str()},
                                   {"target_vop_id", vop().str()}}));
  // The base is where dev left main, not main's head; the title is kept as sent.
  EXPECT_EQ(request(id, "base_version_id,originating_version_id,originating_branch,title"),
            fork.str() + " " + proposed.id.str() + " dev   Dev's lib  ");

  // A grandchild proposes to its own parent.
  child("feature", "dev");
  save_on("feature", {{"main.ts", "main v1"}, {"lib.ts", "lib feature"}});
  // feature's parent is dev, so this request targets dev, not main.
  auto nested = propose("feature");
  ASSERT_TRUE(nested) << nested.error().debug();
  EXPECT_EQ((*nested)["target_branch"], "dev");

  // Newest first, never with files; the event is on the target, by the proposer.
  auto requests = listed(org(), vop());
  // Both requests are on the same vop; index 0 is the later one.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["id"], (*nested)["id"]);
  EXPECT_EQ(requests[1]["id"], id);
  EXPECT_FALSE(requests[0].contains("files"));
  // A request not yet applied lists applied_version_id as null.
  EXPECT_EQ(requests[1]["applied_version_id"], nullptr);
  EXPECT_EQ(count("SELECT count(*) FROM history_events WHERE vop_id='" + vop().str() +
                  "' AND kind='change_request.proposed' AND details->>'request_id'='" + id + "'"),
            1);
}

TEST_F(ChangeRequestTest, ProposalRefusalsWriteNothing) {
  child("dev");
  save_on("dev", {{"main.ts", "main v1"}, {"lib.ts", "lib dev"}});
  // main's head is the point dev forked from, and dev has since moved past it, so offering it as
  // dev's version is stale.
  const auto stale = head("main").id;
  struct Case {
    std::string branch;
    std::optional<model::Uuid> version;
    std::string title;
    std::string expected;
  };
  // The second title is 201 bytes as sent and is refused, though it trims to 200 characters. main
  // has no parent to propose to. The unknown branch is refused with 404.
  const std::vector<Case> cases = {
      {"dev", std::nullopt, " \t ", "400 INVALID_REQUEST"},
      {"dev", std::nullopt, " " + std::string(200, 'a'), "400 INVALID_REQUEST"},
      {"main", std::nullopt, "From main", "400 INVALID_REQUEST"},
      {"dev", stale, "Stale", "409 VERSION_CONFLICT"},
      {"nope", stale, "Unknown", "404 NOT_FOUND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch + " " + c.title);
    // Cases that carry a version never call head, which matters for "nope", whose head cannot be
    // unwrapped.
    auto version = c.version ? *c.version : head(c.branch).id;
    EXPECT_EQ(outcome(propose(org(), vop(), c.branch, version, c.title)), c.expected);
  }
  // No refused case left a request behind.
  EXPECT_EQ(listed(org(), vop()).size(), 0u);
  // Exactly 200 bytes is a title.
  EXPECT_TRUE(propose("dev", " " + std::string(198, 'a') + " "));
}

TEST_F(ChangeRequestTest, ApplyingPreviewsThenPublishesOnceWithItsApprover) {
  child("dev");
  const auto proposed = save_on("dev", {{"main.ts", "main v1"}, {"lib.ts", "lib dev"}});
  const std::string id = (*propose("dev"))["id"];
  const auto main_head = head("main");

  // A preview shows the merge and writes nothing; it takes no resolutions, not even none.
  auto preview = apply(id, {main_head.id, true, std::nullopt, std::nullopt});
  ASSERT_TRUE(preview) << preview.error().debug();
  // No conflicts, since only dev changed lib.ts, and the diff lists just that file.
  EXPECT_EQ((*preview)["plan"]["conflicts"], nlohmann::json::array());
  EXPECT_EQ((*preview)["plan"]["files"]["lib.ts"], "lib dev");
  EXPECT_EQ((*preview)["diff"].size(), 1u);
  EXPECT_EQ((*preview)["diff"][0]["path"], "lib.ts");
  EXPECT_EQ((*preview)["request"]["files"]["lib.ts"], "lib dev");
  // An empty Resolutions map on a preview is refused, so an empty map is not the same as none.
  EXPECT_EQ(outcome(apply(id, {main_head.id, true, branches::Resolutions{}, std::nullopt})),
            "400 INVALID_REQUEST");
  EXPECT_EQ(head("main").id, main_head.id);

  // Counting first lets the history check below see only the events this apply adds.
  const auto events_before = count("SELECT count(*) FROM history_events WHERE vop_id='" + vop().str() + "'");
  auto published = apply(id, {main_head.id, false, std::nullopt, std::nullopt});
  ASSERT_TRUE(published) << published.error().debug();
  const std::string version = (*published)["version"]["id"];
  EXPECT_EQ((*published)["approver_id"], approver.id.str());
  EXPECT_EQ((*published)["approver_client"], "approving-client");
  EXPECT_EQ(head("main").id.str(), version);
  // main now holds exactly dev's files.
  EXPECT_EQ(head("main").files, proposed.files);
  // Written by the proposer, accepted by the approver; a child's request is a merge.
  EXPECT_EQ((*published)["version"]["author_id"], author.id.str());
  // merge_parent_id is dev's version, which makes the published version a merge of the child
  // branch.
  EXPECT_EQ(link(version), (nlohmann::json{{"branch", "main"},
                                           {"merge_parent_id", proposed.id.str()},
                                           {"approver_id", approver.id.str()},
                                           {"approver_client", "approving-client"}}));
  // The boolean applied_at check prints as t, PostgreSQL's text for true.
  EXPECT_EQ(request(id, "applied_version_id,approver_id,applied_at IS NOT NULL"),
            version + " " + approver.id.str() + " t");
  // Both new events are authored by the proposer; the approver shows up only in the details.
  auto kinds = column("SELECT kind||' '||author_id FROM history_events WHERE vop_id='" +
                      vop().str() + "' ORDER BY sequence OFFSET " + std::to_string(events_before));
  EXPECT_EQ(kinds, (std::vector<std::optional<std::string>>{
                       "version.saved " + author.id.str(),
                       "change_request.applied " + author.id.str()}));
  EXPECT_EQ(nlohmann::json::parse(*scalar("SELECT details::text FROM history_events WHERE vop_id='" +
                                          vop().str() + "' AND kind='change_request.applied'")),
            (nlohmann::json{{"approver_client", "approving-client"},
                            {"approver_id", approver.id.str()},
                            {"request_id", id},
                            {"version_id", version}}));
  // The fake runtime's latest commit is for the target organisation.
  EXPECT_EQ(runtime->committed_orgs().back(), org());

  // Never twice, not even as a preview.
  for (bool again_preview : {false, true})
    EXPECT_EQ(outcome(apply(id, {head("main").id, again_preview, std::nullopt, std::nullopt})),
              "409 CHANGE_REQUEST_APPLIED");
}

TEST_F(ChangeRequestTest, ApplyingNeedsTheCurrentBaseAndEveryConflictResolved) {
  child("dev");
  save_on("dev", {{"main.ts", "main dev"}, {"lib.ts", "lib v1"}});
  const std::string id = (*propose("dev"))["id"];
  const auto seen = head("main").id;
  // main and dev have now both changed main.ts away from "main v1", which is the conflict met
  // below.
  save_on("main", {{"main.ts", "main moved"}, {"lib.ts", "lib v1"}});
  const auto current = head("main").id;

  // The base must be main's current head, even for a preview.
  EXPECT_EQ(outcome(apply(id, {seen, true, std::nullopt, std::nullopt})), "409 VERSION_CONFLICT");
  auto unresolved = apply(id, {current, false, std::nullopt, std::nullopt});
  ASSERT_FALSE(unresolved);
  // The conflict comes back with the plan in the error details; the request stays open and main is
  // untouched.
  EXPECT_EQ(outcome(unresolved.error()), "409 MERGE_CONFLICT");
  EXPECT_EQ(unresolved.error().body.details["plan"]["conflicts"][0]["path"], "main.ts");
  EXPECT_EQ(request(id, "coalesce(applied_version_id::text,'open')"), "open");
  EXPECT_EQ(head("main").id, current);

  // The resolution gives the merged text for the conflicting path, and main.ts takes it verbatim.
  branches::Resolutions chosen{{"main.ts", "main both"}};
  auto resolved = apply(id, {current, false, chosen, std::nullopt});
  ASSERT_TRUE(resolved) << resolved.error().debug();
  EXPECT_EQ(head("main").files.at("main.ts"), "main both");

  // A request is found only under its own target vop.
  const auto other = create(owner);
  // Same organisation, another vop: the request id is not found there.
  EXPECT_EQ(outcome(apply(org(), other.vop.id, id, {head(org(), other.vop.id, "main").id, true,
                                                    std::nullopt, std::nullopt})),
            "404 NOT_FOUND");
}

TEST_F(ChangeRequestTest, ARemixProposesBackToItsSourceInAnotherOrganisation) {
  // Public, so that an owner in another organisation may remix it.
  set_visibility(vop(), "public");
  // The version the remix copies, which becomes the request's base.
  const auto pinned = head("main");
  const auto remixer = new_owner();
  auto made = remix_of(remixer, target, label("fork"));
  ASSERT_TRUE(made) << made.error().debug();
  const auto fork = model::Uuid::parse((*made)["vop"]["id"].get<std::string>()).value();
  // The remix changes lib.ts; meanwhile the source changes main.ts.
  const auto remix_head = run(store.save(remixer.org_id, fork, author_of(remixer),
                                         {head(remixer.org_id, fork, "main").id, std::nullopt,
                                          {{"main.ts", "main v1"}, {"lib.ts", "lib from fork"}}}))
                              .value();
  save_on("main", {{"main.ts", "main v2"}, {"lib.ts", "lib v1"}});

  // Proposed from the fork's side by the remixer; it targets the source's main without any parent
  // branch.
  auto proposed = propose(remixer.org_id, fork, "main", remix_head.id, "Fork's lib",
                          author_of(remixer));
  ASSERT_TRUE(proposed) << proposed.error().debug();
  EXPECT_EQ((*proposed)["target_org_id"], org().str());
  EXPECT_EQ((*proposed)["target_vop_id"], vop().str());
  EXPECT_EQ((*proposed)["target_branch"], "main");
  const std::string id = (*proposed)["id"];
  // Based on the version the remix was copied from, though the source has moved on.
  EXPECT_EQ(request(id, "base_version_id,originating_org_id,originating_vop_id"),
            pinned.id.str() + " " + remixer.org_id.str() + " " + fork.str());
  // The request is listed under the target vop only, not under the fork.
  EXPECT_EQ(listed(remixer.org_id, fork).size(), 0u);
  EXPECT_EQ(listed(org(), vop()).size(), 1u);

  auto applied = apply(id, {head("main").id, false, std::nullopt, std::nullopt});
  ASSERT_TRUE(applied) << applied.error().debug();
  // Merged against the pinned base: lib.ts comes from the fork and main.ts from the source's own
  // change.
  EXPECT_EQ(head("main").files, (model::FileSet{{"lib.ts", "lib from fork"}, {"main.ts", "main v2"}}));
  // Another vop's version cannot be a merge parent.
  EXPECT_EQ(link((*applied)["version"]["id"])["merge_parent_id"], nullptr);
  // The published version is credited to the remixer's member, the proposer.
  EXPECT_EQ((*applied)["version"]["author_id"], remixer.member_id.str());

  // Once the source turns private, the remix in another organisation cannot propose again.
  set_visibility(vop(), "private");
  // With the source private, a new proposal from the other organisation is refused with 403.
  EXPECT_EQ(outcome(propose(remixer.org_id, fork, "main", remix_head.id, "Again",
                            author_of(remixer))),
            "403 SOURCE_NOT_READABLE");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::remix_fixture
