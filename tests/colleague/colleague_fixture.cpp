/*
 * Test fixture helpers for the colleague endpoints, built on the control fixture. Suite setup
 * creates a token minter that lives until suite teardown, so tokens can only be minted while the
 * suite runs. as builds command-style arguments from a conversation and a credential and mints a
 * bearer token from them. call sends a request to the control host under an org path, and count
 * runs a single-number SQL query through the pool and waits for its answer.
 */
#include "colleague_fixture.h"

#include "auth/tokens.h"
#include "json/strict.h"

namespace brevant_vops::testing {

namespace {

// -1 when the statement fails.
boost::asio::awaitable<std::int64_t> scalar(db::Pool pool, std::string sql, db::Params params) {
  auto row = co_await pool.query_one(sql, std::move(params));
  if (!row) co_return -1;
  // -1 is also returned when the first column does not read as an int64.
  co_return row->try_get<std::int64_t>(0).value_or(-1);
}

}  // namespace

void ColleagueTest::SetUpTestSuite() {
  // The parent fixture is set up first, and torn down last, so its state surrounds the minter's
  // whole life.
  ControlTest::SetUpTestSuite();
  // The control fixture's messaging-service key: the service verifies with it.
  minter_ = new Minter(auth::testing::key_hex);
}

void ColleagueTest::TearDownTestSuite() {
  delete minter_;
  minter_ = nullptr;
  ControlTest::TearDownTestSuite();
}

Headers ColleagueTest::as(const Conversation& who, const Credential& credential) const {
  // The org defaults to acme() when the credential names none.
  std::vector<std::string> args = {"colleague",
                                   "--org", (credential.org ? *credential.org : acme().id).str(),
                                   "--colleague", who.colleague.str(),
                                   "--run", who.run.str(),
                                   "--room", who.room.str(),
                                   "--label", who.label,
                                   "--autonomy", credential.autonomy};
  // Unless the credential is marked unasked, the acme() member is named as the one who asked.
  if (!credential.unasked) {
    args.push_back("--asked-by");
    args.push_back(acme().member_id.str());
  }
  if (credential.approves) {
    args.push_back("--approved-handle");
    args.push_back(credential.approves->str());
  }
  return {{"authorization", "Bearer " + minter_->mint(args)}, {"x-brevant-client", "comms"}};
}

std::string ColleagueTest::at(std::string_view rest, const model::Uuid& org) {
  return "/v1/orgs/" + org.str() + "/" + std::string(rest);
}

Reply ColleagueTest::call(std::string_view method, std::string_view rest, Headers headers,
                          const std::optional<nlohmann::json>& body,
                          const std::optional<model::Uuid>& operation) {
  // The operation header is added only when an id is given. A body also sets a JSON content type;
  // without one the request text is empty.
  if (operation) headers.emplace_back("x-brevant-operation-id", operation->str());
  std::string text;
  if (body) {
    headers.emplace_back("content-type", "application/json");
    text = json::write(*body);
  }
  return send(method, at(rest), control_host, headers, text);
}

nlohmann::json ColleagueTest::save_body(const db::Created& made, std::string content,
                                        std::optional<model::Uuid> base) {
  nlohmann::json files = nlohmann::json::array();
  files.push_back({{"path", "main.ts"}, {"content", std::move(content)}});
  return {{"base_version_id", (base ? *base : made.version.id).str()}, {"files", files}};
}

std::int64_t ColleagueTest::count(std::string_view sql, const db::Param& param) {
  db::Params params{param};
  // run blocks until the coroutine ends. A failed query adds a non-fatal failure and returns -1,
  // so the caller's own check fails as well.
  std::int64_t found = run(scalar(pool(), std::string(sql), std::move(params)));
  if (found < 0) ADD_FAILURE() << "query failed: " << sql;
  return found;
}

}  // namespace brevant_vops::testing
