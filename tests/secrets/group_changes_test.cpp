// Organisation secret groups: creation and its name rule, one secret reaching every member vop,
// collisions in any member refused with nothing written, recovery copies, both histories, and
// the members whose refresh failed reported by id.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "secret_fixture.h"

namespace brevant_vops::secrets {
namespace {
namespace BV_FILE_SCOPE {

using testing::secrets_fixture::SecretsTest;
using testing::store::brief;

// The brief form of the not-found error. Unknown groups and deleting a secret that no longer
// exists both produce it.
const std::string missing = "404 NOT_FOUND This vop or record was not found in your organisation.";

class GroupChangesTest : public SecretsTest {
 protected:
  // Returns each history row of the group as "kind details", in sequence order, with a null row
  // read as empty.
  std::vector<std::string> group_history(const SecretGroup& group) {
    std::vector<std::string> out;
    for (auto& row : column("SELECT kind||' '||details::text FROM org_secret_history WHERE "
                            "group_id='" + group.id.str() + "' ORDER BY sequence"))
      out.push_back(row.value_or(""));
    return out;
  }
  long group_rows(const SecretGroup& group) {
    return count("SELECT count(*) FROM org_group_secrets WHERE group_id='" + group.id.str() + "'");
  }
  // Reads the stored ciphertext as hex and opens it with associated data built from the org, the
  // group scope, the group id and the secret name. Returns nullopt when no row exists.
  std::optional<std::string> opened_group(const db::Owner& owner, const SecretGroup& group,
                                          const std::string& name) {
    auto hex = scalar("SELECT encode(encrypted_value,'hex') FROM org_group_secrets WHERE "
                      "group_id='" + group.id.str() + "' AND name='" + name + "'");
    if (!hex) return std::nullopt;
    return open_hex(*hex, associated_data(owner.org_id, scope_group, group.id, name));
  }
};

// Group names are stored exactly as given, so " shared " is a separate group from "shared". A
// repeated name is 409. Names must be 1–128 bytes, not blank, and free of the control characters
// tested. 128 bytes passes, and both the 129-byte names are refused.
TEST_F(GroupChangesTest, CreationChecksTheNameAndRecordsItExactly) {
  auto owner = new_owner();
  new_vop(owner);  // records the organisation
  auto plain = new_group(owner, "shared");
  auto spaced = new_group(owner, " shared ");
  EXPECT_NE(plain.id, spaced.id);
  EXPECT_EQ(spaced.name, " shared ");
  EXPECT_EQ(group_history(spaced),
            (std::vector<std::string>{R"(secret_group.created {"name": " shared "})"}));

  auto again = run(secrets.create_group(store, owner.org_id, "shared", author));
  ASSERT_FALSE(again);
  EXPECT_EQ(brief(again.error()), "409 ALREADY_EXISTS This name or record is already reserved.");

  std::string three_byte;
  // 43 three-byte sequences make 129 bytes: only 43 characters, yet one byte over the limit.
  for (int i = 0; i < 43; ++i) three_byte += "\xe2\x82\xac";
  const std::string refused_name =
      "400 INVALID_REQUEST Group names must contain 1–128 bytes without control characters.";
  for (const std::string& name :
       {std::string(""), std::string("   "), std::string("a\tb"), std::string("a\nb"),
        std::string(129, 'g'), three_byte, std::string("\xc2\x85x")}) {
    auto refused = run(secrets.create_group(store, owner.org_id, name, author));
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(brief(refused.error()), refused_name) << name;
  }
  EXPECT_TRUE(run(secrets.create_group(store, owner.org_id, std::string(128, 'g'), author)));

  // An empty client is refused with 400. The count of 3 (plain, spaced and the 128-byte group)
  // shows that none of the refused creations wrote a row.
  model::Author blank = author;
  blank.client = "";
  auto no_client = run(secrets.create_group(store, owner.org_id, testing::store::label("g"), blank));
  ASSERT_FALSE(no_client);
  EXPECT_EQ(no_client.error().status, 400);
  EXPECT_EQ(count("SELECT count(*) FROM org_secret_groups WHERE org_id='" +
                  owner.org_id.str() + "'"),
            3);
}

// Overwriting keeps only the latest value. The recovery count rises from 1 after the overwrite to
// 2 after the delete, while the first set added none.
TEST_F(GroupChangesTest, ASecretReachesEveryMemberAndEveryHistory) {
  auto owner = new_owner();
  auto a = new_vop(owner);
  auto b = new_vop(owner);
  auto group = new_group(owner);
  ASSERT_TRUE(attach(a, group));
  ASSERT_TRUE(attach(b, group));
  const auto stops = runtime->stops().size();

  ASSERT_TRUE(set_group(owner, group, "TOKEN", "one"));
  ASSERT_TRUE(set_group(owner, group, "TOKEN", "two"));
  EXPECT_EQ(opened_group(owner, group, "TOKEN"), "two");
  EXPECT_EQ(recovery_rows(group.id), 1);
  EXPECT_EQ(count("SELECT count(*) FROM secret_recovery WHERE scope_id='" + group.id.str() +
                  "' AND scope_kind='group' AND name='TOKEN'"),
            1);
  // Each change refreshed both members.
  EXPECT_EQ(runtime->stops().size(), stops + 4);
  // A successful refresh leaves no member marked pending.
  EXPECT_EQ(mark(a), "f");
  EXPECT_EQ(mark(b), "f");

  // Each member lists TOKEN as coming from the group, and gets its own history row for each of the
  // two sets. Those rows record only the group id and the name.
  for (const auto& vop : {a, b}) {
    auto names = run(secrets.names(owner.org_id, vop.id));
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<SecretName>{{"TOKEN", true, group.id, group.name}}));
    EXPECT_EQ(count("SELECT count(*) FROM history_events WHERE vop_id='" + vop.id.str() +
                    "' AND kind='group_secret.set' AND details=jsonb_build_object('group_id','" +
                    group.id.str() + "','name','TOKEN')"),
              2);
  }

  // Deleting removes the group's row and adds a recovery copy. Deleting a name that is gone is not
  // found.
  ASSERT_TRUE(set_group(owner, group, "TOKEN", std::nullopt));
  EXPECT_EQ(group_rows(group), 0);
  EXPECT_EQ(recovery_rows(group.id), 2);
  auto again = set_group(owner, group, "TOKEN", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(brief(again.error()), missing);
  EXPECT_EQ(group_history(group),
            (std::vector<std::string>{
                R"(secret_group.created {"name": ")" + group.name + R"("})",
                R"(group_secret.set {"name": "TOKEN"})", R"(group_secret.set {"name": "TOKEN"})",
                R"(group_secret.deleted {"name": "TOKEN"})"}));
}

TEST_F(GroupChangesTest, ANameCollidingInAnyMemberIsRefusedWithNothingWritten) {
  auto owner = new_owner();
  auto quiet = new_vop(owner);
  auto owns = new_vop(owner);
  auto copied = new_vop(owner);
  auto group = new_group(owner);
  auto other = new_group(owner);
  for (const auto& vop : {quiet, owns, copied}) ASSERT_TRUE(attach(vop, group));
  ASSERT_TRUE(set(owns, "OWNED", "mine"));
  // A member secret row with a NULL value and client "remix" still reserves its name for the
  // group.
  service()->exec(
      "INSERT INTO vop_secrets(org_id,vop_id,name,encrypted_value,author_kind,author_id,client) "
      "VALUES('" + copied.org_id.str() + "','" + copied.id.str() + "','COPIED',NULL,'member','" +
      author.id.str() + "','remix')");
  // ELSEWHERE lives in `other`. Once `both` joins both groups, the two groups share a member, so
  // the name collides.
  ASSERT_TRUE(set_group(owner, other, "ELSEWHERE", "e"));
  auto both = new_vop(owner);
  ASSERT_TRUE(attach(both, group));
  ASSERT_TRUE(attach(both, other));

  const long history_before = count("SELECT count(*) FROM history_events WHERE org_id='" +
                                    owner.org_id.str() + "'");
  const long marks_before = count("SELECT count(*) FROM vop_secret_refresh WHERE org_id='" +
                                  owner.org_id.str() + "' AND pending");
  const auto stops = runtime->stops().size();
  // Three sources of collision are tested: a member's own secret, a copied member row, and another
  // group of a shared member. Each refusal leaves rows, recovery copies, history, pending marks
  // and runtime stops unchanged.
  for (const char* name : {"OWNED", "COPIED", "ELSEWHERE"}) {
    auto refused = set_group(owner, group, name, "g");
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().body.code, "SECRET_NAME_CONFLICT") << name;
  }
  EXPECT_EQ(group_rows(group), 0);
  EXPECT_EQ(recovery_rows(group.id), 0);
  EXPECT_EQ(group_history(group).size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM history_events WHERE org_id='" + owner.org_id.str() + "'"),
            history_before);
  EXPECT_EQ(count("SELECT count(*) FROM vop_secret_refresh WHERE org_id='" +
                  owner.org_id.str() + "' AND pending"),
            marks_before);
  EXPECT_EQ(runtime->stops().size(), stops);

  // The same name in a group that shares no member with this one is accepted.
  auto apart = new_group(owner);
  EXPECT_TRUE(set_group(owner, apart, "OWNED", "fine"));
}

// Every stop fails, so the change is saved but reported as a 503. pending_vops lists only the live
// members, as sorted id strings, because the expected array compares in order. The soft-deleted
// member still gets its mark and history row but no stop.
TEST_F(GroupChangesTest, FailedMemberRefreshesAreListedAndDeletedMembersSkipped) {
  auto owner = new_owner();
  std::vector<model::Vop> members;
  for (int i = 0; i < 3; ++i) members.push_back(new_vop(owner));
  auto group = new_group(owner);
  for (const auto& vop : members) ASSERT_TRUE(attach(vop, group));
  auto& gone = members[2];
  // A soft delete with a one-day recovery window.
  service()->exec("UPDATE vops SET deleted_at=now(), recover_until=now()+interval '1 day' WHERE id='" +
                  gone.id.str() + "'");
  runtime->refuse_stops(ApiError(503, "SUPERVISOR_UNAVAILABLE", "down"));
  const auto stops = runtime->stops().size();

  auto refused = set_group(owner, group, "TOKEN", "v");
  ASSERT_FALSE(refused);
  EXPECT_EQ(brief(refused.error()),
            "503 SECRET_REFRESH_PENDING The secret change is saved. Runtime refresh failed; the "
            "next request retries before running.");
  std::vector<std::string> live = {members[0].id.str(), members[1].id.str()};
  std::sort(live.begin(), live.end());
  EXPECT_EQ(refused.error().body.details,
            (nlohmann::json{{"change_committed", true}, {"pending_vops", live}}));
  // The deleted member was recorded and marked but never refreshed.
  EXPECT_EQ(runtime->stops().size(), stops + 2);
  for (const auto& vop : members) {
    EXPECT_EQ(mark(vop), "t");
    EXPECT_EQ(count("SELECT count(*) FROM history_events WHERE vop_id='" + vop.id.str() +
                    "' AND kind='group_secret.set'"),
              1);
  }
  EXPECT_EQ(opened_group(owner, group, "TOKEN"), "v");
}

// A group without members takes a secret, even an empty one, with no runtime stop, and its history
// gains created plus set. In each refusal case every later check would also fail, so the error
// returned shows which check runs first: author, name, group, key (even for a delete), then value
// size.
TEST_F(GroupChangesTest, GroupWithoutMembersChangesAndChecksInStepOrder) {
  auto owner = new_owner();
  new_vop(owner);
  auto group = new_group(owner);
  const auto stops = runtime->stops().size();
  ASSERT_TRUE(set_group(owner, group, "LONELY", ""));
  EXPECT_EQ(runtime->stops().size(), stops);
  EXPECT_EQ(group_history(group).size(), 2u);

  model::Author nobody = author;
  // A default-constructed id, which counts as the empty author id the first case expects to be
  // refused.
  nobody.id = model::Uuid();
  // A store with no key, so the key check fails whenever a case gets that far.
  SecretStore keyless{pool(), nullptr};
  struct Case {
    const char* what;
    Result<void> result;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"author first",
       run(secrets.change_group(store, owner.org_id, model::Uuid::v4(), "bad", "v", nobody)),
       "400 INVALID_REQUEST A nonempty author ID and client of 1–128 bytes are required."},
      {"then the name",
       run(keyless.change_group(store, owner.org_id, model::Uuid::v4(), "bad", "v", author)),
       "400 INVALID_REQUEST Use an uppercase environment name; runtime and VOP_ names are "
       "reserved."},
      {"then the group",
       run(keyless.change_group(store, owner.org_id, model::Uuid::v4(), "OK", "v", author)),
       missing},
      {"then the key, also for a delete",
       run(keyless.change_group(store, owner.org_id, group.id, "LONELY", std::nullopt, author)),
       "503 SECRETS_NOT_CONFIGURED Configure the service's 32-byte VOPS_SECRET_KEY; no secret "
       "value was returned."},
      {"then the value",
       run(secrets.change_group(store, owner.org_id, group.id, "BIG", std::string(65537, 'x'),
                                author)),
       "400 INVALID_REQUEST Secret values must be NUL-free and at most 65536 bytes."},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(brief(c.result.error()), c.expected) << c.what;
  }
  // Still exactly one row: none of the refused changes wrote anything, and the keyless delete left
  // LONELY in place.
  EXPECT_EQ(group_rows(group), 1);

  auto names = run(secrets.group_names(owner.org_id, group.id));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<SecretName>{{"LONELY", true, group.id, group.name}}));
  // An unknown group gives the same not-found error as a missing record.
  auto unknown = run(secrets.group_names(owner.org_id, model::Uuid::v4()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(brief(unknown.error()), missing);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::secrets
