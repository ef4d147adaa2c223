// What the schema keeps in step by itself: a vop's main branch follows its current version,
// every new version gets its place in the version graph, deletion marks preview claims, and the
// host catalogue resolves a host label to a branch.
#include <gtest/gtest.h>

#include "db/schema_fixture.h"

namespace brevant_vops::testing::schema {
namespace {
namespace BV_FILE_SCOPE {

class SchemaBranchesTest : public SchemaTest {
 protected:
  // A version of the seeded vop; the link trigger runs as part of the insert.
  static std::string insert_version(const Org& org, int sequence, const std::string& id) {
    return org("INSERT INTO versions (id, org_id, vop_id, sequence, main_file, files, author_kind, "
               "author_id, client) VALUES ('" + id + "', '{org}', '{vop}', " + std::to_string(sequence) +
               ", 'main.ts', '{\"main.ts\": \"\"}', 'member', '{member}', 'test')");
  }

  // branch, parent, merge parent, approver, approver client of one version's link ("-" for null).
  static std::string link_of(Session& s, const std::string& version) {
    return s.scalar("SELECT concat_ws(' ', branch, coalesce(parent_id::text, '-'), "
                    "coalesce(merge_parent_id::text, '-'), coalesce(approver_id::text, '-'), "
                    "coalesce(approver_client, '-')) FROM vop_version_links WHERE version_id = '" +
                    version + "'")
        .value_or("no link");
  }
  static std::optional<std::string> branch_at(Session& s, const Org& org, const std::string& branch) {
    return s.scalar(org("SELECT current_version_id FROM vop_branches WHERE vop_id = '{vop}' AND name = '") +
                    branch + "'");
  }
};

TEST_F(SchemaBranchesTest, MainFollowsTheVopsCurrentVersion) {
  Org org;
  auto s = service();
  s->exec(org("INSERT INTO orgs (id, slug) VALUES ('{org}', '{slug}'); "
              "INSERT INTO vops (id, org_id, owner_member_id, name, main_file) "
              "VALUES ('{vop}', '{org}', '{member}', '{vop_name}', 'main.ts')"));
  EXPECT_EQ(s->scalar(org("SELECT concat_ws(' ', preview_label, parent, current_version_id, claim_sync_pending::text) "
                          "FROM vop_branches WHERE vop_id = '{vop}' AND name = 'main'")),
            org.vop_name + " false");

  const std::string v1 = new_id(), v2 = new_id();
  s->exec("BEGIN");
  s->exec(insert_version(org, 1, v1));
  s->exec(org("UPDATE vops SET current_version_id = '" + v1 + "' WHERE id = '{vop}'"));
  s->exec("COMMIT");
  EXPECT_EQ(branch_at(*s, org, "main"), v1);
  EXPECT_EQ(link_of(*s, v1), "main - - - -");

  s->exec("BEGIN");
  s->exec(insert_version(org, 2, v2));
  s->exec(org("UPDATE vops SET current_version_id = '" + v2 + "', updated_at = now() WHERE id = '{vop}'"));
  s->exec("COMMIT");
  EXPECT_EQ(branch_at(*s, org, "main"), v2);
  EXPECT_EQ(link_of(*s, v2), "main " + v1 + " - - -");

  // Pointing the vop back at an older version moves main with it; main stays one row.
  s->exec(org("UPDATE vops SET current_version_id = '" + v1 + "' WHERE id = '{vop}'"));
  EXPECT_EQ(branch_at(*s, org, "main"), v1);
  EXPECT_EQ(s->count(org("SELECT count(*) FROM vop_branches WHERE vop_id = '{vop}'")), 1);
}

TEST_F(SchemaBranchesTest, WritersOnOtherBranchesDeclareBranchAndParents) {
  auto org = seeded();  // main and feature both at version 1
  auto s = service();
  const std::string v2 = new_id(), v3 = new_id(), v4 = new_id(), v5 = new_id();

  // A save on feature: the default parent is feature's version before the insert.
  s->exec("BEGIN; SELECT set_config('app.vops_branch', 'feature', true)");
  s->exec(insert_version(org, 2, v2));
  s->exec(org("UPDATE vop_branches SET current_version_id = '" + v2 + "' WHERE vop_id = '{vop}' AND name = 'feature'"));
  s->exec("COMMIT");
  EXPECT_EQ(link_of(*s, v2), "feature " + org.version + " - - -");
  EXPECT_EQ(branch_at(*s, org, "main"), org.version);

  // A merge of feature into main, approved by a member through the workspace.
  s->exec("BEGIN; SELECT set_config('app.vops_merge_parent', '" + v2 + "', true), "
          "set_config('app.vops_approver', '" + org.member + "', true), "
          "set_config('app.vops_approver_client', 'workspace', true)");
  s->exec(insert_version(org, 3, v3));
  s->exec(org("UPDATE vops SET current_version_id = '" + v3 + "' WHERE id = '{vop}'"));
  s->exec("COMMIT");
  EXPECT_EQ(link_of(*s, v3), "main " + org.version + " " + v2 + " " + org.member + " workspace");
  EXPECT_EQ(branch_at(*s, org, "main"), v3);

  // An explicit first parent wins over the branch pointer.
  s->exec("BEGIN; SELECT set_config('app.vops_branch', 'feature', true), "
          "set_config('app.vops_parent', '" + org.version + "', true)");
  s->exec(insert_version(org, 4, v4));
  s->exec("COMMIT");
  EXPECT_EQ(link_of(*s, v4), "feature " + org.version + " - - -");

  // The settings ended with their transactions: they read as empty now, which means unset.
  s->exec(insert_version(org, 5, v5));
  EXPECT_EQ(link_of(*s, v5), "main " + v3 + " - - -");
}

TEST_F(SchemaBranchesTest, BadLinkSettingsFailTheVersionInsert) {
  auto org = seeded();
  auto other = seeded();
  struct Case {
    std::string settings;
    std::string state;
  } cases[] = {
      {"set_config('app.vops_branch', 'nowhere', true)", "23503"},
      {"set_config('app.vops_parent', '" + other.version + "', true)", "23503"},
      {"set_config('app.vops_merge_parent', '" + other.version + "', true)", "23503"},
      {"set_config('app.vops_parent', 'not-a-uuid', true)", "22P02"},
      {"set_config('app.vops_approver', '" + org.member + "', true)", "23514"},
      {"set_config('app.vops_approver_client', 'workspace', true)", "23514"},
  };
  auto s = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const std::string id = new_id();
    s->exec("BEGIN; SELECT " + c.settings);
    auto failure = s->attempt(insert_version(org, 2, id) + "; COMMIT");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->state, c.state) << failure->full;
    EXPECT_EQ(s->count("SELECT count(*) FROM versions WHERE id = '" + id + "'"), 0);
  }
}

TEST_F(SchemaBranchesTest, DeletionAndRecoveryMarkPreviewClaims) {
  auto org = seeded();
  auto s = service();
  auto pending = [&] {
    return s->column(org("SELECT name || '=' || claim_sync_pending::text FROM vop_branches "
                         "WHERE vop_id = '{vop}' ORDER BY name"));
  };
  using Rows = std::vector<std::optional<std::string>>;
  const std::string clear = org("UPDATE vop_branches SET claim_sync_pending = false WHERE vop_id = '{vop}'");

  s->exec(org("UPDATE vops SET deleted_at = '2030-01-01Z', recover_until = '2030-02-01Z' WHERE id = '{vop}'"));
  EXPECT_EQ(pending(), (Rows{"feature=true", "main=false"}));

  s->exec(clear);
  s->exec(org("UPDATE vops SET deleted_at = '2030-01-02Z' WHERE id = '{vop}'"));
  s->exec(org("UPDATE vops SET deleted_at = deleted_at WHERE id = '{vop}'"));
  EXPECT_EQ(pending(), (Rows{"feature=false", "main=false"}));

  s->exec(org("UPDATE vops SET deleted_at = NULL, recover_until = NULL WHERE id = '{vop}'"));
  EXPECT_EQ(pending(), (Rows{"feature=true", "main=false"}));
}

TEST_F(SchemaBranchesTest, HostCatalogueResolvesLabelsToBranches) {
  auto org = seeded();
  auto s = service();
  auto lookup = [&](const std::string& label) {
    return s->scalar("SELECT concat_ws(' ', vop_id, org_id, branch, current_version_id, tombstoned::text) "
                     "FROM vop_host_catalogue WHERE org_slug = '" + org.slug + "' AND name = '" + label + "'");
  };
  const std::string live = org.vop + " " + org.id;
  EXPECT_EQ(lookup(org.vop_name), live + " main " + org.version + " false");
  EXPECT_EQ(lookup(org.vop_name + "--feature"), live + " feature " + org.version + " false");
  EXPECT_EQ(lookup("nothing"), std::nullopt);

  s->exec(org("UPDATE vops SET deleted_at = now(), recover_until = now() WHERE id = '{vop}'"));
  EXPECT_EQ(lookup(org.vop_name + "--feature"), live + " feature " + org.version + " true");

  EXPECT_EQ(s->scalar("SELECT array_to_string(reloptions, ',') FROM pg_class WHERE oid = 'vop_host_catalogue'::regclass"),
            "security_invoker=true");
}

// Migration 10 meets vops and versions that were saved before branches existed.
TEST(SchemaBranchesMigrationTest, ExistingVopsGetMainAndTheirVersionChains) {
  TempDatabase db;
  migrate(db.url(), 0, 9);
  Org org;
  const std::string v2 = new_id(), v3 = new_id(), empty_vop = new_id();
  {
    Session s(db.url());
    s.exec("SET app.service_role = 'service'");
    std::string sql = org("INSERT INTO orgs (id, slug) VALUES ('{org}', '{slug}'); "
                          "INSERT INTO vops (id, org_id, owner_member_id, name, main_file) "
                          "VALUES ('{vop}', '{org}', '{member}', '{vop_name}', 'main.ts'), "
                          "('" + empty_vop + "', '{org}', '{member}', 'empty', 'main.ts');");
    // Inserted out of sequence order: the chain follows the sequence, not the insert order.
    for (auto [id, seq] : {std::pair{v3, 3}, {org.version, 1}, {v2, 2}})
      sql += org("INSERT INTO versions (id, org_id, vop_id, sequence, main_file, files, author_kind, "
                 "author_id, client) VALUES ('" + id + "', '{org}', '{vop}', " + std::to_string(seq) +
                 ", 'main.ts', '{\"main.ts\": \"\"}', 'member', '{member}', 'test');");
    sql += org("UPDATE vops SET current_version_id = '" + v3 + "' WHERE id = '{vop}'");
    s.exec(sql);
  }
  // As the runner would, but on a session that never declared the service role: the fills
  // must not depend on it.
  {
    Session bare(db.url());
    for (const auto& m : migrations()) {
      if (m.version < 10) continue;
      bare.exec("BEGIN");
      if (auto failure = bare.attempt(m.text)) FAIL() << m.file << ": " << failure->full;
      bare.exec("COMMIT");
    }
  }
  Session s(db.url());
  s.exec("SET app.service_role = 'service'");
  EXPECT_EQ(s.column("SELECT concat_ws(' ', vop_id, name, preview_label, coalesce(current_version_id::text, '-')) "
                     "FROM vop_branches ORDER BY preview_label"),
            (std::vector<std::optional<std::string>>{empty_vop + " main empty -",
                                                     org.vop + " main " + org.vop_name + " " + v3}));
  EXPECT_EQ(s.column("SELECT concat_ws(' ', branch, coalesce(parent_id::text, '-')) FROM vop_version_links l "
                     "JOIN versions v ON v.id = l.version_id ORDER BY v.sequence"),
            (std::vector<std::optional<std::string>>{"main -", "main " + org.version, "main " + v2}));

  // From here on the triggers keep them: the next version follows v3 on main.
  const std::string v4 = new_id();
  s.exec(org("INSERT INTO versions (id, org_id, vop_id, sequence, main_file, files, author_kind, author_id, "
             "client) VALUES ('" + v4 + "', '{org}', '{vop}', 4, 'main.ts', '{\"main.ts\": \"\"}', 'member', "
             "'{member}', 'test')"));
  EXPECT_EQ(s.scalar("SELECT parent_id FROM vop_version_links WHERE version_id = '" + v4 + "'"), v3);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::schema
