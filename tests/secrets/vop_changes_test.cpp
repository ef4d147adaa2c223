// A vop's own secrets and its attached groups: sealing bound to the row, recovery copies of
// replaced and deleted values, history, the conflict rules, refusals that leave nothing behind,
// and the refresh after the commit.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "secret_fixture.h"
#include "secrets/transaction.h"

namespace brevant_vops::secrets {
namespace {
namespace BV_FILE_SCOPE {

using testing::secrets_fixture::SecretsTest;
using testing::store::brief;

const std::string missing = "404 NOT_FOUND This vop or record was not found in your organisation.";
const std::string collision =
    "409 SECRET_NAME_CONFLICT This name already comes from the vop or an attached group. Remove "
    "the duplicate before applying this change.";

class VopChangesTest : public SecretsTest {
 protected:
  std::vector<nlohmann::json> events(const model::Vop& vop, const std::string& kind) {
    std::vector<nlohmann::json> out;
    for (auto& d : column("SELECT details::text FROM history_events WHERE vop_id='" +
                          vop.id.str() + "' AND kind='" + kind + "' ORDER BY sequence"))
      out.push_back(nlohmann::json::parse(d.value_or("null")));
    return out;
  }
  long rows_of(const model::Vop& vop) {
    return count("SELECT count(*) FROM vop_secrets WHERE vop_id='" + vop.id.str() + "'");
  }
};

TEST_F(VopChangesTest, SetReplaceAndDeleteKeepRecoveryCopiesOfEverySealedValue) {
  auto owner = new_owner();
  auto vop = new_vop(owner);

  ASSERT_TRUE(set(vop, "API_KEY", "first"));
  EXPECT_EQ(opened(vop, "API_KEY"), "first");
  EXPECT_EQ(recovery_rows(vop.id), 0);
  EXPECT_EQ(events(vop, "secret.set"), (std::vector<nlohmann::json>{{{"name", "API_KEY"}}}));
  EXPECT_EQ(mark(vop), "f");
  EXPECT_EQ(runtime->stops().size(), 1u);

  // The same value again still seals anew, keeps the old bytes and refreshes.
  const auto first_bytes = scalar("SELECT encode(encrypted_value,'hex') FROM vop_secrets WHERE "
                                  "vop_id='" + vop.id.str() + "'");
  ASSERT_TRUE(set(vop, "API_KEY", "first"));
  ASSERT_TRUE(set(vop, "API_KEY", "second"));
  EXPECT_EQ(opened(vop, "API_KEY"), "second");
  EXPECT_EQ(recovery_rows(vop.id), 2);
  EXPECT_EQ(count("SELECT count(*) FROM secret_recovery WHERE scope_id='" + vop.id.str() +
                  "' AND encode(encrypted_value,'hex')='" + *first_bytes +
                  "' AND scope_kind='vop' AND name='API_KEY'"),
            1);
  // Each copy is kept for the Store's 30 days from its own transaction.
  EXPECT_EQ(count("SELECT count(*) FROM secret_recovery WHERE scope_id='" + vop.id.str() +
                  "' AND recover_until=created_at+interval '30 days'"),
            2);
  // A copy opens with the associated data of the row it came from.
  auto copy = scalar("SELECT encode(encrypted_value,'hex') FROM secret_recovery WHERE scope_id='" +
                     vop.id.str() + "' ORDER BY created_at DESC, id LIMIT 1");
  auto reopened = open_hex(*copy, associated_data(vop.org_id, scope_vop, vop.id, "API_KEY"));
  EXPECT_TRUE(reopened == "first");

  ASSERT_TRUE(remove(vop, "API_KEY"));
  EXPECT_EQ(rows_of(vop), 0);
  EXPECT_EQ(recovery_rows(vop.id), 3);
  EXPECT_EQ(events(vop, "secret.deleted"), (std::vector<nlohmann::json>{{{"name", "API_KEY"}}}));
  EXPECT_EQ(runtime->stops().size(), 4u);

  // Nothing of a value reaches history.
  EXPECT_EQ(count("SELECT count(*) FROM history_events WHERE vop_id='" + vop.id.str() +
                  "' AND (details::text LIKE '%first%' OR details::text LIKE '%second%')"),
            0);
}

TEST_F(VopChangesTest, UnsetNamesLeaveNoRecoveryCopy) {
  auto owner = new_owner();
  auto vop = new_vop(owner);
  for (const char* name : {"COPIED_A", "COPIED_B"})
    service()->exec(
        "INSERT INTO vop_secrets(org_id,vop_id,name,encrypted_value,author_kind,author_id,client)"
        " VALUES('" + vop.org_id.str() + "','" + vop.id.str() + "','" + name + "',NULL,'member','" +
        author.id.str() + "','remix')");
  // Deleting an unset name goes on; COPIED_B still holds the vop back afterwards.
  auto deleted = remove(vop, "COPIED_A");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().body.code, "SECRET_UNSET");
  EXPECT_EQ(rows_of(vop), 1);
  ASSERT_TRUE(set(vop, "COPIED_B", ""));
  EXPECT_EQ(opened(vop, "COPIED_B"), "");
  EXPECT_EQ(recovery_rows(vop.id), 0);
}

TEST_F(VopChangesTest, RefusalsComeInOrderAndWriteNothing) {
  auto owner = new_owner();
  auto vop = new_vop(owner);
  auto group = new_group(owner);
  ASSERT_TRUE(set_group(owner, group, "SHARED", "g"));
  ASSERT_TRUE(attach(vop, group));
  const long events_before = count("SELECT count(*) FROM history_events WHERE vop_id='" +
                                   vop.id.str() + "'");
  const auto stops_before = runtime->stops().size();

  model::Author nobody = author;
  nobody.client = " ";
  SecretStore keyless{pool(), nullptr};
  struct Case {
    const char* what;
    std::function<Result<void>()> call;
    std::string expected;
  };
  auto deleted_vop = new_vop(owner);
  service()->exec("UPDATE vops SET deleted_at=now(), recover_until=now()+interval '1 day' WHERE id='" +
                  deleted_vop.id.str() + "'");
  const std::vector<Case> cases = {
      {"author before name",
       [&] { return run(secrets.change(store, nobody, vop.org_id, vop.id, "bad", "v")); },
       "400 INVALID_REQUEST A nonempty author ID and client of 1–128 bytes are required."},
      {"name before key",
       [&] { return run(keyless.change(store, author, vop.org_id, vop.id, "bad", "v")); },
       "400 INVALID_REQUEST Use an uppercase environment name; runtime and VOP_ names are "
       "reserved."},
      {"no key, also for a delete",
       [&] { return run(keyless.change(store, author, vop.org_id, vop.id, "X", std::nullopt)); },
       "503 SECRETS_NOT_CONFIGURED Configure the service's 32-byte VOPS_SECRET_KEY; no secret "
       "value was returned."},
      {"NUL in the value",
       [&] { return set(vop, "X", std::string("a\0", 2)); },
       "400 INVALID_REQUEST Secret values must be NUL-free and at most 65536 bytes."},
      {"over 65536 bytes in fewer characters",
       [&] {
         std::string euros;
         for (int i = 0; i < 21846; ++i) euros += "\xe2\x82\xac";
         return set(vop, "X", euros);
       },
       "400 INVALID_REQUEST Secret values must be NUL-free and at most 65536 bytes."},
      {"a group supplies the name", [&] { return set(vop, "SHARED", "mine"); }, collision},
      {"deleting a name only the group provides", [&] { return remove(vop, "SHARED"); }, missing},
      {"deleting a name the vop never had", [&] { return remove(vop, "NEVER"); }, missing},
      {"unknown vop",
       [&] { return run(secrets.change(store, author, owner.org_id, model::Uuid::v4(), "X", "v")); },
       missing},
      {"deleted vop", [&] { return set(deleted_vop, "X", "v"); }, missing},
      {"another organisation's vop",
       [&] { return run(secrets.change(store, author, model::Uuid::v4(), vop.id, "X", "v")); },
       missing},
  };
  for (const auto& c : cases) {
    auto refused = c.call();
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(brief(refused.error()), c.expected) << c.what;
    EXPECT_TRUE(refused.error().body.details.empty()) << c.what;
  }
  EXPECT_EQ(rows_of(vop), 0);
  EXPECT_EQ(rows_of(deleted_vop), 0);
  EXPECT_EQ(count("SELECT count(*) FROM history_events WHERE vop_id='" + vop.id.str() + "'"),
            events_before);
  EXPECT_EQ(runtime->stops().size(), stops_before);
}

TEST_F(VopChangesTest, ExactlyTheValueLimitIsAccepted) {
  auto owner = new_owner();
  auto vop = new_vop(owner);
  EXPECT_TRUE(set(vop, "BIG", std::string(65536, 'x')));
  EXPECT_FALSE(set(vop, "BIG", std::string(65537, 'x')));
  EXPECT_EQ(opened(vop, "BIG")->size(), 65536u);
}

TEST_F(VopChangesTest, AttachRefusesNamesThatWouldReachTheVopTwice) {
  auto owner = new_owner();
  auto vop = new_vop(owner);
  auto first = new_group(owner);
  auto overlapping = new_group(owner);
  auto meets_own = new_group(owner);
  auto distinct = new_group(owner);
  auto empty = new_group(owner);
  ASSERT_TRUE(set_group(owner, first, "SHARED", "1"));
  ASSERT_TRUE(set_group(owner, overlapping, "SHARED", "2"));
  ASSERT_TRUE(set_group(owner, meets_own, "OWN", "3"));
  ASSERT_TRUE(set_group(owner, distinct, "OTHER", "4"));
  ASSERT_TRUE(set(vop, "OWN", "mine"));

  ASSERT_TRUE(attach(vop, first));
  for (const auto* group : {&overlapping, &meets_own}) {
    auto refused = attach(vop, *group);
    ASSERT_FALSE(refused);
    EXPECT_EQ(brief(refused.error()), collision);
  }
  EXPECT_TRUE(attach(vop, distinct));
  EXPECT_TRUE(attach(vop, empty));
  auto listed = run(secrets.groups(owner.org_id, vop.id));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 3u);

  // Twice attached: both succeed, both are recorded and refreshed; detached once, then 404.
  const auto stops = runtime->stops().size();
  EXPECT_TRUE(attach(vop, first));
  EXPECT_EQ(runtime->stops().size(), stops + 1);
  EXPECT_EQ(count("SELECT count(*) FROM history_events WHERE vop_id='" + vop.id.str() +
                  "' AND kind='secret_group.attached' AND details->>'group_id'='" +
                  first.id.str() + "'"),
            2);
  EXPECT_TRUE(attach(vop, first, false));
  auto again = attach(vop, first, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(brief(again.error()), missing);
  EXPECT_EQ(count("SELECT count(*) FROM history_events WHERE vop_id='" + vop.id.str() +
                  "' AND kind='secret_group.detached'"),
            1);
  // Nothing goes into the group's own history.
  EXPECT_EQ(count("SELECT count(*) FROM org_secret_history WHERE group_id='" + first.id.str() +
                  "' AND kind LIKE 'secret_group.%ached'"),
            0);

  // Unknown groups and other organisations' groups are refused before any lock.
  auto stranger = new_owner();
  new_vop(stranger);
  auto foreign = new_group(stranger);
  for (const model::Uuid& id : {foreign.id, model::Uuid::v4()}) {
    auto refused = run(secrets.attach(store, author, owner.org_id, vop.id, id, true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(brief(refused.error()), missing);
  }
}

TEST_F(VopChangesTest, RefreshFailureAfterTheCommitSaysTheChangeStands) {
  auto owner = new_owner();
  auto vop = new_vop(owner);
  auto group = new_group(owner);
  runtime->refuse_stops(ApiError(503, "SUPERVISOR_UNAVAILABLE", "down"));

  auto changed = set(vop, "API_KEY", "v");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().body.code, "SECRET_REFRESH_PENDING");
  EXPECT_EQ(changed.error().body.details, (nlohmann::json{{"change_committed", true}}));
  EXPECT_EQ(opened(vop, "API_KEY"), "v");
  EXPECT_EQ(mark(vop), "t");

  auto attached = attach(vop, group);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().body.details, (nlohmann::json{{"change_committed", true}}));
  EXPECT_EQ(count("SELECT count(*) FROM org_secret_group_memberships WHERE vop_id='" +
                  vop.id.str() + "'"),
            1);

  // A readiness refusal reaches attach without change_committed, and change with it.
  runtime->refuse_stops(std::nullopt);
  service()->exec(
      "INSERT INTO vop_secrets(org_id,vop_id,name,encrypted_value,author_kind,author_id,client) "
      "VALUES('" + vop.org_id.str() + "','" + vop.id.str() + "','A_UNSET',NULL,'member','" +
      author.id.str() + "','remix')");
  auto detached = attach(vop, group, false);
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().body.code, "SECRET_UNSET");
  EXPECT_FALSE(detached.error().body.details.contains("change_committed"));
  auto set_again = set(vop, "API_KEY", "w");
  ASSERT_FALSE(set_again);
  EXPECT_EQ(set_again.error().body.code, "SECRET_UNSET");
  EXPECT_EQ(set_again.error().body.details["change_committed"], true);
  EXPECT_EQ(set_again.error().body.details["secret"], "A_UNSET");
}

TEST_F(VopChangesTest, ListingShowsOwnAndGroupNamesInOneOrderWithoutValues) {
  auto owner = new_owner();
  auto vop = new_vop(owner);
  auto group = new_group(owner);
  auto unattached = new_group(owner);
  ASSERT_TRUE(set_group(owner, group, "B_GROUP", "g"));
  ASSERT_TRUE(set_group(owner, unattached, "Z_ELSEWHERE", "z"));
  ASSERT_TRUE(attach(vop, group));
  ASSERT_TRUE(set(vop, "A_OWN", ""));
  ASSERT_TRUE(set(vop, "C_OWN", "c"));

  auto names = run(secrets.names(owner.org_id, vop.id));
  ASSERT_TRUE(names);
  const std::vector<SecretName> expected = {
      {"A_OWN", true, std::nullopt, std::nullopt},
      {"B_GROUP", true, group.id, group.name},
      {"C_OWN", true, std::nullopt, std::nullopt}};
  EXPECT_EQ(*names, expected);

  EXPECT_TRUE(run(secrets.names(owner.org_id, model::Uuid::v4()))->empty());
  auto all = run(secrets.groups(owner.org_id, std::nullopt));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  auto one = run(secrets.group(model::Uuid::v4(), group.id));
  ASSERT_FALSE(one);
  EXPECT_EQ(brief(one.error()), missing);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::secrets
