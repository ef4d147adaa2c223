// Creating a vop: the rows and events it leaves, every refusal in its order, and what remains
// of a refused creation.
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "db/store_fixture.h"
#include "db/store_tokens.h"
#include "endpoints/encoding.h"
#include "log/log.h"

namespace brevant_vops::testing::store {
namespace {
namespace BV_FILE_SCOPE {

// Adds to the shared store fixture a way to count everything a creation can write for one
// organisation, so a refused creation can be shown to add nothing.
class StoreCreateTest : public StoreTest {
 protected:
  // Rows of every table a creation writes, for the org.
  long rows_of(const db::Owner& owner) {
    // Sums one count(*) per listed table, each filtered on org_id; leftovers are detected only in
    // these six tables.
    long total = 0;
    for (const char* table :
         {"vops", "files", "versions", "triggers", "bypass_tokens", "history_events"})
      total += count(std::string("SELECT count(*) FROM ") + table + " WHERE org_id = '" +
                     owner.org_id.str() + "'");
    return total;
  }
};

// The successful path: the rows and their contents, the token's shape and stored digest, the five
// history events, and the calls the fake runtime and hosting client received.
TEST_F(StoreCreateTest, LeavesTheVopWithVersionTriggerTokenAndFiveEventsInOrder) {
  auto owner = new_owner();
  auto name = label("vop");
  // Two files, one of them in a subdirectory; main.ts is the main file body() sets by default, so
  // the trigger checked below points at it.
  auto created = create(owner, name, {{"main.ts", "export default 1"}, {"lib/util.ts", "x"}});

  EXPECT_EQ(created.vop.name, name);
  EXPECT_EQ(created.vop.org_id, owner.org_id);
  EXPECT_EQ(created.vop.owner_member_id, owner.member_id);
  // The body sets no audience, so creation records "members"; the audience.changed event below
  // shows it going from null to members.
  EXPECT_EQ(created.vop.audience, "members");
  // A new vop's current version is its first version, which has sequence 1 and was restored from
  // nothing.
  EXPECT_EQ(created.vop.current_version_id, created.version.id);
  EXPECT_EQ(created.version.sequence, 1);
  EXPECT_EQ(created.version.restored_from, std::nullopt);
  EXPECT_EQ(created.version.files.size(), 2u);
  EXPECT_EQ(created.token.name, "default");

  // The token: prefix, 43 base64url characters, and only its digest stored.
  const auto& text = created.token.token;
  // Stops the test on a wrong length, so the character check below only runs on a token of full
  // length.
  ASSERT_EQ(text.size(), db::bypass_token_length);
  EXPECT_TRUE(text.starts_with(db::bypass_token_prefix));
  // Scanning from index 4 skips the first four characters and requires every later one to be a
  // letter, a digit, '-' or '_'.
  EXPECT_EQ(
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
      std::string::npos);
  // Only the digest is stored: the SHA-256 of the plaintext, written out byte by byte as two
  // lowercase hex digits (byte 0x0a becomes "0a"), must equal Postgres's hex encoding of
  // token_hash.
  const auto digest = endpoints::sha256(text);
  std::string hex;
  for (auto b : digest) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(scalar("SELECT encode(token_hash, 'hex') FROM bypass_tokens WHERE id = '" +
                   created.token.id.str() + "'"),
            hex);

  // The quoted id literal is reused by every query below.
  const auto vop = "'" + created.vop.id.str() + "'";
  EXPECT_EQ(count("SELECT count(*) FROM files WHERE vop_id = " + vop), 2);
  // concat_ws joins the trigger's columns with spaces and skips NULLs, so a missing column would
  // shorten the string and fail the match; the client is the default that member() gives the
  // fixture's author.
  EXPECT_EQ(scalar("SELECT concat_ws(' ', kind, file_path, enabled::text, author_id::text, client) "
                   "FROM triggers WHERE vop_id = " +
                   vop),
            "request main.ts true " + author.id.str() + " test-client");
  // Ordered by sequence, so this also fixes the order in which creation writes its events.
  EXPECT_EQ(history_kinds(created.vop.id),
            (std::vector<std::string>{"version.saved", "bypass_token.minted", "vop.created",
                                      "audience.changed", "trigger.created"}));
  // One change: one time for every event and for the vop's updated_at, one author.
  EXPECT_EQ(count("SELECT count(DISTINCT (created_at, author_id, author_kind, client)) FROM "
                  "history_events WHERE vop_id = " +
                  vop),
            1);
  // Postgres renders a true boolean as "t"; the vop's updated_at must equal the events' time.
  EXPECT_EQ(scalar("SELECT (SELECT updated_at FROM vops WHERE id = " + vop +
                   ") = (SELECT max(created_at) FROM history_events WHERE vop_id = " + vop + ")"),
            "t");
  // Ordered by sequence, so details[i] lines up with expected[i] below.
  auto details = column("SELECT details::text FROM history_events WHERE vop_id = " + vop +
                        " ORDER BY sequence");
  ASSERT_EQ(details.size(), 5u);
  // The trigger's id is read from the database to fill in the expected details of the
  // trigger.created event.
  auto trigger = scalar("SELECT id::text FROM triggers WHERE vop_id = " + vop).value();
  // nlohmann::json compares objects by their content, so the key order written here does not
  // matter, but keys whose value is null must still be present.
  const nlohmann::json expected[] = {
      {{"restored_from", nullptr}, {"version_id", created.version.id.str()}},
      {{"name", "default"}, {"token_id", created.token.id.str()}},
      {{"name", name}},
      {{"from", nullptr}, {"to", "members"}},
      {{"enabled", true}, {"file_path", "main.ts"}, {"kind", "request"}, {"trigger_id", trigger}},
  };
  // The streamed index names the event whose details differ.
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(nlohmann::json::parse(details[i].value()), expected[i]) << "event " << i;

  // The runtime deployed version 1, the platform reserved the name for this vop, and the
  // runtime heard of the commit.
  auto deploys = runtime->deploys();
  // Exactly one deploy, and it is of the version that creation returned.
  ASSERT_EQ(deploys.size(), 1u);
  EXPECT_EQ(deploys[0].version_id, created.version.id);
  // Preparation, reservation and commit each happened exactly once, for this organisation, with
  // the reservation tying the name to the new vop's id.
  EXPECT_EQ(runtime->prepared_orgs(), std::vector<model::Uuid>{owner.org_id});
  EXPECT_EQ(hosting->reserved(),
            (std::vector<FakeHosting::Call>{{owner.org_id, name, created.vop.id}}));
  EXPECT_EQ(runtime->committed_orgs(), std::vector<model::Uuid>{owner.org_id});
  // Creation also recorded the organisation's slug, which org_slug reads back.
  EXPECT_EQ(run(store.org_slug(owner.org_id)).value(), owner.slug);
}

// Each case uses a fresh owner, so the check that no orgs row exists only sees what that one
// refused call wrote.
TEST_F(StoreCreateTest, RefusesABadBodyBeforeWritingAnything) {
  const std::string name_message =
      "400 INVALID_REQUEST Choose a lowercase DNS label of 1–63 characters for the vop name.";
  // Accepted names: one letter, one digit, 63 characters, and inner double hyphens. Refused names:
  // 64 characters, empty, a leading or trailing hyphen, uppercase, underscore, dot, and a byte
  // outside ASCII. Audiences other than members give 501.
  struct Case {
    std::string name;
    std::optional<std::string> audience;
    std::string expected;  // empty: accepted
  } cases[] = {
      {"a", std::nullopt, ""},
      {"7", std::nullopt, ""},
      {std::string(63, 'b'), std::nullopt, ""},
      {"a--b", std::nullopt, ""},
      {"m", "members", ""},
      {std::string(64, 'b'), std::nullopt, name_message},
      {"", std::nullopt, name_message},
      {"-ab", std::nullopt, name_message},
      {"ab-", std::nullopt, name_message},
      {"aB", std::nullopt, name_message},
      {"a_b", std::nullopt, name_message},
      {"a.b", std::nullopt, name_message},
      {"caf\xc3\xa9", std::nullopt, name_message},
      {"p", "public", "501 NOT_IN_ITEM_2 This feature is not available in ITEM-2."},
      {"i", "invited", "501 NOT_IN_ITEM_2 This feature is not available in ITEM-2."},
  };
  for (const auto& c : cases) {
    auto owner = new_owner();
    auto b = body(c.name);
    b.audience = c.audience;
    auto got = run(store.create(owner, author, b));
    // An accepted case skips the refusal checks; the streamed message shows the error if it was
    // refused.
    if (c.expected.empty()) {
      EXPECT_TRUE(got) << "name '" << c.name << "': " << got.error().debug();
      continue;
    }
    // ASSERT, because error() is read on the lines that follow.
    ASSERT_FALSE(got) << "name '" << c.name << "'";
    EXPECT_EQ(brief(got.error()), c.expected) << "name '" << c.name << "'";
    // Only the 501 refusals carry details, naming the feature that is not available.
    if (got.error().status == 501) {
      EXPECT_EQ(got.error().body.details,
                (nlohmann::json{{"feature", "public or invited audience"}}));
    }
    // Validation runs before the organisation row is written.
    EXPECT_EQ(count("SELECT count(*) FROM orgs WHERE id = '" + owner.org_id.str() + "'"), 0)
        << "not even the organisation is recorded";
  }

  auto owner = new_owner();
  auto bad_author = author;
  // A client made only of spaces is refused as an invalid request.
  bad_author.client = "  ";
  auto refused = run(store.create(owner, bad_author, body("fine")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().body.code, "INVALID_REQUEST");
  // The files lack main.ts while the main file stays main.ts, so the request is refused with 400.
  auto missing_main = run(store.create(owner, author, body("fine", {{"other.ts", "1"}})));
  ASSERT_FALSE(missing_main);
  EXPECT_EQ(missing_main.error().status, 400);
  // The table has five accepted cases; neither refusal above reached runtime preparation.
  EXPECT_TRUE(runtime->prepared_orgs().size() == 5) << "only the five accepted bodies got as far";
}

// Each case makes one fake fail at a single step of a second creation, after a first creation has
// already recorded the organisation, and checks that the refused vop leaves no rows behind.
TEST_F(StoreCreateTest, RefusedCreationsLeaveOnlyTheOrganisationRow) {
  struct Case {
    std::string what;
    // The script receives the fixture and the name it will create, so it can arrange a failure
    // tied to that name.
    std::function<void(StoreCreateTest&, const std::string& name)> script;
    std::string expected;
  } cases[] = {
      {"unconfigured runtime",
       [](StoreCreateTest& t, const std::string&) {
         t.runtime->refuse_deploys(runtime::not_configured());
       },
       "503 RUNTIME_NOT_CONFIGURED Set VOPS_RUNTIME=process and configure its isolated org "
       "boundaries."},
      {"runtime prepared another version",
       [](StoreCreateTest& t, const std::string&) {
         // Answers the deploy with a random version id, which never matches the version being
         // created.
         t.runtime->answer_deploys_with(model::Uuid::v4());
       },
       "502 RUNTIME_VERSION_MISMATCH The runtime prepared a different version. The save was not "
       "published."},
      {"name held at the platform",
       [](StoreCreateTest& t, const std::string& name) {
         // The expected message's '{}' is filled in with this name at the comparison below.
         t.hosting->hold_label(name, auth::Held::Kind::deleted_vop);
       },
       "409 ADDRESS_HELD_BY_DELETED_VOP '{}' belonged to a vop that was deleted. A vop address "
       "is never reused, so choose another name."},
      {"platform unavailable",
       [](StoreCreateTest& t, const std::string&) {
         t.hosting->refuse_reserve(ApiError(503, "ADDRESS_SERVICE_UNAVAILABLE",
                                            "The platform could not reserve this address right "
                                            "now. Nothing was created; try again shortly."));
       },
       "503 ADDRESS_SERVICE_UNAVAILABLE The platform could not reserve this address right now. "
       "Nothing was created; try again shortly."},
      {"limit reached",
       [](StoreCreateTest& t, const std::string&) { t.runtime->set_limits(valid_limits(1)); },
       "429 VOPS_PER_ORG_LIMIT This organisation already has 1 vops: the limit is 1 — delete one "
       "you no longer use, or ask Brevant to raise the limit for this organisation."},
  };
  // Fresh fakes per case keep one case's scripted refusal from reaching the next. The store is
  // rebuilt because make_store hands it the current runtime and hosting pointers.
  for (auto& c : cases) {
    runtime = std::make_shared<FakeRuntime>();
    hosting = std::make_shared<FakeHosting>();
    store = make_store();
    auto owner = new_owner();
    // Made before any script runs, so it succeeds, records the organisation row, and counts as the
    // one existing vop in the limit case.
    auto first = create(owner);
    // The baseline already includes the first vop and the organisation row.
    const long before = rows_of(owner);
    auto name = label("vop");
    c.script(*this, name);
    auto got = run(store.create(owner, author, body(name)));
    ASSERT_FALSE(got) << c.what;
    // fmt::runtime is needed because the pattern is not a compile-time string. Only the held-name
    // message contains '{}'; the others pass through unchanged.
    EXPECT_EQ(brief(got.error()), fmt::format(fmt::runtime(c.expected), name)) << c.what;
    EXPECT_EQ(rows_of(owner), before) << c.what << ": nothing of the refused vop remains";
    EXPECT_EQ(count("SELECT count(*) FROM vops WHERE name = '" + name + "'"), 0) << c.what;
    // The refused creation never reached the runtime's commit.
    EXPECT_EQ(runtime->committed_orgs().size(), 1u) << c.what << ": only the first creation";
  }
}

// Two live vops reach the limit of two. Soft-deleting one frees a slot even though its row
// remains.
TEST_F(StoreCreateTest, TheVopLimitCountsLiveVopsOnly) {
  runtime->set_limits(valid_limits(2));
  auto owner = new_owner();
  auto a = create(owner);
  create(owner);
  auto refused = run(store.create(owner, author, body(label("vop"))));
  ASSERT_FALSE(refused);
  // The refusal's details report the current count and the maximum alongside the limit's name.
  EXPECT_EQ(
      refused.error().body.details,
      (nlohmann::json{{"action", "Delete a vop or ask Brevant to raise this organisation's limit."},
                      {"current", 2},
                      {"limit", "vops per org"},
                      {"maximum", 2}}));
  // Soft deletion through SQL: the row stays, with deleted_at and recover_until set.
  service()->exec(
      "UPDATE vops SET deleted_at = now(), recover_until = now() + interval '1 day' "
      "WHERE id = '" +
      a.vop.id.str() + "'");
  EXPECT_TRUE(run(store.create(owner, author, body(label("vop")))));
}

// An organisation override that the admission check finds out of range refuses creation; the count
// shows that no second vop was written.
TEST_F(StoreCreateTest, AnOverrideOutOfRangeRefusesAdmission) {
  runtime->set_limits(valid_limits());
  auto owner = new_owner();
  create(owner);
  service()->exec("INSERT INTO org_limits (org_id, name, value, set_by_kind, set_by_id) VALUES ('" +
                  owner.org_id.str() + "', 'wall_clock_ms', 900000, 'member', '" +
                  owner.member_id.str() + "')");
  auto got = run(store.create(owner, author, body(label("vop"))));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().body.code, "ORG_LIMIT_OUT_OF_RANGE");
  EXPECT_EQ(count("SELECT count(*) FROM vops WHERE org_id = '" + owner.org_id.str() + "'"), 1);
}

// The same organisation id comes with a slug that differs from the recorded one.
TEST_F(StoreCreateTest, AChangedSlugIsRefusedBeforeAnyTransaction) {
  auto owner = new_owner();
  create(owner);
  auto renamed = owner;
  renamed.slug = label("renamed");
  auto got = run(store.create(renamed, author, body(label("vop"))));
  ASSERT_FALSE(got);
  EXPECT_EQ(brief(got.error()),
            "409 ORG_ROUTE_CHANGED The organisation slug changed. Reconcile its reserved vop "
            "addresses before creating another vop.");
  EXPECT_EQ(got.error().body.details, nlohmann::json::object());
  // The count of one comes from the first creation, so the slug check runs before runtime
  // preparation.
  EXPECT_EQ(runtime->prepared_orgs().size(), 1u) << "the runtime is not asked";
  EXPECT_EQ(run(store.org_slug(owner.org_id)).value(), owner.slug) << "the slug is never updated";

  // Another organisation may not take a recorded slug.
  auto thief = new_owner();
  // A new organisation id claims a recorded slug and is refused as ALREADY_EXISTS.
  thief.slug = owner.slug;
  auto taken = run(store.create(thief, author, body(label("vop"))));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().body.code, "ALREADY_EXISTS");
}

// The runtime refuses to prepare the organisation. That error is passed through as it is, the
// organisation row already written stays, and nothing is deployed.
TEST_F(StoreCreateTest, APreparationRefusalIsReturnedUnchanged) {
  runtime->refuse_prepare_org(ApiError(503, "BOUNDARY_PROVISION_TIMEOUT", "slow"));
  auto owner = new_owner();
  auto got = run(store.create(owner, author, body(label("vop"))));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ApiError(503, "BOUNDARY_PROVISION_TIMEOUT", "slow"));
  EXPECT_EQ(count("SELECT count(*) FROM orgs WHERE id = '" + owner.org_id.str() + "'"), 1);
  EXPECT_TRUE(runtime->deploys().empty());
}

// A soft-deleted vop's name still blocks creation in its own organisation, but not in another one.
TEST_F(StoreCreateTest, ANameIsNeverReusedInItsOrganisation) {
  auto owner = new_owner();
  auto first = create(owner);
  service()->exec(
      "UPDATE vops SET deleted_at = now(), recover_until = now() + interval '1 day' "
      "WHERE id = '" +
      first.vop.id.str() + "'");
  auto again = run(store.create(owner, author, body(first.vop.name)));
  ASSERT_FALSE(again);
  EXPECT_EQ(brief(again.error()), "409 ALREADY_EXISTS This name or record is already reserved.");
  EXPECT_TRUE(run(store.create(new_owner(), author, body(first.vop.name))))
      << "another organisation may use the name";
}

TEST_F(StoreCreateTest, NameHeldTellsFreeLiveAndDeletedNamesApart) {
  auto owner = new_owner();
  auto live = create(owner);
  auto gone = create(owner);
  service()->exec(
      "UPDATE vops SET deleted_at = now(), recover_until = now() + interval '1 day' "
      "WHERE id = '" +
      gone.vop.id.str() + "'");
  // Opens a transaction for the organisation and asks name_held: nullopt for a free name, vop for
  // a live one, deleted_vop for a soft-deleted one.
  auto held = [&](const std::string& name) {
    return run([&]() -> boost::asio::awaitable<Result<std::optional<auth::Held::Kind>>> {
             // BV_CO_TRY ends the coroutine early with the error if no transaction could be
             // opened.
             BV_CO_TRY(auto tx, co_await store.tx(owner.org_id));
             co_return co_await store.name_held(tx, owner.org_id, name);
           }())
        .value();
  };
  EXPECT_EQ(held("never-used"), std::nullopt);
  EXPECT_EQ(held(live.vop.name), auth::Held::Kind::vop);
  EXPECT_EQ(held(gone.vop.name), auth::Held::Kind::deleted_vop);
}

TEST_F(StoreCreateTest, AFailedCommitAfterTheReservationIsLoggedAndRefused) {
  auto owner = new_owner();
  create(owner);
  // While the reservation is made the creation transaction is idle and open: ending its
  // session on the server makes the commit that follows fail.
  hosting->on_reserve(
      [this](model::Uuid, const std::string&, model::Uuid) -> boost::asio::awaitable<Result<void>> {
        // Ends every other session of this database that is idle in a transaction, sparing this
        // one; the creation's session is among them.
        service()->exec(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
            "current_database() AND state = 'idle in transaction' AND pid <> pg_backend_pid()");
        co_return ok();
      });
  // Collects log events emitted during the creation, for the search below.
  log::Capture capture;
  auto name = label("vop");
  auto got = run(store.create(owner, author, body(name)));
  ASSERT_FALSE(got);
  EXPECT_EQ(brief(got.error()),
            "500 INTERNAL_ERROR The service could not complete this operation.");
  auto events = capture.find("brevant_vops::db",
                             "the vop was not created but its address is already reserved — that "
                             "address is now spent; release it in brevant-auth if it must be "
                             "reusable");
  // Exactly one error event, carrying the org id, the name, and fields for the vop id and the
  // error.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("org_id"), owner.org_id.str());
  EXPECT_EQ(*events[0].field("name"), name);
  EXPECT_TRUE(events[0].field("vop_id"));
  EXPECT_TRUE(events[0].field("error"));
  EXPECT_EQ(events[0].level, log::Level::error);
  // Two reservations, the first creation's and this one; the failed commit does not undo the
  // reservation.
  EXPECT_EQ(hosting->reserved().size(), 2u) << "the address stays reserved";
  EXPECT_EQ(count("SELECT count(*) FROM vops WHERE name = '" + name + "'"), 0);
  EXPECT_EQ(runtime->committed_orgs().size(), 1u) << "the runtime hears only of the first";
}

// Another session holds an uncommitted orgs row. The creation waits on it and then acts on whether
// the row was committed or rolled back, and on whose id and slug it carries.
TEST_F(StoreCreateTest, ACreationWaitsForAnUncommittedOrganisationRowAndMeetsItsOutcome) {
  const std::string changed =
      "409 ORG_ROUTE_CHANGED The organisation slug changed. Reconcile its reserved vop addresses "
      "before creating another vop.";
  const std::string taken = "409 ALREADY_EXISTS This name or record is already reserved.";
  struct Case {
    std::string what;
    bool same_id;    // the held row is this organisation's (else another's)
    bool same_slug;  // under the slug the creation brings
    bool commit;     // the held transaction commits (else rolls back)
    std::string expected;  // empty: created
  } cases[] = {
      {"the same row, committed", true, true, true, ""},
      {"the organisation under another slug", true, false, true, changed},
      {"another organisation on the slug", false, true, true, taken},
      {"another organisation on the slug, rolled back", false, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto owner = new_owner();
    // The held row uses the owner's id or a random one, and the owner's slug or a fresh one.
    const auto held_id = c.same_id ? owner.org_id : model::Uuid::v4();
    const auto held_slug = c.same_slug ? owner.slug : label("org");
    // The insert is left uncommitted, so a creation writing the same id or slug waits on this
    // transaction.
    Session held(url());
    held.exec("SET app.service_role = 'service'");
    held.exec("BEGIN");
    held.exec("INSERT INTO orgs(id,slug) VALUES ('" + held_id.str() + "','" + held_slug +
              "') ON CONFLICT(id) DO NOTHING");

    // Runs on the io threads, so this thread stays free to end the held transaction.
    auto creation = boost::asio::co_spawn(
        io_->io(), store.create(owner, author, body(label("vop"))), boost::asio::use_future);
    // Polls every 5 ms until some session waits on a transaction lock, meaning the creation has
    // met the held row.
    while (count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                 "wait_event_type = 'Lock' AND wait_event = 'transactionid'") == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // In the rollback case the row vanishes, and the creation records the organisation under its
    // own slug.
    held.exec(c.commit ? "COMMIT" : "ROLLBACK");

    auto got = creation.get();
    if (c.expected.empty()) {
      EXPECT_TRUE(got) << got.error().debug();
      EXPECT_EQ(run(store.org_slug(owner.org_id)).value(), owner.slug);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(brief(got.error()), c.expected);
      // A refused creation wrote no vop for the organisation.
      EXPECT_EQ(count("SELECT count(*) FROM vops WHERE org_id = '" + owner.org_id.str() + "'"), 0);
    }
  }
}

// Ten concurrent creations, each with its own name, meet a limit of three. The fixture's pool
// allows 12 connections, so all ten can run at once. Exactly three are admitted, and each refusal
// reports three existing vops.
TEST_F(StoreCreateTest, ParallelCreationsInOneOrganisationAdmitExactlyTheLimit) {
  runtime->set_limits(valid_limits(3));
  auto owner = new_owner();
  std::vector<std::future<Result<db::Created>>> results;
  for (int i = 0; i < 10; ++i)
    results.push_back(boost::asio::co_spawn(
        io_->io(), store.create(owner, author, body(label("par"))), boost::asio::use_future));
  int admitted = 0;
  for (auto& r : results) {
    auto got = r.get();
    if (got) {
      ++admitted;
    } else {
      EXPECT_EQ(got.error().body.code, "VOPS_PER_ORG_LIMIT") << got.error().debug();
      EXPECT_EQ(got.error().body.details["current"], 3);
    }
  }
  EXPECT_EQ(admitted, 3);
  EXPECT_EQ(count("SELECT count(*) FROM vops WHERE org_id = '" + owner.org_id.str() + "'"), 3);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::store
