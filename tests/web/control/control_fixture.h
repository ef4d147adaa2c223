#pragma once
// The real control API on a loopback socket: request entry and the control router in front of a
// Store on a fresh, migrated PostgreSQL database, members from the platform's authentication
// stand-in, colleague and service tokens signed with the messaging service's test key, and the
// scriptable fake runtime and hosting client.
//
//   class VopRoutesTest : public testing::ControlTest {};
//   TEST_F(VopRoutesTest, ListsTheOrganisationsVops) {
//     auto created = create_vop(acme());
//     auto reply = send("GET", "/v1/orgs/" + acme().id.str() + "/vops", control_host,
//                       member_headers());
//     EXPECT_EQ(reply.status, 200);
//   }
//
// The database, the stand-in and the io threads are shared by a test suite; each test gets a
// fresh fake runtime and hosting client, a fresh Store around them and its own server.
// Organisations and vops made in one test stay for the rest of the suite: make names unique with
// `unique_label`.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/pool.h"
#include "db/store.h"
#include "web/live_server.h"
#include "model/uuid.h"
#include "support/async.h"
#include "support/database.h"
#include "support/fakes.h"
#include "store/file_backend.h"
#include "support/standin.h"
#include "triggers/config.h"
#include "web/app_state.h"
#include "web/control/router.h"
#include "web/server/server.h"

namespace brevant_vops::testing {

// An organisation the stand-in knows, with one member and that member's session token.
struct TestOrg {
  model::Uuid id;
  std::string slug;
  model::Uuid member_id;
  std::string session;
  std::string email;
};

inline constexpr std::string_view control_host = "control.test";
inline constexpr std::string_view auth_domain = "org.test";
inline constexpr std::string_view app_domain = "apps.test";

using Headers = std::vector<std::pair<std::string, std::string>>;

// A reply's body as JSON: `parsed` reports a body that is not JSON as a test failure,
// `body_of` quietly gives null for it (a HEAD reply, an empty body).
nlohmann::json parsed(const Reply& reply);
nlohmann::json body_of(const Reply& reply);
// "400 INVALID_REQUEST Record and organisation IDs must be UUIDs."; "200" for a success.
std::string refusal(const Reply& reply);
// The member names of an object, in the order they were written.
std::vector<std::string> keys(const nlohmann::json& object);

class ControlTest : public ::testing::Test {
 public:
  // Organisation "acme" (member ada, session "s-ada") and "globex" (member bob, session
  // "s-bob"). Neither has a row in `orgs` until a vop is created in it.
  static const TestOrg& acme();
  static const TestOrg& globex();

  // "acme.org.test": the organisation host of an organisation.
  static std::string org_host(const TestOrg& org) {
    return org.slug + "." + std::string(auth_domain);
  }

  // A member's credential, and the client name a write needs.
  static Headers member_headers(const TestOrg& org = acme(), bool with_client = true);
  // "Bearer cmt_…": a colleague token of `org` (claims merged over valid ones, e.g.
  // {{"approved_handle", "…"}}), or a read-only service capability of `org`.
  static std::string colleague_bearer(const TestOrg& org, const nlohmann::json& overrides = {});
  static std::string service_bearer(const TestOrg& org);
  // The headers of a colleague request: its bearer and x-brevant-client "comms".
  static Headers colleague_headers(const TestOrg& org, const nlohmann::json& overrides = {});
  static Headers service_headers(const TestOrg& org);

  // A label no other test of the process uses.
  static std::string unique_label(std::string_view prefix);

  // One request on a fresh connection; the reply is parsed (HEAD without a body).
  Reply send(std::string_view method, std::string_view target,
             std::string_view host = control_host, const Headers& headers = {},
             std::string_view body = {});
  // Status and error code of a reply, e.g. "404 NOT_FOUND", or "200" for a success.
  static std::string outcome(const Reply& reply);

  // A vop made through the Store as the organisation's member; fails the test when refused.
  db::Created create_vop(const TestOrg& org, std::string name = {});

  // Gives `state` a vop store sealing under a fixed test key, with the database the vop
  // databases live in and the object store, when given. Takes effect at the next `restart`.
  void use_vop_store(std::optional<std::string> database_url = std::nullopt,
                     std::optional<brevant_vops::store::FileBackend> files = std::nullopt);

  // Serve these routes from now on (request entry and host resolution stay the real ones).
  void serve_routes(web::Routes routes);
  // Serve the service's own router again, with `state` as it is now.
  void restart();
  // The same, with these trigger settings on every request, as start-up installs them.
  void restart(triggers::Config settings);

  template <class T>
  static T run(boost::asio::awaitable<T> work) {
    return io_->run(std::move(work));
  }

  std::shared_ptr<FakeRuntime> runtime;
  std::shared_ptr<FakeHosting> hosting;
  std::shared_ptr<const db::Store> store;
  web::AppState state;

 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static db::Pool pool() { return *pool_; }
  static const TempDatabase& database() { return *db_; }
  static auth::testing::Standin& standin() { return *standin_; }

  std::uint16_t port() const { return port_; }

 private:
  void start(web::Handler handler);
  void stop();

  std::shared_ptr<web::Server> server_;
  std::shared_ptr<std::promise<void>> served_;
  std::uint16_t port_ = 0;
  std::shared_ptr<const web::Routes> routes_;

  inline static TempDatabase* db_ = nullptr;
  inline static IoThreads* io_ = nullptr;
  // The server spreads its connections over these, as the service does; the fixture's own
  // work runs on io_, so pooled sessions keep moving between the two.
  inline static web::EventLoops* loops_ = nullptr;
  inline static db::Pool* pool_ = nullptr;
  inline static auth::testing::Standin* standin_ = nullptr;
  inline static std::shared_ptr<const auth::Auth>* auth_ = nullptr;
};

}  // namespace brevant_vops::testing
