// Source visibility: who may read a source, the compare-and-set change with its confirmation,
// and the lineage reply.
#include "remix_fixture.h"

namespace brevant_vops::testing::remix_fixture {
namespace {
namespace BV_FILE_SCOPE {

using VisibilityTest = RemixTest;

// Each case stores a visibility on one source, then asks remix::readable on behalf of a caller
// organisation, or of no caller at all. Success reads as "ok" through outcome(). Private is
// readable only by the owning organisation. Unlisted is readable even with no caller. Public is
// readable by a stranger.
TEST_F(VisibilityTest, ReadableFromItsOwnOrganisationAlwaysAndElsewhereUnlessPrivate) {
  const auto owner = new_owner();
  const auto source = create(owner);
  // A fresh random organisation id, unrelated to the owner, stands in for any other organisation.
  const auto stranger = model::Uuid::v4();
  struct Case {
    std::string visibility;
    std::optional<model::Uuid> caller;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"private", owner.org_id, "ok"},          {"private", stranger, "403 SOURCE_NOT_READABLE"},
      {"private", std::nullopt, "403 SOURCE_NOT_READABLE"},
      {"unlisted", std::nullopt, "ok"},         {"public", stranger, "ok"},
  };
  // The cases run in list order against the same source. set_visibility writes the column
  // directly, so each case overwrites the one before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.visibility + (c.caller ? " " + c.caller->str() : " no caller"));
    set_visibility(source.vop.id, c.visibility);
    EXPECT_EQ(outcome(run(remix::readable(store, owner.org_id, source.vop.id, c.caller))),
              c.expected);
  }
  // A deleted vop is nobody's to read, whatever its visibility.
  service()->exec("UPDATE vops SET deleted_at=now(),recover_until=now()+interval '1 day' WHERE "
                  "id='" + source.vop.id.str() + "'");
  // Once soft-deleted, the source answers 404 even to its own organisation, not the 403 that a
  // private source gives a stranger.
  EXPECT_EQ(outcome(run(remix::readable(store, owner.org_id, source.vop.id, owner.org_id))),
            "404 NOT_FOUND");
}

// remix::set_visibility takes the wanted value, the value the caller believes is stored (a
// compare-and-set against the row), and a confirmation flag.
TEST_F(VisibilityTest, ChangesAreConfirmedComparedAndRecorded) {
  const auto owner = new_owner();
  const auto vop = create(owner);
  const auto set = [&](std::string wanted, std::string expected, bool confirm) {
    return run(remix::set_visibility(store, owner.org_id, vop.vop.id,
                                     {std::move(wanted), std::move(expected), confirm}, author));
  };
  const auto events = [&] {
    return count("SELECT count(*) FROM history_events WHERE vop_id='" + vop.vop.id.str() +
                 "' AND kind='source_visibility.changed'");
  };

  struct Case {
    std::string wanted;
    std::string expected_stored;
    bool confirm;
    std::string outcome;
  };
  // Values are not normalised, so "Private", " public" and the empty string are refused as
  // invalid. " public" is refused even when confirmed. "Private" gives 400 rather than 409, so
  // validation comes before the confirmation check. Opening a private source to unlisted or public
  // needs confirm=true. A stale expected value is a conflict even when confirmed.
  const std::vector<Case> refused = {
      {"Private", "private", false, "400 INVALID_REQUEST"},
      {" public", "private", true, "400 INVALID_REQUEST"},
      {"", "private", false, "400 INVALID_REQUEST"},
      {"public", "private", false, "409 SOURCE_CONFIRMATION_REQUIRED"},
      {"unlisted", "private", false, "409 SOURCE_CONFIRMATION_REQUIRED"},
      {"public", "unlisted", true, "409 SOURCE_VISIBILITY_CONFLICT"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.wanted + " from " + c.expected_stored);
    EXPECT_EQ(outcome(set(c.wanted, c.expected_stored, c.confirm)), c.outcome);
  }
  // No refusal wrote a history event, so the stored value is still private for the next call.
  EXPECT_EQ(events(), 0);

  auto made_public = set("public", "private", true);
  ASSERT_TRUE(made_public) << made_public.error().debug();
  // The reply echoes the new visibility; remixed_from is null because this vop is not a remix.
  EXPECT_EQ(*made_public, (nlohmann::json{{"remixed_from", nullptr}, {"source_visibility", "public"}}));
  // Already public: the confirmation is asked for all the same.
  EXPECT_EQ(outcome(set("public", "public", false)), "409 SOURCE_CONFIRMATION_REQUIRED");
  // Back to private needs no confirmation; the same value again is still a change.
  ASSERT_TRUE(set("private", "public", false));
  // Setting private over private succeeds and is recorded as an event too.
  ASSERT_TRUE(set("private", "private", false));
  // Events are read in sequence order as "from>to", one per accepted change.
  EXPECT_EQ(column("SELECT (details->>'from')||'>'||(details->>'to') FROM history_events WHERE "
                   "vop_id='" + vop.vop.id.str() + "' AND kind='source_visibility.changed' ORDER "
                   "BY sequence"),
            (std::vector<std::optional<std::string>>{"private>public", "public>private",
                                                     "private>private"}));
  // The audience is a separate setting.
  EXPECT_EQ(scalar("SELECT audience FROM vops WHERE id='" + vop.vop.id.str() + "'"), "members");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::remix_fixture
