// What the runtime reads from the database: the reconcile message of a whole organisation, the
// committed hook that sends it, and the health report over the ready organisations.
#include <gtest/gtest.h>

#include "log/log.h"
#include "runtime/runtime_fixture.h"

namespace brevant_vops::runtime::testing {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
namespace schema = brevant_vops::testing::schema;

// Seeds rows through a service-role session and checks what the runtime reads from them. committed
// and reconcile post one /reconcile message describing every vop of an organisation. committed
// logs a warning instead of failing. healthy counts ready organisations and probes the supervisor
// for each of them. Expected revisions are read back from history_events rather than hard-coded.
// committed_warning is the exact text the warning must carry.
const char* const committed_warning =
    "Committed save awaits runtime lifecycle reconciliation; traffic still selects its database "
    "version";

// Three vops of one organisation: `live` with a current version, history and a main branch
// head beside a branch without one; `gone` deleted but still naming its version and a branch
// head; `bare` with nothing at all. The schema keeps each main branch on its vop's current
// version by itself.
struct Seeded {
  // Fresh ids and a fresh slug on each seed keep tests apart when they share a database.
  std::string org = schema::new_id();
  std::string live = schema::new_id(), live_version = schema::new_id();
  std::string gone = schema::new_id(), gone_version = schema::new_id();
  std::string bare = schema::new_id();
  std::string member = schema::new_id();

  // Placeholder names for schema::fill; each {name} in seed_sql is replaced by the matching value.
  std::map<std::string, std::string> values() const {
    return {{"org", org},   {"live", live}, {"lv", live_version}, {"gone", gone},
            {"gv", gone_version}, {"bare", bare}, {"member", member}, {"slug", schema::new_label("org")}};
  }
};

// The versions are inserted before the vops point at them. gone is soft-deleted with a 30-day
// recovery window but keeps its version. live's feature branch has a NULL head. bare gets no
// version, history or branch.
const char* const seed_sql = R"SQL(
INSERT INTO orgs (id, slug) VALUES ('{org}', '{slug}');
INSERT INTO vops (id, org_id, owner_member_id, name, main_file) VALUES
  ('{live}', '{org}', '{member}', 'live', 'main.ts'),
  ('{gone}', '{org}', '{member}', 'gone', 'main.ts'),
  ('{bare}', '{org}', '{member}', 'bare', 'main.ts');
INSERT INTO versions (id, org_id, vop_id, sequence, main_file, files, author_kind, author_id, client) VALUES
  ('{lv}', '{org}', '{live}', 1, 'main.ts', '{"main.ts": "1"}', 'member', '{member}', 'test'),
  ('{gv}', '{org}', '{gone}', 1, 'main.ts', '{"main.ts": "1"}', 'member', '{member}', 'test');
UPDATE vops SET current_version_id = '{lv}' WHERE id = '{live}';
UPDATE vops SET current_version_id = '{gv}', deleted_at = now(), recover_until = now() + interval '30 days'
  WHERE id = '{gone}';
INSERT INTO history_events (id, org_id, vop_id, kind, author_kind, author_id, client) VALUES
  (gen_random_uuid(), '{org}', '{live}', 'vop.created', 'member', '{member}', 'test'),
  (gen_random_uuid(), '{org}', '{gone}', 'vop.created', 'member', '{member}', 'test'),
  (gen_random_uuid(), '{org}', '{live}', 'version.saved', 'member', '{member}', 'test');
INSERT INTO vop_branches (org_id, vop_id, name, parent, preview_label, current_version_id) VALUES
  ('{org}', '{live}', 'feature', 'main', 'live-feature-{slug}', NULL);
)SQL";

Seeded seed(const std::string& url) {
  Seeded s;
  schema::Session session(url);
  session.exec("SET app.service_role = 'service'");
  session.exec(schema::fill(seed_sql, s.values()));
  return s;
}

// Returns the highest history sequence of a vop as text. It is only used for live (two events) and
// gone (one event); bare's revision is written as "0" directly.
std::string revision(const std::string& url, const std::string& vop) {
  schema::Session session(url);
  session.exec("SET app.service_role = 'service'");
  return *session.scalar("SELECT max(sequence) FROM history_events WHERE vop_id = '" + vop + "'");
}

using Reconcile = RuntimeTest;

TEST_F(Reconcile, DescribesTheWholeOrganisation) {
  auto s = seed(url());
  // branch_heads lists live with only its main head, since feature has none, and bare with an
  // empty object; gone is left out. committed and revisions still include gone, and deleted names
  // it. Revisions are strings.
  const json expected = {
      {"branch_heads", {{s.live, {{"main", s.live_version}}}, {s.bare, json::object()}}},
      {"committed", {{s.live, s.live_version}, {s.gone, s.gone_version}}},
      {"deleted", {s.gone}},
      {"org_id", s.org},
      {"revisions", {{s.live, revision(url(), s.live)}, {s.gone, revision(url(), s.gone)}, {s.bare, "0"}}}};

  const auto org = *model::Uuid::parse(s.org);
  // The committed hook is expected to produce the same single /reconcile POST as reconcile itself.
  run(runtime->committed(org));
  auto seen = supervisor->received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/reconcile");
  EXPECT_EQ(seen[0].body, expected.dump());

  // An organisation without vops still gets the whole (empty) picture.
  supervisor->clear();
  const auto empty = model::Uuid::v4();
  // An organisation with no rows still succeeds, with each collection present and empty.
  ASSERT_TRUE(run(runtime->reconcile(empty)));
  EXPECT_EQ(supervisor->received().at(0).json(),
            (json{{"branch_heads", json::object()}, {"committed", json::object()},
                  {"deleted", json::array()}, {"org_id", empty.str()}, {"revisions", json::object()}}));
}

// For each failure kind, committed records exactly one warn event from brevant_vops::runtime
// carrying the org id and the failure's code. The call's result is not checked.
TEST_F(Reconcile, CommittedNeverFailsAndWarnsWithTheCode) {
  const auto org = model::Uuid::v4();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string code;
  } cases[] = {
      {"supervisor refuses",
       [&] { supervisor->script([](const Received&) { return Answer::json({{"error", {{"code", "BUSY"}}}}, 503); }); },
       "BUSY"},
      {"empty reply", [&] { supervisor->script([](const Received&) { return Answer{.status = 204}; }); },
       "SUPERVISOR_PROTOCOL_ERROR"},
      {"organisation not ready",
       [&] { boundary->refuse(ApiError(503, "ORG_RUNTIME_NOT_READY", "The organisation runtime boundary is unavailable.")); },
       "ORG_RUNTIME_NOT_READY"},
  };
  for (const auto& c : cases) {
    c.arrange();
    // A capture per case counts only this call's events.
    log::Capture capture;
    run(runtime->committed(org));
    auto events = capture.find("brevant_vops::runtime", committed_warning);
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].level, log::Level::warn);
    EXPECT_EQ(*events[0].field("org"), org.str());
    EXPECT_EQ(*events[0].field("code"), c.code) << c.name;
  }
}

using Health = RuntimeTest;  // a database of its own: no organisation is ready at first

// With no ready organisation, healthy reports ready_orgs 0 and contacts nobody. Once one of two
// new organisations is ready, it sends one GET /health with no body. The reply must name that
// organisation in exactly the same text and say ok true, or the result is a protocol error; a
// refusal maps as usual.
TEST_F(Health, ContactsEveryReadyOrganisationAndChecksItsAnswer) {
  auto none = run(runtime->healthy());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (json{{"ready_orgs", 0}, {"status", "process"}}));
  EXPECT_TRUE(supervisor->received().empty());

  const auto org = model::Uuid::v4();
  schema::Session session(url());
  session.exec("SET app.service_role = 'service'");
  session.exec("INSERT INTO orgs (id, slug) VALUES ('" + org.str() + "', '" + schema::new_label("org") + "')");
  // This second organisation stays not ready, so it must be neither counted nor probed.
  session.exec("INSERT INTO orgs (id, slug) VALUES ('" + schema::new_id() + "', '" + schema::new_label("org") + "')");
  session.exec("UPDATE orgs SET runtime_state = 'ready' WHERE id = '" + org.str() + "'");

  auto upper = org.str();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    Answer answer;
    Result<json> expected;
  } cases[] = {
      {"healthy", Answer::json({{"ok", true}, {"org_id", org.str()}}), json{{"ready_orgs", 1}, {"status", "process"}}},
      {"another organisation", Answer::json({{"ok", true}, {"org_id", upper}}), std::unexpected(supervisor_protocol_error())},
      {"not ok", Answer::json({{"ok", false}, {"org_id", org.str()}}), std::unexpected(supervisor_protocol_error())},
      {"refusal", Answer::json({{"error", {{"code", "DRAINING"}}}}, 503),
       std::unexpected(ApiError(503, "DRAINING", "The isolated runtime refused the operation.").details(nullptr))},
  };
  for (const auto& c : cases) {
    supervisor->clear();
    supervisor->script([answer = c.answer](const Received&) { return answer; });
    EXPECT_EQ(run(runtime->healthy()), c.expected) << c.name;
    auto seen = supervisor->received();
    // A single request shows that only the ready organisation was contacted.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/health");
    EXPECT_EQ(seen[0].body, "");
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::runtime::testing
