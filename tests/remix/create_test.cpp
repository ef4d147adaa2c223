// Remix creation against the real database: who may remix what (and with rows), what a remix
// copies and under whose name, and refusals that leave nothing behind.
#include "remix_fixture.h"

#include "auth/hosting.h"
#include "db/store_tokens.h"

namespace brevant_vops::testing::remix_fixture {
namespace {
namespace BV_FILE_SCOPE {

using CreateRemixTest = RemixTest;

// Each case builds a fresh source owner and vop, sets its visibility, may soft-delete it, and
// remixes it from the same owner or a new one, pinning the source's version 1.
TEST_F(CreateRemixTest, ReadabilityAcrossOrganisations) {
  struct Case {
    std::string visibility;
    bool same_org;
    bool include_rows;
    bool source_deleted;
    std::string expected;
  };
  // Private sources remix only within their own organisation. Unlisted and public ones remix
  // across organisations, but their rows do not go along. A deleted source is 404 for everyone.
  const std::vector<Case> cases = {
      {"private", true, true, false, "ok"},
      {"private", false, false, false, "403 SOURCE_NOT_READABLE"},
      {"unlisted", false, false, false, "ok"},
      {"public", false, false, false, "ok"},
      {"public", false, true, false, "403 STORE_ROWS_NOT_READABLE"},
      {"unlisted", false, true, false, "403 STORE_ROWS_NOT_READABLE"},
      {"public", false, false, true, "404 NOT_FOUND"},
      {"private", true, false, true, "404 NOT_FOUND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.visibility + (c.same_org ? " same org" : " other org") +
                 (c.include_rows ? " with rows" : "") + (c.source_deleted ? " deleted" : ""));
    const auto source_owner = new_owner();
    const auto source = create(source_owner);
    set_visibility(source.vop.id, c.visibility);
    // Soft deletion keeps the row with deleted_at and a recovery deadline, and remixing must still
    // treat the vop as absent.
    if (c.source_deleted)
      service()->exec("UPDATE vops SET deleted_at=now(),recover_until=now()+interval '1 day' "
                      "WHERE id='" + source.vop.id.str() + "'");
    const auto member = c.same_org ? source_owner : new_owner();
    // Reservations made so far, so a refusal can be shown to reserve nothing more.
    const std::size_t reserved = hosting->reserved().size();

    const std::string name = label("copy");
    auto made = remix_of(member, source, name, c.include_rows, source.version.id);
    // On a mismatch, prints the whole reply or the error's debug text.
    EXPECT_EQ(outcome(made), c.expected) << (made ? made->dump() : made.error().debug());
    if (made) {
      EXPECT_EQ((*made)["vop"]["org_id"], member.org_id.str());
      // With no secrets to fill in, the remix is ready at once.
      EXPECT_EQ((*made)["initialization"], (nlohmann::json{{"ready", true}}));
      EXPECT_EQ((*made)["remixed_from"]["include_rows"], c.include_rows);
    } else {
      // Nothing written, nothing reserved.
      EXPECT_EQ(vops_named(member, name), 0);
      EXPECT_EQ(hosting->reserved().size(), reserved);
    }
  }
}

TEST_F(CreateRemixTest, CopiesCodeTriggersAndSecretNamesUnderTheMembersName) {
  const auto source_owner = new_owner();
  const auto source = create(source_owner, label("src"),
                             {{"main.ts", "export default () => 'src'"}, {"lib/util.ts", "util"}});
  const auto& s = source.vop;
  // A disabled schedule with its interval and due time, besides the request trigger.
  service()->exec(fmt::format(
      "INSERT INTO triggers(id,org_id,vop_id,file_path,kind,enabled,author_kind,author_id,client,"
      "interval_seconds,next_run_at) VALUES('{}','{}','{}','lib/util.ts','schedule',false,"
      "'member','{}','setup',3600,'2030-01-02 03:04:05+00')",
      model::Uuid::v4().str(), s.org_id.str(), s.id.str(), model::Uuid::v4().str()));
  // Its own secret with a value, its own unset one, and one from an attached group.
  const auto group = model::Uuid::v4();
  // Positional arguments: {0} org, {1} vop, {2} a random author id, {3} the group. The vop gets
  // API_KEY with a value and BLANK without one, and SHARED_TOKEN belongs to a group the vop is a
  // member of.
  service()->exec(fmt::format(
      "INSERT INTO vop_secrets(org_id,vop_id,name,encrypted_value,author_kind,author_id,client) "
      "VALUES('{0}','{1}','API_KEY','\\x0102','member','{2}','setup'),"
      "('{0}','{1}','BLANK',NULL,'member','{2}','setup');"
      "INSERT INTO org_secret_groups(org_id,id,name) VALUES('{0}','{3}','shared');"
      "INSERT INTO org_group_secrets(org_id,group_id,name,encrypted_value,author_kind,author_id,"
      "client) VALUES('{0}','{3}','SHARED_TOKEN','\\x03','member','{2}','setup');"
      "INSERT INTO org_secret_group_memberships(org_id,group_id,vop_id) VALUES('{0}','{3}','{1}')",
      s.org_id.str(), s.id.str(), model::Uuid::v4().str(), group.str()));
  set_visibility(s.id, "public");
  // The source is switched off; its remix starts switched on.
  service()->exec("UPDATE vops SET disabled_at=now(),disabled_reason='paused',disabled_by_kind="
                  "'member',disabled_by_id=gen_random_uuid() WHERE id='" + s.id.str() + "'");

  // The remixer is in another organisation, which the public visibility allows.
  const auto member = new_owner();
  const std::string name = label("copy");
  auto made = remix_of(member, source, name);
  ASSERT_TRUE(made) << made.error().debug();
  const auto& reply = *made;
  std::vector<std::string> members;
  // nlohmann::json objects keep keys sorted, so this lists the reply's top-level members
  // alphabetically, and any extra member fails the test.
  for (const auto& [key, value] : reply.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"address", "bypass_token", "initialization",
                                               "remixed_from", "version", "vop"}));
  // The address is the remix's name under the member's slug, not the source owner's.
  EXPECT_EQ(reply["address"], "https://" + name + "." + member.slug + ".apps.test");
  const auto remix_id = model::Uuid::parse(reply["vop"]["id"].get<std::string>()).value();
  const std::string r = remix_id.str();

  // The vop, its version 1 and its working files: the pinned files, the member's attribution.
  EXPECT_EQ(reply["vop"]["owner_member_id"], member.member_id.str());
  EXPECT_EQ(reply["vop"]["audience"], "members");
  // The source is disabled, but the remix starts enabled.
  EXPECT_EQ(reply["vop"]["disabled_at"], nullptr);
  EXPECT_EQ(reply["vop"]["current_version_id"], reply["version"]["id"]);
  EXPECT_EQ(reply["version"]["sequence"], 1);
  EXPECT_EQ(reply["version"]["files"], (nlohmann::json{{"lib/util.ts", "util"},
                                                       {"main.ts", "export default () => 'src'"}}));
  EXPECT_EQ(reply["version"]["author_id"], member.member_id.str());
  // The client comes from the remixing call, not from the source.
  EXPECT_EQ(reply["version"]["client"], "remix-test");
  // The working files are the pinned version's files.
  EXPECT_EQ(scalar("SELECT string_agg(path||'='||content,',' ORDER BY path) FROM files WHERE "
                   "vop_id='" + r + "'"),
            "lib/util.ts=util,main.ts=export default () => 'src'");
  EXPECT_EQ(scalar("SELECT source_visibility FROM vops WHERE id='" + r + "'"), "private");
  // The remix's main branch points at its new version 1.
  EXPECT_EQ(scalar("SELECT current_version_id::text FROM vop_branches WHERE vop_id='" + r +
                   "' AND name='main'"),
            reply["version"]["id"].get<std::string>());

  // Triggers keep their settings; secrets keep only their names, unset, and no group comes along.
  EXPECT_EQ(scalar("SELECT string_agg(concat_ws(':',kind,file_path,enabled,interval_seconds,"
                   "next_run_at AT TIME ZONE 'UTC',author_id),',' ORDER BY kind) FROM triggers "
                   "WHERE vop_id='" + r + "'"),
            "request:main.ts:t:" + member.member_id.str() +
                ",schedule:lib/util.ts:f:3600:2030-01-02 03:04:05:" + member.member_id.str());
  // All three names arrive as the remix's own secrets without values, the group's SHARED_TOKEN
  // included.
  EXPECT_EQ(scalar("SELECT string_agg(name||':'||(encrypted_value IS NULL),',' ORDER BY name) "
                   "FROM vop_secrets WHERE vop_id='" + r + "'"),
            "API_KEY:true,BLANK:true,SHARED_TOKEN:true");
  // No group membership comes along.
  EXPECT_EQ(count("SELECT count(*) FROM org_secret_group_memberships WHERE vop_id='" + r + "'"), 0);

  // Only the digest of the token is stored; the reply holds its only copy.
  const std::string token = reply["bypass_token"]["token"];
  EXPECT_TRUE(token.starts_with(db::bypass_token_prefix));
  EXPECT_EQ(token.size(), db::bypass_token_length);
  EXPECT_EQ(reply["bypass_token"]["name"], "default");
  // The stored hash is compared in SQL with SHA-256 of the token's UTF-8 bytes.
  EXPECT_EQ(scalar("SELECT (token_hash=sha256(convert_to('" + token + "','UTF8')))::text FROM "
                   "bypass_tokens WHERE vop_id='" + r + "'"),
            "true");

  // The history, in order, all by the member; no "vop.created".
  auto events = column("SELECT kind||' '||(author_id='" + member.member_id.str() + "') FROM "
                       "history_events WHERE vop_id='" + r + "' ORDER BY sequence");
  std::vector<std::string> kinds;
  for (auto& e : events) kinds.push_back(e.value_or(""));
  // Nine events: two trigger copies, three secret names, the token, the remix record, the audience
  // change and version 1.
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "trigger.created true", "trigger.created true", "secret.name_copied true",
                       "secret.name_copied true", "secret.name_copied true",
                       "bypass_token.minted true", "vop.remixed true", "audience.changed true",
                       "version.saved true"}));
  EXPECT_EQ(nlohmann::json::parse(*scalar("SELECT details::text FROM history_events WHERE vop_id='" +
                                          r + "' AND kind='vop.remixed'")),
            (nlohmann::json{{"include_rows", false},
                            {"source_address", "https://" + s.name + "." + source_owner.slug +
                                                   ".apps.test"},
                            {"source_org_id", s.org_id.str()},
                            {"source_version_id", source.version.id.str()},
                            {"source_vop_id", s.id.str()}}));

  // The copy itself succeeded, so the remix is initialised; it still may not run while a copied
  // secret has no value.
  EXPECT_EQ(reply["initialization"]["ready"], false);
  EXPECT_EQ(reply["initialization"]["error"]["code"], "SECRET_UNSET");
  EXPECT_EQ(reply["initialization"]["error"]["details"]["secret"], "API_KEY");
  EXPECT_EQ(reply["remixed_from"]["initialized"], true);
  EXPECT_EQ(reply["remixed_from"]["schema_copied"], true);
  EXPECT_EQ(reply["remixed_from"]["source_name"], s.name);
  EXPECT_EQ(reply["remixed_from"]["source_version_id"], source.version.id.str());
  // A secret refresh stays pending for the remix.
  EXPECT_EQ(scalar("SELECT pending::text FROM vop_secret_refresh WHERE vop_id='" + r + "'"), "true");
  // Creation deployed nothing; the platform holds the remix's name for it.
  for (const auto& d : runtime->deploys()) EXPECT_NE(d.vop_id, remix_id);
  // The last hosting reservation is for the member's organisation, the new name and the remix id.
  EXPECT_EQ(hosting->reserved().back(), (FakeHosting::Call{member.org_id, name, remix_id}));
}

TEST_F(CreateRemixTest, CopiesTheSchemaAndOnlyTheRowsAskedFor) {
  const auto owner = new_owner();
  const auto source = create(owner);
  // The source's notes table holds one row.
  vop_sql(source, "CREATE TABLE notes (id int PRIMARY KEY, body text); "
                  "INSERT INTO notes VALUES (1, 'kept')");
  // Both passes remix the same source, so the second also shows the source untouched by the first
  // pass's insert.
  for (bool rows : {true, false}) {
    SCOPED_TRACE(rows ? "with rows" : "without rows");
    auto made = remix_of(owner, source, label("copy"), rows);
    ASSERT_TRUE(made) << made.error().debug();
    EXPECT_EQ((*made)["initialization"], (nlohmann::json{{"ready", true}}));
    EXPECT_EQ((*made)["remixed_from"]["initialized"], true);
    const VopIds remix{owner.org_id, model::Uuid::parse((*made)["vop"]["id"].get<std::string>()).value()};
    // coalesce turns the NULL aggregate of an empty table into an empty string.
    auto read = query(remix, "SELECT coalesce(string_agg(body, ','), '') AS b FROM notes");
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_EQ(read->rows[0]["b"], rows ? "kept" : "");
    // The remix's copy is its own: a change there leaves the source as it was.
    ASSERT_TRUE(query(remix, "INSERT INTO notes VALUES (2, 'only in the remix')"));
  }
  // Still one row at the source after both remixes inserted row 2.
  auto at_source = query(VopIds{owner.org_id, source.vop.id}, "SELECT count(*)::int AS n FROM notes");
  ASSERT_TRUE(at_source);
  EXPECT_EQ(at_source->rows[0]["n"], 1);
}

TEST_F(CreateRemixTest, RefusalsBeforeAndInsideTheTransactionLeaveNothing) {
  const auto owner = new_owner();
  const auto source = create(owner);
  const auto older = source.version.id;
  // Saving over version 1 makes older a stale pin.
  ASSERT_TRUE(run(store.save(owner.org_id, source.vop.id, author,
                             {older, std::nullopt, {{"main.ts", "export default () => 'v2'"}}})));
  const auto taken = create(owner);
  struct Case {
    std::string name;
    std::optional<model::Uuid> version;
    std::string expected;
  };
  // 64 characters, one over the DNS label limit.
  const std::string long_name(64, 'a');
  // Names that break the label rules are refused with 400, and a stale pin gets 409. A name the
  // organisation already holds passes validation and fails only at insert.
  const std::vector<Case> cases = {
      {"Upper", std::nullopt, "400 INVALID_REQUEST"},
      {"-edge", std::nullopt, "400 INVALID_REQUEST"},
      {long_name, std::nullopt, "400 INVALID_REQUEST"},
      {label("stale"), older, "409 VERSION_CONFLICT"},
      // A name the organisation already holds: refused by the database inside the transaction.
      {taken.vop.name, std::nullopt, "409 ALREADY_EXISTS"},
  };
  const long vops_before = count("SELECT count(*) FROM vops WHERE org_id='" + owner.org_id.str() + "'");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = remix_of(owner, source, c.name, false, c.version);
    EXPECT_EQ(outcome(made), c.expected);
  }
  // No vops row and no vop_remixes row remain from any refusal.
  EXPECT_EQ(count("SELECT count(*) FROM vops WHERE org_id='" + owner.org_id.str() + "'"), vops_before);
  EXPECT_EQ(count("SELECT count(*) FROM vop_remixes WHERE source_vop_id='" + source.vop.id.str() + "'"), 0);

  // A 63-character label is a name like any other.
  auto longest = remix_of(owner, source, std::string(63, 'b'));
  EXPECT_TRUE(longest) << longest.error().debug();

  // A refused reservation rolls the whole creation back.
  const std::string name = label("held");
  // The fake hosting now refuses this label as held by an app, and the reply code names that
  // holder.
  hosting->hold_label(name, auth::Held::Kind::app);
  auto held = remix_of(owner, source, name);
  EXPECT_EQ(outcome(held), "409 ADDRESS_HELD_BY_APP");
  EXPECT_EQ(vops_named(owner, name), 0);
}

TEST_F(CreateRemixTest, ARemixOfARemixNamesOnlyItsImmediateSource) {
  const auto owner = new_owner();
  const auto source = create(owner);
  auto first = remix_of(owner, source, label("first"));
  ASSERT_TRUE(first) << first.error().debug();
  const auto first_id = model::Uuid::parse((*first)["vop"]["id"].get<std::string>()).value();
  // Only the vop is filled in, and no version is pinned for the second remix.
  db::Created middle{run(store.get(owner.org_id, first_id)).value(), {}, {}};
  auto second = remix_of(owner, middle, label("second"));
  ASSERT_TRUE(second) << second.error().debug();
  // The second remix names the first remix as its source, with the first's version 1, not the
  // original vop.
  EXPECT_EQ((*second)["remixed_from"]["source_vop_id"], first_id.str());
  EXPECT_EQ((*second)["remixed_from"]["source_version_id"], (*first)["version"]["id"]);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::remix_fixture
