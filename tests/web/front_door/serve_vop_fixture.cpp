/*
 * Implements the serve fixture. SetUp runs the control fixture's set-up and use_vop_store, then
 * installs a serve handler on the fake runtime. Under a shared mutex, the handler copies each
 * forwarded request into a shared list, together with the version served and the pool's round-trip
 * count. It answers with the fixture's configured status, the body "hi" and an optional cause. The
 * other helpers visit a vop on its own host, run statements on the suite pool, and poll
 * trigger_runs for the receipts written after each response.
 */
#include "web/front_door/serve_vop_fixture.h"

#include <chrono>
#include <thread>

#include "auth/base64.h"
#include "runtime/handler_cause.h"
#include "secrets/key.h"
#include "store/vop_store.h"

namespace brevant_vops::testing {

std::vector<std::string> Forwarded::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (n == name) out.push_back(v);
  return out;
}

// Only a lone x-brevant-user value counts. The claims are the base64url-decoded part between the
// first two dots: "h.c.s" gives first=1 and second=3, so "c" is decoded. A failed decode gives
// null.
nlohmann::json Forwarded::statement() const {
  auto all = values("x-brevant-user");
  if (all.size() != 1) return nullptr;
  const std::string& token = all[0];
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  auto claims = auth::base64url_decode(token.substr(first + 1, second - first - 1));
  return claims ? nlohmann::json::parse(*claims) : nlohmann::json();
}

void ServeVopTest::SetUp() {
  ControlTest::SetUp();
  use_vop_store();
  // The handler keeps its own copies of the mutex and list pointers. It reads answer_status and
  // answer_cause through this on every call, so changing them between visits changes the next
  // answer.
  runtime->on_serve([this, mu = mu_, seen = seen_](
                        const model::Vop&, const model::Version& version,
                        web::Request& request) -> boost::asio::awaitable<Result<web::Response>> {
    // The count is taken before the body is awaited, so it records the pool's state at the moment
    // the runtime was called.
    const std::uint64_t round_trips = pool().status().round_trips;
    auto body = co_await request.read_body(4 * 1024 * 1024);
    {
      std::lock_guard lock(*mu);
      seen->push_back(Forwarded{request.head.method, request.head.target, request.head.headers,
                                body.value_or("<unreadable>"), version.main_file, version.id,
                                round_trips});
    }
    web::Response response;
    response.status = answer_status;
    response.body = "hi";
    // The cause travels as a handler extension; the serve tests find it in the run's reason
    // details next to the status.
    if (answer_cause) response.extensions.insert(runtime::HandlerCause{*answer_cause});
    co_return response;
  });
  restart();
}

std::string ServeVopTest::vop_host(const db::Created& made, const TestOrg& org) {
  return made.vop.name + "." + org.slug + "." + std::string(app_domain);
}

void ServeVopTest::sql(std::string_view statement, const model::Uuid& vop_id) {
  auto done = run(pool().execute(statement, vop_id));
  ASSERT_TRUE(done) << done.error().message;
}

void ServeVopTest::set_audience(const db::Created& made, std::string_view mode,
                                const nlohmann::json& invited) {
  auto done = run(pool().execute(
      "UPDATE vops SET audience=$2, audience_invited=$3, audience_revision=audience_revision+1 "
      "WHERE id=$1",
      made.vop.id, std::string(mode), invited));
  ASSERT_TRUE(done) << done.error().message;
}

Reply ServeVopTest::visit(const db::Created& made, std::string_view target,
                          const Headers& headers, std::string_view method,
                          std::string_view body) {
  return send(method, target, vop_host(made), headers, body);
}

nlohmann::json ServeVopTest::value(std::string_view statement, const model::Uuid& vop_id) {
  return run([](db::Pool pool, std::string statement,
                model::Uuid vop_id) -> boost::asio::awaitable<nlohmann::json> {
    auto row = co_await pool.query_one(statement, vop_id);
    if (!row) co_return nlohmann::json();
    co_return row->try_get<nlohmann::json>(0).value_or(nlohmann::json());
  }(pool(), std::string(statement), vop_id));
}

std::vector<Forwarded> ServeVopTest::forwarded() {
  std::lock_guard lock(*mu_);
  return *seen_;
}

// Re-queries up to 100 times, 20 ms apart, until at least `expected` rows exist, then returns
// whatever it found, so callers check the size themselves. A failed query counts as no rows for
// that attempt.
std::vector<std::string> ServeVopTest::runs(const db::Created& made, std::size_t expected) {
  std::vector<std::string> out;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto rows = run(pool().query(
        "SELECT status, reason->>'code' AS code FROM trigger_runs WHERE vop_id=$1 AND "
        "kind='request' ORDER BY created_at, finished_at",
        made.vop.id));
    out.clear();
    if (rows)
      for (const auto& row : *rows) {
        std::string line = row.get<std::string>("status");
        if (auto code = row.get<std::optional<std::string>>("code")) line += " " + *code;
        out.push_back(std::move(line));
      }
    if (out.size() >= expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return out;
}

}  // namespace brevant_vops::testing
