// The colleague's saves and restores: what each autonomy stores, deploys and leaves waiting,
// approval, retries by operation id, and the refusals of a proposal.
#include <thread>

#include <gtest/gtest.h>

#include "colleague_fixture.h"
#include "json/strict.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

// Counts save proposals under one id; the tests pass the operation id.
constexpr std::string_view kProposalRows = "SELECT count(*) FROM colleague_saves WHERE id=$1";
// Counts every save proposal of a vop, whatever its id.
constexpr std::string_view kVopProposalRows =
    "SELECT count(*) FROM colleague_saves WHERE vop_id=$1";
// Counts a vop's versions, which grows by one for each applied save or restore.
constexpr std::string_view kVersionRows = "SELECT count(*) FROM versions WHERE vop_id=$1";

// Path helpers build routes relative to the organisation; `call` and `at` add the prefix.
class SaveProposalsTest : public ColleagueTest {
 protected:
  std::string files_of(const db::Created& made) { return "vops/" + made.vop.id.str() + "/files"; }
  std::string restore_of(const db::Created& made, const model::Uuid& version) {
    return "vops/" + made.vop.id.str() + "/versions/" + version.str() + "/restore";
  }
  std::string saves_of(const db::Created& made, const model::Uuid& id) {
    return "vops/" + made.vop.id.str() + "/saves/" + id.str();
  }

  // A vop of acme with main.ts and lib.ts, made by its member.
  db::Created two_file_vop() {
    // Made through the store directly, not a colleague route, so the vop starts with two files and
    // one version.
    model::Author member{model::AuthorKind::member, acme().member_id, "tests", std::nullopt};
    model::CreateVop body{unique_label("pair"), "main.ts",
                          {{"main.ts", "export default () => 'hi'"}, {"lib.ts", "export {}"}},
                          std::nullopt};
    db::Owner owner{acme().slug, acme().id, acme().member_id};
    auto made = run(store->create(owner, member, body));
    // A store failure throws with its debug text, so the test stops at the setup step that failed.
    if (!made) throw std::runtime_error(made.error().debug());
    return std::move(*made);
  }

  // A member's save of the vop; its new version.
  model::Version member_save(const db::Created& made, const model::Uuid& base,
                             std::vector<model::FileInput> files,
                             std::optional<std::string> main_file = std::nullopt) {
    model::Author member{model::AuthorKind::member, acme().member_id, "tests", std::nullopt};
    model::SaveFiles body{base, std::move(main_file), std::move(files)};
    // Moves the vop on as its member through the store, so a colleague's base or proposal can be
    // made stale.
    auto saved = run(store->save(acme().id, made.vop.id, member, body));
    if (!saved) throw std::runtime_error(saved.error().debug());
    return std::move(*saved);
  }
};

// Save and restore under each autonomy: observe is refused with nothing stored, draft stores a
// proposal without a version, and act stores one and adds version 2, which is deployed.
TEST_F(SaveProposalsTest, EachAutonomyOnSavesAndRestores) {
  struct Case {
    std::string route;
    std::string autonomy;
    std::string outcome;
    std::int64_t rows;      // proposals stored
    std::int64_t versions;  // versions of the vop afterwards
  } cases[] = {
      {"save", "observe", "403 OBSERVE_CANNOT_SAVE", 0, 1},
      {"save", "draft", "202", 1, 1},
      {"save", "act", "200", 1, 2},
      {"restore", "observe", "403 OBSERVE_CANNOT_SAVE", 0, 1},
      {"restore", "draft", "202", 1, 1},
      {"restore", "act", "200", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.autonomy);
    // A fresh vop per case, so every case starts from one version.
    auto made = create_vop(acme());
    const auto deploys = runtime->deploys().size();
    const auto op = model::Uuid::v4();
    const bool restore = c.route == "restore";
    // The restore goes back to the current version itself, with that version as the base.
    nlohmann::json body = restore ? nlohmann::json{{"base_version_id", made.version.id.str()}}
                                  : save_body(made);
    auto reply = call(restore ? "POST" : "PUT",
                      restore ? restore_of(made, made.version.id) : files_of(made),
                      as(c.autonomy), body, op);
    EXPECT_EQ(outcome(reply), c.outcome) << reply.body;
    EXPECT_EQ(count(kProposalRows, op), c.rows);
    EXPECT_EQ(count(kVersionRows, made.vop.id), c.versions);
    if (c.autonomy == "observe") continue;

    auto shown = parsed(reply);
    // Unlike a creation, a save reply always carries the address and its base version.
    EXPECT_EQ(keys(shown), (std::vector<std::string>{"address", "approval_request",
                                                     "base_version_id", "code", "diff",
                                                     "diff_summary", "handle", "status", "version",
                                                     "vop"}));
    EXPECT_EQ(shown["handle"], op.str());
    EXPECT_EQ(shown["address"],
              "https://" + made.vop.name + "." + acme().slug + "." + std::string(app_domain));
    if (c.autonomy == "draft") {
      EXPECT_EQ(shown["status"], "pending_approval");
      EXPECT_EQ(shown["code"], "PENDING_APPROVAL");
      EXPECT_TRUE(shown["version"].is_null());
      EXPECT_EQ(shown["vop"]["current_version_id"], made.version.id.str());
      EXPECT_EQ(runtime->deploys().size(), deploys) << "a draft deploys nothing";
    } else {
      EXPECT_EQ(shown["status"], "saved");
      EXPECT_EQ(shown["code"], "SAVED");
      EXPECT_EQ(shown["version"]["sequence"], 2);
      EXPECT_EQ(shown["vop"]["current_version_id"], shown["version"]["id"]);
      // restored_from names the version brought back only for a restore; a save leaves it null.
      EXPECT_EQ(shown["version"]["restored_from"],
                restore ? nlohmann::json(made.version.id.str()) : nlohmann::json(nullptr));
      auto deployed = runtime->deploys();
      ASSERT_EQ(deployed.size(), deploys + 1);
      // The last deploy is of the version this request made.
      EXPECT_EQ(deployed.back().version_id.str(), shown["version"]["id"]);
    }
  }
}

// A draft save is applied only by an approval of the same conversation naming it; further applies
// answer the same version.
TEST_F(SaveProposalsTest, ADraftIsAppliedOnlyWithTheApprovalForItAndOnlyOnce) {
  auto made = create_vop(acme());
  const auto op = model::Uuid::v4();
  auto proposed = call("PUT", files_of(made), as("draft"), save_body(made), op);
  ASSERT_EQ(proposed.status, 202) << proposed.body;
  const std::string apply = saves_of(made, op) + "/apply";

  // Reading it back answers the same reply with the same status.
  auto read = call("GET", saves_of(made, op), as("observe"));
  EXPECT_EQ(read.status, 202);
  EXPECT_EQ(parsed(read), parsed(proposed));

  // Same colleague and room, but another run: the proposal belongs to its run, so the credential
  // is refused as a non-member.
  Conversation other_run = talk;
  other_run.run = model::Uuid::v4();
  EXPECT_EQ(outcome(call("POST", apply, as("draft"))), "403 APPROVAL_REQUIRED");
  EXPECT_EQ(outcome(call("POST", apply, approving(model::Uuid::v4()))), "403 APPROVAL_REQUIRED");
  EXPECT_EQ(outcome(call("POST", apply, as(other_run, Credential{"draft", op}))),
            "403 ORG_MEMBERSHIP_REQUIRED");
  EXPECT_EQ(outcome(call("GET", saves_of(made, op), as(other_run, Credential{"draft"}))),
            "403 ORG_MEMBERSHIP_REQUIRED");
  // None of the refused applies added a version.
  EXPECT_EQ(count(kVersionRows, made.vop.id), 1);

  auto applied = call("POST", apply, approving(op));
  ASSERT_EQ(applied.status, 200) << applied.body;
  auto version = parsed(applied)["version"];
  EXPECT_EQ(parsed(applied)["code"], "SAVED");
  // The version is the colleague's, named as the approving credential names it.
  EXPECT_EQ(version["author_kind"], "colleague");
  EXPECT_EQ(version["author_id"], talk.colleague.str());
  EXPECT_EQ(version["client"], "comms");
  EXPECT_EQ(version["author_label"], talk.label);
  EXPECT_EQ(version["files"]["main.ts"], "export default () => 'changed'");

  // A second apply answers 200 with the same version id, and the vop still has two versions.
  auto again = call("POST", apply, approving(op));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(parsed(again)["version"]["id"], version["id"]);
  EXPECT_EQ(count(kVersionRows, made.vop.id), 2);
  // After the apply, reading the proposal answers with the applied 200.
  EXPECT_EQ(call("GET", saves_of(made, op), as("observe")).status, 200);
}

TEST_F(SaveProposalsTest, ARetryAnswersTheRecordedResultAndAnotherBodyIsRefused) {
  auto made = create_vop(acme());
  const auto op = model::Uuid::v4();
  auto first = call("PUT", files_of(made), as("act"), save_body(made), op);
  ASSERT_EQ(first.status, 200) << first.body;

  // The same body with its members in another order, nested ones too, is the same request.
  Headers headers = as("act");
  headers.emplace_back("x-brevant-operation-id", op.str());
  headers.emplace_back("content-type", "application/json");
  const std::string reordered =
      R"({"files":[{"content":"export default () => 'changed'","path":"main.ts"}],)"
      R"("base_version_id":")" + made.version.id.str() + R"("})";
  auto retry = send("PUT", at(files_of(made)), control_host, headers, reordered);
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(parsed(retry), parsed(first));
  EXPECT_EQ(count(kVersionRows, made.vop.id), 2);

  // Once the vop has moved on, a retry still answers the recorded save, with the vop as it is.
  auto later = member_save(made, model::Uuid::parse(parsed(first)["version"]["id"].get<std::string>()).value(),
                           {{"main.ts", "member"}});
  // The retry replays the recorded version but shows the vop as it is now, with `later` current.
  retry = send("PUT", at(files_of(made)), control_host, headers, reordered);
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(parsed(retry)["version"], parsed(first)["version"]);
  EXPECT_EQ(parsed(retry)["vop"]["current_version_id"], later.id.str());

  // Any other body under the same id: a changed file, the save turned into a restore, or a
  // body that would be refused anyway.
  const std::string reused = "409 OPERATION_ID_REUSED";
  EXPECT_EQ(outcome(call("PUT", files_of(made), as("act"), save_body(made, "other"), op)), reused);
  EXPECT_EQ(outcome(call("POST", restore_of(made, made.version.id), as("act"),
                         nlohmann::json{{"base_version_id", made.version.id.str()}}, op)),
            reused);
  // Even a body that would be refused as invalid is refused first as a reused id.
  EXPECT_EQ(outcome(call("PUT", files_of(made), as("act"), nlohmann::json{{"x", 1}}, op)), reused);
  EXPECT_EQ(refusal(call("PUT", files_of(made), as("draft"), nlohmann::json::array(), op)),
            "409 OPERATION_ID_REUSED Use a new operation ID for a different save.");
  // Three versions: the original, the colleague's save and the member's save; none of the refused
  // retries added one.
  EXPECT_EQ(count(kVersionRows, made.vop.id), 3);

  // A draft's retry stays what it was, whichever autonomy retries it.
  const auto draft_op = model::Uuid::v4();
  auto held = call("PUT", files_of(made), as("draft"), save_body(made, "d", later.id), draft_op);
  ASSERT_EQ(held.status, 202) << held.body;
  // Retried as act with the same body, the draft stays pending: 202 and a null version.
  auto retried = call("PUT", files_of(made), as("act"), save_body(made, "d", later.id), draft_op);
  EXPECT_EQ(retried.status, 202);
  EXPECT_TRUE(parsed(retried)["version"].is_null());
  EXPECT_EQ(count(kVersionRows, made.vop.id), 3);

  // The id of a proposal of another vop cannot be taken over.
  auto other = create_vop(acme());
  EXPECT_EQ(outcome(call("PUT", files_of(other), as("act"), save_body(other), op)),
            "409 ALREADY_EXISTS");
}

TEST_F(SaveProposalsTest, SimultaneousRetriesAndAppliesProduceOneVersion) {
  auto made = create_vop(acme());
  const auto op = model::Uuid::v4();
  // Credentials are minted before the requests leave together.
  Headers headers = as("act");
  headers.emplace_back("x-brevant-operation-id", op.str());
  headers.emplace_back("content-type", "application/json");
  const std::string body = json::write(save_body(made));
  // Sends four copies of one request at once, each thread filling its own slot, and returns every
  // reply.
  auto together = [&](std::string_view method, const std::string& rest, const Headers& with,
                      std::string_view text) {
    std::vector<Reply> replies(4);
    std::vector<std::thread> senders;
    for (auto& reply : replies)
      senders.emplace_back([&, r = &reply] { *r = send(method, at(rest), control_host, with, text); });
    for (auto& sender : senders) sender.join();
    return replies;
  };

  // Four simultaneous act saves under one id all answer 200 with the same version, and only one
  // version is added.
  auto saves = together("PUT", files_of(made), headers, body);
  for (const auto& reply : saves) {
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(parsed(reply)["version"], parsed(saves[0])["version"]);
  }
  EXPECT_EQ(count(kVersionRows, made.vop.id), 2);

  const auto draft_op = model::Uuid::v4();
  const auto base = model::Uuid::parse(parsed(saves[0])["version"]["id"].get<std::string>()).value();
  ASSERT_EQ(call("PUT", files_of(made), as("draft"), save_body(made, "drafted", base), draft_op).status,
            202);
  // Four simultaneous applies of one draft answer the same version id and add one version.
  auto applies = together("POST", saves_of(made, draft_op) + "/apply", approving(draft_op), "");
  for (const auto& reply : applies) {
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(parsed(reply)["version"]["id"], parsed(applies[0])["version"]["id"]);
  }
  EXPECT_EQ(count(kVersionRows, made.vop.id), 3);
}

// A save may change only the contents of the files the base already has; any other body is refused
// and stores nothing.
TEST_F(SaveProposalsTest, ASaveChangesContentsOnlyAndIsRefusedBeforeAnythingIsStored) {
  auto made = two_file_vop();
  auto current = member_save(made, made.version.id,
                             {{"main.ts", "export default () => 'v2'"}, {"lib.ts", "export {}"}});
  const std::string base = current.id.str();
  auto files = [](std::vector<std::pair<std::string, std::string>> list) {
    nlohmann::json out = nlohmann::json::array();
    for (auto& [path, content] : list) out.push_back({{"path", path}, {"content", content}});
    return out;
  };
  // Dropping, adding or renaming a file, or naming another main file, is refused with this status
  // and code.
  const std::string shape = "422 UI_ACTION_UNAVAILABLE";
  struct Case {
    std::string name;
    nlohmann::json body;
    std::string expected;
  } cases[] = {
      {"drops a file", {{"base_version_id", base}, {"files", files({{"main.ts", "x"}})}}, shape},
      {"adds a file",
       {{"base_version_id", base},
        {"files", files({{"main.ts", "x"}, {"lib.ts", "y"}, {"extra.ts", "z"}})}},
       shape},
      {"renames a file",
       {{"base_version_id", base}, {"files", files({{"main.ts", "x"}, {"lib2.ts", "y"}})}},
       shape},
      {"names another main file",
       {{"base_version_id", base},
        {"main_file", "lib.ts"},
        {"files", files({{"main.ts", "x"}, {"lib.ts", "y"}})}},
       shape},
      // The base is checked first.
      {"stale base",
       {{"base_version_id", made.version.id.str()},
        {"files", files({{"main.ts", "x"}, {"lib.ts", "y"}, {"extra.ts", "z"}})}},
       "409 VERSION_CONFLICT"},
      {"no files", {{"base_version_id", base}}, "400 INVALID_REQUEST"},
      {"unknown member",
       {{"base_version_id", base}, {"files", files({{"main.ts", "x"}})}, {"extra", true}},
       "400 INVALID_REQUEST"},
      {"a text", "save please", "400 INVALID_REQUEST"},
  };
  for (const auto& c : cases) {
    auto reply = call("PUT", files_of(made), as("act"), c.body, model::Uuid::v4());
    EXPECT_EQ(outcome(reply), c.expected) << c.name;
    // Only the 400 refusals carry the save's shape message.
    if (c.expected.starts_with("400")) {
      EXPECT_EQ(parsed(reply)["error"]["message"],
                "Save requires base_version_id, files and optional main_file.")
          << c.name;
    }
  }
  // A restore body takes only base_version_id, so even a null files member is refused.
  EXPECT_EQ(refusal(call("POST", restore_of(made, made.version.id), as("act"),
                         nlohmann::json{{"base_version_id", base}, {"files", nullptr}},
                         model::Uuid::v4())),
            "400 INVALID_REQUEST Restore requires only base_version_id.");
  // A restore of a version the vop does not have is refused as not found.
  EXPECT_EQ(outcome(call("POST", restore_of(made, model::Uuid::v4()), as("act"),
                         nlohmann::json{{"base_version_id", base}}, model::Uuid::v4())),
            "404 NOT_FOUND");
  // No refused save or restore stored a proposal, and the vop still has its own two versions.
  EXPECT_EQ(count(kVopProposalRows, made.vop.id), 0);
  EXPECT_EQ(count(kVersionRows, made.vop.id), 2);

  // A restore may bring back other paths and another main file.
  auto moved = member_save(made, current.id, {{"main.ts", "x"}, {"lib.ts", "export {}"}}, "lib.ts");
  auto restored = call("POST", restore_of(made, made.version.id), as("draft"),
                       nlohmann::json{{"base_version_id", moved.id.str()}}, model::Uuid::v4());
  ASSERT_EQ(restored.status, 202) << restored.body;
  EXPECT_EQ(parsed(restored)["diff_summary"],
            "1 file(s) changed; modified main.ts; main file changed");
}

TEST_F(SaveProposalsTest, TheApproverReadsWhatChangesAgainstWhichVersion) {
  auto made = create_vop(acme());
  const auto unchanged_op = model::Uuid::v4();
  // Saving the content the vop already has still makes a proposal, with an empty diff.
  auto unchanged = parsed(call("PUT", files_of(made), as("draft"),
                               save_body(made, "export default () => 'hi'"), unchanged_op));
  EXPECT_EQ(unchanged["diff_summary"], "0 file(s) changed");
  EXPECT_EQ(unchanged["diff"], nlohmann::json::array());
  // "from v1" names the base version by its sequence.
  EXPECT_EQ(unchanged["approval_request"], "Save " + made.vop.name + " from v1: 0 file(s) changed. Proposal " +
                                               unchanged_op.str() + ".");

  const auto op = model::Uuid::v4();
  auto changed = parsed(call("PUT", files_of(made), as("draft"), save_body(made), op));
  EXPECT_EQ(changed["approval_request"], "Save " + made.vop.name +
                                             " from v1: 1 file(s) changed; modified main.ts. "
                                             "Proposal " + op.str() + ".");
  ASSERT_EQ(changed["diff"].size(), 1u);
  EXPECT_EQ(changed["diff"][0]["after"], "export default () => 'changed'");

  // Applying it once the vop has moved on fails, and it stays pending.
  member_save(made, made.version.id, {{"main.ts", "member"}});
  auto late = call("POST", saves_of(made, op) + "/apply", approving(op));
  EXPECT_EQ(outcome(late), "409 VERSION_CONFLICT");
  auto read = call("GET", saves_of(made, op), as("draft"));
  // The failed apply leaves the proposal pending, and a read still answers 202.
  EXPECT_EQ(read.status, 202);
  EXPECT_EQ(parsed(read)["status"], "pending_approval");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
