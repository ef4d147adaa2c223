// The organisation boundary outside provisioning: the bearer token, `endpoint`, the progress
// write and the shape of its refusals.
#include <regex>

#include "boundary/boundary_fixture.h"

namespace brevant_vops::boundary {
namespace {
namespace BV_FILE_SCOPE {

// boundary_error turns any code into the same refusal: status 503, the code copied verbatim into
// body.code, one fixed message, and an action telling the caller to read the progress and repair
// first. It never sets retry_after.
TEST(BoundaryError, CarriesTheCodeVerbatimAndTheRepairAction) {
  auto error = boundary_error("driver said no");
  EXPECT_EQ(error.status, 503);
  EXPECT_EQ(error.body.code, "driver said no");
  EXPECT_EQ(error.body.message, "The organisation runtime boundary is unavailable.");
  EXPECT_EQ(error.body.details,
            (nlohmann::json{{"action",
                             "Read the organisation runtime progress and repair the named "
                             "boundary before retrying."}}));
  EXPECT_EQ(error.retry_after, std::nullopt);
}

TEST_F(BoundaryTest, TokenIsTheKeyedDigestOfTheOrganisation) {
  // Computed independently: HMAC-SHA256 over the 26-byte label, a zero byte and the id's bytes.
  auto config = test_config(assets_.string());
  // The key is replaced by the bytes 1, 2, … 32, so this boundary is keyed differently from the
  // fixture's boundary, whose key is 32 bytes of 7.
  config.supervisor_key.clear();
  for (int i = 1; i <= 32; ++i) config.supervisor_key.push_back(static_cast<std::uint8_t>(i));
  OrgBoundary keyed(config, *pool_, test_limits());
  const auto org = model::Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0").value();
  EXPECT_EQ(keyed.token(org), "d8c6a9eaa12fcef486200f02a44a362fc74557b552a9f0fb42c78afe58b63e3d");

  auto plain = boundary();
  // The token depends only on the key and the organisation's id. It is the same on every call,
  // differs between organisations and between keys, and is always 64 lower-case hex digits, the 32
  // bytes of a SHA-256 digest.
  const auto a = model::Uuid::v4(), b = model::Uuid::v4();
  EXPECT_EQ(plain.token(a), plain.token(a));
  EXPECT_NE(plain.token(a), plain.token(b));
  EXPECT_NE(plain.token(a), keyed.token(a));
  EXPECT_TRUE(std::regex_match(plain.token(a), std::regex("[0-9a-f]{64}")));
}

// Each refusal, whether from the wrong state, a missing address or no row at all, carries the same
// ORG_RUNTIME_NOT_READY code.
TEST_F(BoundaryTest, EndpointAnswersOnlyAReadyOrganisationWithAnAddress) {
  auto b = boundary();
  struct Case {
    std::string name;
    std::optional<model::Uuid> org;  // nothing: an id without a row
  } refused[] = {
      {"unprovisioned", new_org("unprovisioned")},
      {"provisioning", new_org("provisioning", "http://127.0.0.1:1")},
      {"failed", new_org("failed", "http://127.0.0.1:1")},
      {"ready without address", new_org("ready")},
      {"unknown id", std::nullopt},
  };
  for (const auto& c : refused) {
    // An org left empty gets a fresh v4 id with no row behind it, which covers the unknown-id
    // case.
    const auto org = c.org.value_or(model::Uuid::v4());
    auto got = run(b.endpoint(org));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), boundary_error("ORG_RUNTIME_NOT_READY")) << c.name;
  }
  // Nothing was provisioned on the way.
  EXPECT_EQ(kept("runs"), std::nullopt);

  auto ready = new_org("ready", "http://127.0.0.1:4321");
  auto got = run(b.endpoint(ready));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (SupervisorEndpoint{"http://127.0.0.1:4321", b.token(ready)}));
}

// progress sets runtime_state, runtime_step and runtime_reason and stamps runtime_updated_at. It
// never touches supervisor_address or runtime_container. A null reason is stored as null and shows
// as "-".
TEST_F(BoundaryTest, ProgressWritesTheRowAndIgnoresAMissingOne) {
  auto b = boundary();
  auto org = new_org();
  ASSERT_TRUE(run(b.progress(org, "provisioning", "pulling image", std::nullopt)));
  EXPECT_EQ(row(org), "provisioning / pulling image / - / - / -");
  EXPECT_EQ(sql("SELECT runtime_updated_at IS NOT NULL FROM orgs WHERE id='" + org.str() + "'"),
            "t");
  ASSERT_TRUE(run(b.progress(org, "failed", "failed", std::string("X_REASON"))));
  EXPECT_EQ(row(org), "failed / failed / X_REASON / - / -");
  // An id with no row still reports success, so a progress write after the row is gone is not an
  // error.
  EXPECT_TRUE(run(b.progress(model::Uuid::v4(), "provisioning", "queued", std::nullopt)));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::boundary
