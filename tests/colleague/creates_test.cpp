// The colleague's new vops: what each autonomy creates and leaves waiting, approval, retries
// by operation id, and the refusals of a creation.
#include <thread>

#include <gtest/gtest.h>

#include "colleague_fixture.h"
#include "json/strict.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

// Counts stored creation proposals under one id; the tests pass the operation id, so a count of 1
// means the request left a proposal under that id.
constexpr std::string_view kCreateRows = "SELECT count(*) FROM colleague_creates WHERE id=$1";
// Counts vops with a given name, which tells whether a creation was actually applied rather than
// only proposed.
constexpr std::string_view kVopsNamed = "SELECT count(*) FROM vops WHERE name=$1";

class CreationProposalsTest : public ColleagueTest {
 protected:
  void SetUp() override {
    ColleagueTest::SetUp();
    // A colleague cannot make an organisation's first vop: acme has one.
    create_vop(acme());
  }

  // The smallest body a creation accepts: exactly the three members name, main_file and files,
  // with one file main.ts.
  static nlohmann::json creation(const std::string& name) {
    nlohmann::json files = nlohmann::json::array();
    files.push_back({{"path", "main.ts"}, {"content", "export default () => 'new'"}});
    return {{"name", name}, {"main_file", "main.ts"}, {"files", files}};
  }

  // A creation proposal is read and applied at the operation id it was posted under; `call`
  // prefixes the organisation path.
  static std::string creates(const model::Uuid& id) { return "vops/creates/" + id.str(); }
};

// For each autonomy this checks the status and code, the proposal rows, the vops made, any address
// reservation and the shape of the reply: observe stores nothing, draft stores a proposal without
// a vop, and act stores the proposal and creates the vop.
TEST_F(CreationProposalsTest, EachAutonomyOnCreations) {
  struct Case {
    std::string autonomy;
    std::string outcome;
    std::int64_t rows;  // proposals stored
    std::int64_t vops;  // vops with the name
  } cases[] = {
      {"observe", "403 OBSERVE_CANNOT_CREATE", 0, 0},
      {"draft", "202", 1, 0},
      {"act", "201", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.autonomy);
    const std::string name = unique_label("made");
    const auto op = model::Uuid::v4();
    // The fake runtime keeps every deploy across cases, so deploys are compared with the count
    // taken before this request.
    const auto deploys = runtime->deploys().size();
    auto reply = call("POST", "vops", as(c.autonomy), creation(name), op);
    EXPECT_EQ(outcome(reply), c.outcome) << reply.body;
    EXPECT_EQ(count(kCreateRows, op), c.rows);
    EXPECT_EQ(count(kVopsNamed, name), c.vops);
    bool reserved = false;
    // True if any reservation the fake hosting received carries this name as its label.
    for (const auto& r : hosting->reserved()) reserved = reserved || r.label == name;
    EXPECT_EQ(reserved, c.autonomy == "act") << "only an applied creation reserves its address";
    if (c.autonomy == "observe") continue;

    auto shown = parsed(reply);
    // Keys come back in sorted order, so "address", when act adds it, goes to the front and the
    // list stays sorted.
    std::vector<std::string> members = {"approval_request", "code", "diff", "diff_summary",
                                        "handle", "name", "owner_member_id", "status",
                                        "version", "vop"};
    if (c.autonomy == "act") members.insert(members.begin(), "address");
    EXPECT_EQ(keys(shown), members) << "and never a bypass token";
    // The handle is the operation id the request was sent with, which is also the id the proposal
    // is read and applied under.
    EXPECT_EQ(shown["handle"], op.str());
    EXPECT_EQ(shown["owner_member_id"], acme().member_id.str());
    EXPECT_EQ(shown["diff"][0]["kind"], "added");
    if (c.autonomy == "draft") {
      EXPECT_EQ(shown["status"], "pending_approval");
      EXPECT_TRUE(shown["vop"].is_null());
      EXPECT_TRUE(shown["version"].is_null());
      EXPECT_EQ(runtime->deploys().size(), deploys);
    } else {
      EXPECT_EQ(shown["status"], "created");
      EXPECT_EQ(shown["code"], "CREATED");
      EXPECT_EQ(shown["vop"]["owner_member_id"], acme().member_id.str());
      EXPECT_EQ(shown["version"]["sequence"], 1);
      EXPECT_EQ(shown["version"]["author_kind"], "colleague");
      EXPECT_EQ(shown["version"]["author_id"], talk.colleague.str());
      EXPECT_EQ(shown["version"]["client"], "comms");
      EXPECT_EQ(shown["address"],
                "https://" + name + "." + acme().slug + "." + std::string(app_domain));
      EXPECT_EQ(runtime->deploys().size(), deploys + 1);
    }
  }
}

// Applying a draft creation needs an approval credential of the same conversation that names this
// exact proposal; once applied, further applies and reads answer the same vop.
TEST_F(CreationProposalsTest, ADraftCreationIsAppliedOnlyWithTheApprovalForItAndOnlyOnce) {
  const std::string name = unique_label("held");
  const auto op = model::Uuid::v4();
  auto proposed = call("POST", "vops", as("draft"), creation(name), op);
  ASSERT_EQ(proposed.status, 202) << proposed.body;
  // Even an observe credential may read the proposal, and the read answers the stored reply with
  // its stored 202.
  auto read = call("GET", creates(op), as("observe"));
  EXPECT_EQ(read.status, 202);
  EXPECT_EQ(parsed(read), parsed(proposed));

  // Same colleague and run, but another room: the proposal belongs to its room, so this credential
  // is refused as a non-member.
  Conversation other_room = talk;
  other_room.room = model::Uuid::v4();
  const std::string apply = creates(op) + "/apply";
  EXPECT_EQ(outcome(call("POST", apply, as("draft"))), "403 APPROVAL_REQUIRED");
  EXPECT_EQ(outcome(call("POST", apply, approving(model::Uuid::v4()))), "403 APPROVAL_REQUIRED");
  // An approval that names the right proposal but carries observe autonomy is refused for the
  // autonomy, not for the approval.
  EXPECT_EQ(outcome(call("POST", apply, approving(op, "observe"))), "403 OBSERVE_CANNOT_CREATE");
  EXPECT_EQ(outcome(call("POST", apply, as(other_room, Credential{"draft", op}))),
            "403 ORG_MEMBERSHIP_REQUIRED");
  EXPECT_EQ(outcome(call("GET", creates(op), as(other_room, Credential{"draft"}))),
            "403 ORG_MEMBERSHIP_REQUIRED");
  // None of the refused applies created the vop.
  EXPECT_EQ(count(kVopsNamed, name), 0);

  auto applied = call("POST", apply, approving(op));
  ASSERT_EQ(applied.status, 201) << applied.body;
  auto shown = parsed(applied);
  EXPECT_EQ(shown["vop"]["owner_member_id"], acme().member_id.str());
  EXPECT_EQ(shown["version"]["author_kind"], "colleague");
  EXPECT_EQ(shown["version"]["client"], "comms");
  EXPECT_EQ(shown["version"]["author_label"], talk.label);

  // A second apply answers 201 with the same vop, and the name still counts one vop.
  auto again = call("POST", apply, approving(op));
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(parsed(again)["vop"]["id"], shown["vop"]["id"]);
  EXPECT_EQ(count(kVopsNamed, name), 1);
  // After the apply, reading the proposal answers with the applied result's 201 instead of 202.
  EXPECT_EQ(call("GET", creates(op), as("draft")).status, 201);
}

TEST_F(CreationProposalsTest, ARetryAnswersTheRecordedResultAndAnotherBodyIsRefused) {
  const std::string name = unique_label("again");
  const auto op = model::Uuid::v4();
  auto first = call("POST", "vops", as("act"), creation(name), op);
  ASSERT_EQ(first.status, 201) << first.body;

  // Headers are built by hand so the body can go as raw text whose members are in an order `call`
  // would not produce. The retry carries a draft credential and still gets the recorded 201.
  Headers headers = as("draft");
  headers.emplace_back("x-brevant-operation-id", op.str());
  headers.emplace_back("content-type", "application/json");
  const std::string reordered =
      R"({"main_file":"main.ts","files":[{"content":"export default () => 'new'","path":"main.ts"}],)"
      R"("name":")" + name + R"("})";
  auto retry = send("POST", at("vops"), control_host, headers, reordered);
  EXPECT_EQ(retry.status, 201);
  EXPECT_EQ(parsed(retry), parsed(first));
  EXPECT_EQ(count(kVopsNamed, name), 1);

  auto changed = creation(name);
  // main_file keeps its value; only the file's content differs, and that alone makes this a
  // different request under the same id.
  changed["main_file"] = "main.ts";
  changed["files"][0]["content"] = "other";
  EXPECT_EQ(refusal(call("POST", "vops", as("act"), changed, op)),
            "409 OPERATION_ID_REUSED Use a new operation ID for a different save.");
  // An invalid body is refused as such before the stored proposal is looked at.
  EXPECT_EQ(outcome(call("POST", "vops", as("act"), nlohmann::json{{"name", name}}, op)),
            "400 INVALID_REQUEST");

  // A draft proposal retried by an acting colleague with the same body stays a pending draft: 202
  // and no vop.
  const auto draft_op = model::Uuid::v4();
  const std::string held = unique_label("waits");
  ASSERT_EQ(call("POST", "vops", as("draft"), creation(held), draft_op).status, 202);
  EXPECT_EQ(call("POST", "vops", as("act"), creation(held), draft_op).status, 202);
  EXPECT_EQ(count(kVopsNamed, held), 0);
}

// Four threads post the same first request under one operation id at the same moment; the headers
// and body are shared but only read.
TEST_F(CreationProposalsTest, SimultaneousFirstRequestsCreateOneVop) {
  const std::string name = unique_label("twins");
  Headers headers = as("act");
  headers.emplace_back("x-brevant-operation-id", model::Uuid::v4().str());
  headers.emplace_back("content-type", "application/json");
  const std::string body = json::write(creation(name));
  std::vector<Reply> replies(4);
  std::vector<std::thread> senders;
  for (auto& reply : replies)
    senders.emplace_back([&, r = &reply] { *r = send("POST", at("vops"), control_host, headers, body); });
  for (auto& sender : senders) sender.join();

  // One of them creates; the others either find its result or meet its uncommitted row.
  std::optional<nlohmann::json> vop;
  // Any 409 must be ALREADY_EXISTS; every 201 must name the same vop as the first 201 seen.
  for (const auto& reply : replies) {
    if (reply.status == 409) {
      EXPECT_EQ(outcome(reply), "409 ALREADY_EXISTS");
      continue;
    }
    ASSERT_EQ(reply.status, 201) << reply.body;
    if (vop) {
      EXPECT_EQ(parsed(reply)["vop"]["id"], (*vop)["id"]);
    }
    vop = parsed(reply)["vop"];
  }
  // At least one request created the vop.
  EXPECT_TRUE(vop.has_value());
  EXPECT_EQ(count(kVopsNamed, name), 1);
}

// Bad bodies, an unknown asking member and an organisation without vops are refused, and none of
// them leaves a proposal row.
TEST_F(CreationProposalsTest, RefusalsOfACreationRecordNothing) {
  const std::string message = "Create requires name, main_file and files, and nothing else.";
  // Builds a valid creation body with one member added or replaced.
  auto with = [&](const char* member, nlohmann::json value) {
    auto body = creation(unique_label("bad"));
    body[member] = std::move(value);
    return body;
  };
  auto without_files = creation(unique_label("bad"));
  without_files.erase("files");
  struct Case {
    std::string name;
    nlohmann::json body;
    std::string expected;
  } cases[] = {
      {"extra member", with("extra", 1), "400 INVALID_REQUEST " + message},
      {"no files", without_files, "400 INVALID_REQUEST " + message},
      {"a text", "make one", "400 INVALID_REQUEST " + message},
      {"a number", 7, "400 INVALID_REQUEST " + message},
      {"a boolean", true, "400 INVALID_REQUEST " + message},
      {"null", nullptr, "400 INVALID_REQUEST " + message},
      {"bad name", with("name", "Not_A_Label"),
       "400 INVALID_REQUEST Choose a lowercase DNS label of 1–63 characters for the vop name."},
      {"public audience", with("audience", "public"),
       "501 NOT_IN_ITEM_2 This feature is not available in ITEM-2."},
  };
  // Each case uses a new operation id, so a count of 0 shows that this case's refusal stored
  // nothing.
  for (const auto& c : cases) {
    const auto op = model::Uuid::v4();
    EXPECT_EQ(refusal(call("POST", "vops", as("act"), c.body, op)), c.expected) << c.name;
    EXPECT_EQ(count(kCreateRows, op), 0) << c.name;
  }

  // Who would own it must be known, and the organisation must have made a vop itself.
  auto unasked = call("POST", "vops", as(Credential{"act", std::nullopt, true}),
                      creation(unique_label("nobody")), model::Uuid::v4());
  EXPECT_EQ(outcome(unasked), "422 CREATE_NEEDS_THE_ASKING_MEMBER");
  // The refusal details name the missing claim and the run the credential came from.
  EXPECT_EQ(parsed(unasked)["error"]["details"],
            (nlohmann::json{{"claim", "asked_by_member_id"}, {"run_id", talk.run.str()}}));
  // `fresh` is an organisation id with no vops, and the credential names it as its org. Both
  // autonomies are refused, so the check comes before any draft is stored.
  const auto fresh = model::Uuid::v4();
  for (std::string autonomy : {"act", "draft"}) {
    Credential credential{autonomy};
    credential.org = fresh;
    auto first = send("POST", at("vops", fresh), control_host,
                      [&] {
                        Headers h = as(credential);
                        h.emplace_back("x-brevant-operation-id", model::Uuid::v4().str());
                        h.emplace_back("content-type", "application/json");
                        return h;
                      }(),
                      json::write(creation(unique_label("first"))));
    EXPECT_EQ(outcome(first), "409 ORG_HAS_NO_VOPS_YET") << autonomy;
    EXPECT_EQ(parsed(first)["error"]["details"], (nlohmann::json{{"org_id", fresh.str()}}));
  }
}

TEST_F(CreationProposalsTest, ANameOnceUsedIsNeverProposedOrCreatedAgain) {
  auto live = create_vop(acme());
  auto gone = create_vop(acme());
  // The delete goes through the member's headers, not the colleague's.
  auto deleted = send("DELETE", at("vops/" + gone.vop.id.str()), control_host, member_headers());
  ASSERT_EQ(deleted.status, 200) << deleted.body;

  // The name of a live vop and that of a deleted one are both refused, for draft and act alike,
  // with no proposal stored.
  for (std::string autonomy : {"draft", "act"}) {
    EXPECT_EQ(outcome(call("POST", "vops", as(autonomy), creation(live.vop.name), model::Uuid::v4())),
              "409 ADDRESS_HELD_BY_VOP") << autonomy;
    const auto op = model::Uuid::v4();
    EXPECT_EQ(outcome(call("POST", "vops", as(autonomy), creation(gone.vop.name), op)),
              "409 ADDRESS_HELD_BY_DELETED_VOP") << autonomy;
    EXPECT_EQ(count(kCreateRows, op), 0);
  }

  // Taken while the proposal waited: applying it fails, and it stays pending.
  const std::string name = unique_label("race");
  const auto op = model::Uuid::v4();
  ASSERT_EQ(call("POST", "vops", as("draft"), creation(name), op).status, 202);
  // The member takes the name while the draft waits.
  create_vop(acme(), name);
  EXPECT_EQ(outcome(call("POST", creates(op) + "/apply", approving(op))), "409 ADDRESS_HELD_BY_VOP");
  EXPECT_EQ(parsed(call("GET", creates(op), as("draft")))["status"], "pending_approval");

  // A refused address rolls back the vop and an acting colleague's proposal alike.
  const std::string refused = unique_label("refused");
  // The fake hosting holds the label for an app, so only the address step refuses this creation.
  hosting->hold_label(refused, auth::Held::Kind::app);
  const auto refused_op = model::Uuid::v4();
  EXPECT_EQ(outcome(call("POST", "vops", as("act"), creation(refused), refused_op)),
            "409 ADDRESS_HELD_BY_APP");
  // Neither a proposal row nor a vop remains after the address was refused.
  EXPECT_EQ(count(kCreateRows, refused_op), 0);
  EXPECT_EQ(count(kVopsNamed, refused), 0);
}

// Files are sent out of order; the diff and summary list them by path, showing the first four in
// the summary.
TEST_F(CreationProposalsTest, TheApproverReadsTheNewFilesInPathOrder) {
  const std::string name = unique_label("six");
  nlohmann::json files = nlohmann::json::array();
  for (std::string path : {"f.ts", "b.ts", "a.ts", "e.ts", "c.ts", "d.ts"})
    files.push_back({{"path", path}, {"content", "export {}"}});
  nlohmann::json body = {{"name", name}, {"main_file", "a.ts"}, {"files", files}};
  const auto op = model::Uuid::v4();
  auto shown = parsed(call("POST", "vops", as("draft"), body, op));
  // Six files sorted as a.ts to f.ts: the summary names a.ts to d.ts and counts the remaining 6 -
  // 4 = 2.
  const std::string summary =
      "6 file(s); added a.ts; added b.ts; added c.ts; added d.ts; 2 more (read the proposal "
      "diff)";
  EXPECT_EQ(shown["diff_summary"], summary);
  EXPECT_EQ(shown["approval_request"], "Create " + name + ": " + summary + ". Proposal " + op.str() + ".");
  EXPECT_EQ(shown["diff"].size(), 6u);
  // The sixth diff entry is f.ts, the last path in order.
  EXPECT_EQ(shown["diff"][5]["path"], "f.ts");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
