// Remix initialisation: a failed copy is recorded and holds the remix back, a retry copies once
// and clears the failure, and a remix whose schema is in place is never copied again.
#include "remix_fixture.h"

#include "support/dump_tool_standin.h"

namespace brevant_vops::testing::remix_fixture {
namespace {
namespace BV_FILE_SCOPE {

using testing::DumpToolStandin;

class InitializeTest : public RemixTest {
 protected:
  Result<nlohmann::json> initialize(const model::Uuid& org, const model::Uuid& vop) {
    auto record = run(store.get(org, vop));
    if (!record) return std::unexpected(record.error());
    return run(remix::initialize(services(), org, *record));
  }
  std::optional<std::string> state(const model::Uuid& vop) {
    return lineage(vop, "schema_copied,initialized,coalesce(failure_code,'-')");
  }
};

TEST_F(InitializeTest, AFailedCopyIsRecordedAndARetryCopiesOnce) {
  const auto owner = new_owner();
  const auto source = create(owner);
  vop_sql(source, "CREATE TABLE notes (id int PRIMARY KEY, body text); "
                  "INSERT INTO notes VALUES (1, 'kept')");
  Result<nlohmann::json> made = std::unexpected(ApiError::internal());
  {
    DumpToolStandin failing("exit 3");
    made = remix_of(owner, source, label("copy"), true);
  }
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_EQ((*made)["initialization"]["ready"], false);
  EXPECT_EQ((*made)["initialization"]["error"]["code"], "SCHEMA_COPY_FAILED");
  EXPECT_EQ((*made)["remixed_from"]["failure_code"], "SCHEMA_COPY_FAILED");
  const auto remix = model::Uuid::parse((*made)["vop"]["id"].get<std::string>()).value();
  EXPECT_EQ(state(remix), "f f SCHEMA_COPY_FAILED");

  // Until it is initialised the remix may not run.
  auto ready = run(vops->secrets().refresh(store, owner.org_id, remix));
  ASSERT_FALSE(ready);
  EXPECT_EQ(outcome(ready.error()), "503 REMIX_INITIALIZATION_PENDING");

  auto retried = initialize(owner.org_id, remix);
  ASSERT_TRUE(retried) << retried.error().debug();
  EXPECT_EQ(*retried, (nlohmann::json{{"ready", true}}));
  EXPECT_EQ(state(remix), "t t -");
  auto read = query(VopIds{owner.org_id, remix}, "SELECT body FROM notes");
  ASSERT_TRUE(read) << read.error().debug();
  ASSERT_EQ(read->rows.size(), 1u);
  EXPECT_EQ(read->rows[0]["body"], "kept");
  EXPECT_TRUE(run(vops->secrets().refresh(store, owner.org_id, remix)));

  // Once initialised, a repeat copies nothing and changes nothing.
  DumpToolStandin watching("echo $$ > {dir}/pid; exit 3");
  auto again = initialize(owner.org_id, remix);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_FALSE(watching.file("pid"));
  EXPECT_EQ(state(remix), "t t -");
}

TEST_F(InitializeTest, ACopiedSchemaIsNotCopiedAgain) {
  const auto owner = new_owner();
  const auto source = create(owner);
  vop_sql(source, "CREATE TABLE notes (id int)");
  Result<nlohmann::json> made = std::unexpected(ApiError::internal());
  {
    DumpToolStandin failing("exit 3");
    made = remix_of(owner, source, label("copy"));
  }
  ASSERT_TRUE(made) << made.error().debug();
  const auto remix = model::Uuid::parse((*made)["vop"]["id"].get<std::string>()).value();
  // As if the copy had landed and only marking the remix ready had failed.
  service()->exec("UPDATE vop_remixes SET schema_copied=true WHERE vop_id='" + remix.str() + "'");
  DumpToolStandin watching("echo $$ > {dir}/pid; exit 3");
  auto retried = initialize(owner.org_id, remix);
  ASSERT_TRUE(retried) << retried.error().debug();
  EXPECT_FALSE(watching.file("pid"));
  EXPECT_EQ(state(remix), "t t -");
}

TEST_F(InitializeTest, RefusesWhatIsNotARemixAndASourceThatIsGone) {
  const auto owner = new_owner();
  const auto plain = create(owner);
  for (int i = 0; i < 2; ++i) {
    // Twice: the first refusal leaves no lock behind.
    auto refused = initialize(owner.org_id, plain.vop.id);
    EXPECT_EQ(outcome(refused), "404 NOT_FOUND");
  }

  const auto source = create(owner);
  vop_sql(source, "CREATE TABLE notes (id int)");
  Result<nlohmann::json> made = std::unexpected(ApiError::internal());
  {
    DumpToolStandin failing("exit 3");
    made = remix_of(owner, source, label("copy"));
  }
  ASSERT_TRUE(made) << made.error().debug();
  const auto remix = model::Uuid::parse((*made)["vop"]["id"].get<std::string>()).value();
  service()->exec("UPDATE vops SET deleted_at=now(),recover_until=now()+interval '1 day' WHERE "
                  "id='" + source.vop.id.str() + "'");
  auto refused = initialize(owner.org_id, remix);
  EXPECT_EQ(outcome(refused), "404 NOT_FOUND");
  // The readability refusal is not a copy failure: the recorded one stays.
  EXPECT_EQ(state(remix), "f f SCHEMA_COPY_FAILED");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::remix_fixture
