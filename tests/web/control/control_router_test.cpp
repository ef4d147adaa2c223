// The control router on a real loopback server: which rule answers each (method, host, path,
// credentials), in which order the refusals come, and what reaches a handler. The service's own
// route table is used throughout; rows and hand-offs whose subsystems are not built yet are
// replaced by recording stand-ins, so the table's order is what is under test.
#include <array>
#include <cstddef>
#include <utility>

#include <gtest/gtest.h>

#include "web/control/control_fixture.h"
#include "json/strict.h"
#include "web/control/control_routes.h"
#include "web/control/router.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
namespace strict = brevant_vops::json;
using testing::ControlTest;
using testing::Headers;
using testing::Reply;
using testing::body_of;
using testing::TestOrg;

// ---- recording stand-ins

json caller_of(const OrgCall& call) {
  // The member test comes first, and anything that is neither a member nor an auth::Colleague
  // alternative is reported as "service", so `caller` only ever reads one of these three words.
  if (call.member()) return "member";
  if (std::holds_alternative<auth::Colleague>(call.caller)) return "colleague";
  return "service";
}

// An absent identifier becomes JSON null, which the tests compare against nullptr; for example,
// the id of a row whose pattern has no {id} segment.
json opt(const std::optional<model::Uuid>& id) { return id ? json(id->str()) : json(nullptr); }

Response answered(json body) { return Response::json(200, strict::write(body)); }

// Echoes what the router handed over: the organisation, the parsed vop and id (null when the row
// names none), the raw rest segments, the caller kind, and the write author's client name (null
// when the call carries no author, as on a read).
json org_call_json(std::string_view to, const OrgCall& call) {
  return {{"to", to},
          {"org", call.org_id.str()},
          {"vop", opt(call.vop_id)},
          {"id", opt(call.id)},
          {"rest", call.rest},
          {"caller", caller_of(call)},
          {"author", call.author ? json(call.author->client) : json(nullptr)}};
}

// Row I of the table, when its own handler is not built yet.
template <std::size_t I>
boost::asio::awaitable<Result<Response>> row_stub(OrgCall call) {
  // The index goes into "to" as "row I", which `row_name` maps back to the table's method and
  // pattern. For example, row_stub<3> answers {"to":"row 3",…}.
  co_return answered(org_call_json("row " + std::to_string(I), call));
}

// Each index instantiates a distinct function, so every table row gets a handler whose reply names
// its own position.
template <std::size_t... I>
constexpr auto row_stubs(std::index_sequence<I...>) {
  // The array holds the address of each row_stub<I>, in index order, so ROW_STUBS[i] always
  // answers "row i".
  return std::array<OrgHandler, sizeof...(I)>{&row_stub<I>...};
}
// 64 stubs in all. `stood_in` reads them with `.at(i)`, so a service table with more than 64
// organisation rows throws std::out_of_range there.
constexpr auto ROW_STUBS = row_stubs(std::make_index_sequence<64>());

// The audience and colleague stubs differ only in "to", so a reply names which of the two
// hand-offs the router chose.
boost::asio::awaitable<Result<Response>> audience_stub(OrgCall call) {
  co_return answered(org_call_json("audience", call));
}
boost::asio::awaitable<Result<Response>> colleague_stub(OrgCall call) {
  co_return answered(org_call_json("colleague", call));
}
// A resource call always carries its vop (no optional) and no id or caller, so its echo has its
// own shape.
boost::asio::awaitable<Result<Response>> resource_stub(ResourceCall call) {
  co_return answered({{"to", "resource"},
                      {"org", call.org_id.str()},
                      {"vop", call.vop_id.str()},
                      {"rest", call.rest},
                      {"author", call.author ? json(call.author->client) : json(nullptr)}});
}
// Only reaching the inbox matters; the request is not inspected.
boost::asio::awaitable<Result<Response>> inbox_stub(const AppState&, Request) {
  co_return answered({{"to", "inbox"}});
}
// Claims /ui/vops and anything under it, /ui/assets/…, and exactly four segments v1/vops/<x>/log.
// For example, "/v1/vops/abc/log" splits into v1, vops, abc, log and is claimed, while
// "/v1/vops/abc/log/x" has five segments and is not.
bool workspace_paths(std::string_view path) {
  return path == "/ui/vops" || path.starts_with("/ui/vops/") || path.starts_with("/ui/assets/") ||
         (path_segments(path).size() == 4 && path_segments(path)[0] == "v1" &&
          path_segments(path)[1] == "vops" && path_segments(path)[3] == "log");
}
// Echoes the host and the organisation the router resolved from it, or null when it resolved none.
boost::asio::awaitable<Result<Response>> workspace_stub(const AppState&, Request, std::string host,
                                                        std::optional<std::string> host_org) {
  co_return answered({{"to", "workspace"}, {"host", host}, {"host_org", host_org ? json(*host_org) : json(nullptr)}});
}
// Gives the page text itself rather than a Response; the tests see it arrive with "to":"log" and
// the cursor the router passed along.
boost::asio::awaitable<Result<std::string>> log_stub(const AppState&, model::Uuid org_id,
                                                     model::Uuid vop_id, std::string cursor) {
  co_return strict::write(json
      {{"to", "log"}, {"org", org_id.str()}, {"vop", vop_id.str()}, {"cursor", cursor}});
}
// A credential "vsc1_<org id>" stands for that organisation.
boost::asio::awaitable<Result<model::Uuid>> credential_stub(const AppState&, std::string credential,
                                                            model::Uuid) {
  // Strips the prefix by its length and parses the remainder as a UUID. The prefix followed by
  // "forged" parses to nothing and is refused 401. The vop argument is ignored, so a credential of
  // an organisation stands for it on any vop.
  auto org = model::Uuid::parse(std::string_view(credential).substr(STORE_CREDENTIAL_PREFIX.size()));
  if (!org)
    co_return std::unexpected(ApiError(401, "INVALID_STORE_CREDENTIAL",
                                       "The store credential is invalid for this vop."));
  co_return *org;
}

// The service's table with every row but the router's own refusals answered by its stand-in,
// and every hand-off stood in for: what is under test is which row answers, whatever is built.
Routes stood_in() {
  // Starts from the real table, so the row order and patterns under test are the service's own.
  Routes routes = control_routes();
  for (std::size_t i = 0; i < routes.org.size(); ++i) {
    // Rows whose handler is one of the router's own refusals keep it, because their 405 texts are
    // checked. Every other row gets the stub of its own index.
    OrgHandler own = routes.org[i].handler;
    if (own != remixes_not_supported && own != runs_read_only) routes.org[i].handler = ROW_STUBS.at(i);
  }
  // Every hand-off is replaced, the workspace's path predicate included, so no subsystem outside
  // the router runs during these tests.
  Handoffs& to = routes.handoffs;
  to.internal_inbox = inbox_stub;
  to.workspace_handles = workspace_paths;
  to.workspace = workspace_stub;
  to.log_page = log_stub;
  to.vop_resource = resource_stub;
  to.store_credential = credential_stub;
  to.audience = audience_stub;
  to.colleague = colleague_stub;
  return routes;
}

// "METHOD pattern" of a row of the service's table, by index, with every identifier segment
// written "{}" (whether the router or the handler parses it is the route's own business).
std::string row_name(std::string_view reply_to) {
  // Reads a freshly built service table. Row numbers match the served table because `stood_in`
  // changes handlers but never the order or the patterns.
  const auto& org = control_routes().org;
  // substr(4) skips "row ", so "row 12" gives index 12.
  std::size_t index = std::stoul(std::string(reply_to.substr(4)));
  std::string name = std::string(org.at(index).method) + " ";
  for (const auto& piece : path_segments(org.at(index).pattern)) {
    bool id = piece == "{vop}" || piece == "{id}" || piece == "{any}";
    name += (id ? std::string("{}") : piece) + "/";
  }
  // Drops the "/" left after the last segment, so "POST remixes/" becomes "POST remixes".
  name.pop_back();
  return name;
}

// What answered: "→ <row or hand-off>" for a stand-in, else the status and error code.
std::string answer(const Reply& reply) {
  if (reply.status == 200) {
    auto body = strict::parse_strict(reply.body);
    if (body && body->is_object() && body->contains("to")) {
      std::string to = (*body)["to"].get<std::string>();
      // "row 5" becomes "→ " plus that row's method and pattern. Hand-off stubs keep their own
      // name, as in "→ audience".
      return "→ " + (to.starts_with("row ") ? row_name(to) : to);
    }
  }
  return ControlTest::outcome(reply);
}

// Takes the headers by value and appends. The same name may then appear twice, which the doubled
// authorization case relies on.
Headers with(Headers headers, std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return headers;
}

// One request and the `answer` text it must produce.
struct Case {
  std::string method;
  std::string host;
  std::string target;
  Headers headers;
  std::string expected;
};

class ControlRouterTest : public ControlTest {
 protected:
  // Each case is one request on a fresh connection. Method, host and target are attached to a
  // mismatch because many failures would otherwise print the same expected text.
  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto reply = send(c.method, c.target, c.host, c.headers);
      EXPECT_EQ(answer(reply), c.expected) << c.method << " " << c.host << " " << c.target;
    }
  }

  // With no rest, the path ends at the organisation id with no trailing slash, which reaches the
  // bare organisation route.
  static std::string org_path(const TestOrg& org, std::string_view rest = {}) {
    std::string path = "/v1/orgs/" + org.id.str();
    if (!rest.empty()) path += "/" + std::string(rest);
    return path;
  }
};

// ---- the service's own table, as built today

TEST_F(ControlRouterTest, TopLevelRulesWithTheServicesTable) {
  const std::string ctl(testing::control_host);
  const std::string acme_host = org_host(acme());
  // A random vop id that no row has; the cases here are decided before any lookup.
  const auto vop = model::Uuid::v4().str();
  // Paths are not normalised. A trailing slash, a doubled slash or another version prefix is a
  // different path and answers 404, while a query string takes no part in matching. The jwks
  // document answers only on the control host, and its 405 carries no error code. Source refuses
  // writes with 405 before its identifiers are parsed.
  check({
      {"GET", ctl, "/health", {}, "200"},
      {"HEAD", acme_host, "/health", {}, "200"},
      {"POST", ctl, "/health", {}, "404 NOT_FOUND"},
      {"GET", ctl, "/health/", {}, "404 NOT_FOUND"},
      {"GET", ctl, "//health", {}, "404 NOT_FOUND"},
      {"GET", ctl, "/health?probe=1", {}, "200"},
      {"GET", acme_host, "/std/v1/mod.ts", {}, "200"},
      {"GET", ctl, "/std/v1/mod.ts/", {}, "404 NOT_FOUND"},
      {"POST", ctl, "/std/v1/mod.ts", {}, "404 NOT_FOUND"},
      {"GET", ctl, "/std/v1/other.ts", {}, "404 NOT_FOUND"},
      {"GET", ctl, "/.well-known/jwks.json", {}, "200"},
      {"DELETE", ctl, "/.well-known/jwks.json", {}, "405"},
      {"GET", acme_host, "/.well-known/jwks.json", {}, "404 NOT_FOUND"},
      {"DELETE", acme_host, "/.well-known/jwks.json", {}, "404 NOT_FOUND"},
      {"PUT", ctl, "/v1/source/not-an-id/x", {}, "405 SOURCE_READ_ONLY"},
      {"OPTIONS", acme_host, "/v1/source/" + acme().id.str() + "/" + vop, {}, "405 SOURCE_READ_ONLY"},
      {"GET", ctl, "/v1//orgs/" + acme().id.str() + "/vops", {}, "404 NOT_FOUND"},
      {"GET", ctl, "/v1/orgs", {}, "404 NOT_FOUND"},
      {"GET", ctl, "/v2/orgs/" + acme().id.str() + "/vops", {}, "404 NOT_FOUND"},
      {"GET", ctl, "/", {}, "404 NOT_FOUND"},
      // The identifier is parsed before anyone is asked who calls.
      {"GET", ctl, "/v1/orgs/acme/vops", {}, "400 INVALID_REQUEST"},
      {"GET", ctl, org_path(acme(), "vops"), {}, "401 SESSION_REQUIRED"},
  });
}

TEST_F(ControlRouterTest, OrganisationRoutesRefuseInOrder) {
  const std::string ctl(testing::control_host);
  const auto vop = model::Uuid::v4().str();
  const Headers ada = member_headers(acme());
  // The order of refusals: membership of the path's organisation first, then the client name of a
  // write, then the row. Unmatched paths under vops or recovery give 405 OPERATION_NOT_SUPPORTED,
  // while usage and the bare organisation give 404.
  check({
      {"GET", ctl, org_path(globex(), "usage"), ada, "403 ORG_MEMBERSHIP_REQUIRED"},
      // A member's write needs the client's name before the route is looked at.
      {"POST", ctl, org_path(acme(), "vops/" + vop + "/runs"), member_headers(acme(), false),
       "400 INVALID_REQUEST"},
      {"POST", ctl, org_path(acme(), "vops/" + vop + "/runs"), ada, "405 RUNS_READ_ONLY"},
      {"PATCH", ctl, org_path(acme(), "vops/" + vop), ada, "405 OPERATION_NOT_SUPPORTED"},
      {"GET", ctl, org_path(acme(), "vops/" + vop + "/nothing/here"), ada,
       "405 OPERATION_NOT_SUPPORTED"},
      {"GET", ctl, org_path(acme(), "recovery/x"), ada, "405 OPERATION_NOT_SUPPORTED"},
      {"GET", ctl, org_path(acme(), "remixes"), ada, "405 OPERATION_NOT_SUPPORTED"},
      {"PUT", ctl, org_path(acme(), "usage"), ada, "404 NOT_FOUND"},
      {"GET", ctl, org_path(acme(), "usage/x"), ada, "404 NOT_FOUND"},
      {"GET", ctl, org_path(acme()), ada, "404 NOT_FOUND"},
      {"GET", ctl, org_path(acme()) + "/", ada, "404 NOT_FOUND"},
  });

  // The two 405 texts differ; the runs refusal names the way to start a run.
  auto remixes = body_of(send("DELETE", org_path(acme(), "remixes"), ctl, ada));
  // The remixes refusal and the generic 405 share their status and code, so only the message tells
  // them apart.
  EXPECT_EQ(remixes["error"]["message"],
            "This Store/Secrets route or method is not supported. See docs/ITEM-7-API.md.");
  auto patch = body_of(send("PATCH", org_path(acme(), "vops/" + vop), ctl, ada));
  EXPECT_EQ(patch["error"]["message"],
            "This route or method is not supported. See the ITEM-2 API in README.md.");
  auto runs = body_of(send("POST", org_path(acme(), "vops/" + vop + "/runs"), ctl, ada));
  EXPECT_EQ(runs["error"]["message"],
            "The runs list is read-only. Start a run with POST "
            "/v1/orgs/{org}/vops/{vop}/triggers/{trigger}/run-now.");
  // The runs refusal carries an empty details object rather than none.
  EXPECT_EQ(runs["error"]["details"], json::object());
}

TEST_F(ControlRouterTest, ColleaguesAndServiceCapabilitiesWithTheServicesTable) {
  const std::string ctl(testing::control_host);
  const auto vop = model::Uuid::v4().str();
  // Colleagues get 501 refusals of their own instead of member routes. A service capability is
  // first checked against the path's organisation (403 ORG_MEMBERSHIP_REQUIRED) and only then
  // against its scope (403 SERVICE_CAPABILITY_SCOPE).
  check({
      {"POST", ctl, org_path(acme(), "remixes"), colleague_headers(acme()),
       "501 COLLEAGUE_CREATION_UNSETTLED"},
      {"GET", ctl, org_path(acme(), "vops/" + vop + "/branches/x"), colleague_headers(acme()),
       "501 COLLEAGUE_BRANCH_ACTION_UNAVAILABLE"},
      {"POST", ctl, org_path(acme(), "vops/" + vop + "/source-visibility"),
       colleague_headers(acme()), "501 COLLEAGUE_BRANCH_ACTION_UNAVAILABLE"},
      {"GET", ctl, org_path(globex(), "vops/" + vop + "/runs"), service_headers(acme()),
       "403 ORG_MEMBERSHIP_REQUIRED"},
      {"GET", ctl, org_path(acme(), "vops/" + vop + "/logs"), service_headers(acme()),
       "403 SERVICE_CAPABILITY_SCOPE"},
      {"POST", ctl, org_path(acme(), "vops/" + vop + "/runs"), service_headers(acme()),
       "403 SERVICE_CAPABILITY_SCOPE"},
  });
  // Checked word for word, so that a colleague's refusal cannot quietly become the member one.
  auto colleague = body_of(send("POST", org_path(acme(), "remixes"), ctl, colleague_headers(acme())));
  EXPECT_EQ(colleague["error"]["message"],
            "This action awaits the colleague owner/approval adapter recorded in D26 and ITEM-11. "
            "No member identity was substituted.");
}

// ---- subsystems not yet part of the build

// A hand-off or row left null answers as the Part answers a path nobody serves: 404, or under
// "vops" and "recovery" of an organisation the 405 of an unmatched method. The router invents no
// refusal of its own for them and asks nobody who calls where no handler could use the answer.
TEST_F(ControlRouterTest, UnbuiltSubsystemsAnswerLikeUnknownRoutes) {
  Routes routes = control_routes();
  routes.handoffs = Handoffs{};
  for (auto& row : routes.org) {
    // Rows holding the router's own refusals keep their handler even when their pattern matches,
    // so the runs and remixes refusals still answer.
    const bool own_refusal = row.handler == remixes_not_supported || row.handler == runs_read_only;
    if (!own_refusal && (row.pattern == "remixes" || row.pattern.ends_with("/**")))
      row.handler = nullptr;
  }
  serve_routes(std::move(routes));
  const std::string ctl(testing::control_host);
  const Headers ada = member_headers(acme());
  // A store credential of acme. With no store_credential hand-off, the per-vop gate has nothing to
  // ask and the request answers 404.
  const Headers store_bearer = {
      {"authorization", "Bearer " + std::string(STORE_CREDENTIAL_PREFIX) + acme().id.str()}};
  const auto v = model::Uuid::v4().str();
  auto at = [&](std::string_view rest) { return org_path(acme(), rest); };
  const std::string source = "/v1/source/" + acme().id.str() + "/" + v;
  // The expected texts show the router falling back to the plain 404 or 405 of an unserved path.
  // The colleague branches refusal stays 501, since it comes before any row.
  check({
      // remix::create, remix::dispatch, branches::dispatch
      {"POST", ctl, at("remixes"), ada, "404 NOT_FOUND"},
      {"GET", ctl, at("remixes"), ada, "405 OPERATION_NOT_SUPPORTED"},
      {"GET", ctl, at("vops/" + v + "/branches"), ada, "405 OPERATION_NOT_SUPPORTED"},
      {"POST", ctl, at("vops/" + v + "/branches/main/merge"), ada, "405 OPERATION_NOT_SUPPORTED"},
      {"PUT", ctl, at("vops/" + v + "/source-visibility"), ada, "405 OPERATION_NOT_SUPPORTED"},
      {"POST", ctl, at("vops/" + v + "/remix"), ada, "405 OPERATION_NOT_SUPPORTED"},
      {"GET", ctl, at("vops/" + v + "/change-requests"), ada, "405 OPERATION_NOT_SUPPORTED"},
      // http::member
      {"POST", ctl, at("vops/" + v + "/triggers"), ada, "405 OPERATION_NOT_SUPPORTED"},
      {"GET", ctl, at("vops/" + v + "/trigger-runs"), ada, "405 OPERATION_NOT_SUPPORTED"},
      // vop_resource through the organisation, web::group_resource
      {"POST", ctl, at("vops/" + v + "/db/query"), ada, "405 OPERATION_NOT_SUPPORTED"},
      {"GET", ctl, at("vops/" + v + "/export"), ada, "405 OPERATION_NOT_SUPPORTED"},
      {"PUT", ctl, at("vops/" + v + "/secrets/API_KEY"), ada, "405 OPERATION_NOT_SUPPORTED"},
      {"GET", ctl, at("secret-groups"), ada, "404 NOT_FOUND"},
      {"POST", ctl, at("secret-groups"), ada, "404 NOT_FOUND"},
      // audience::dispatch, colleague::dispatch
      {"GET", ctl, at("vops/" + v + "/audience"), ada, "405 OPERATION_NOT_SUPPORTED"},
      {"GET", ctl, at("vops/" + v + "/audience"), colleague_headers(acme()), "404 NOT_FOUND"},
      {"GET", ctl, at("vops"), colleague_headers(acme()), "404 NOT_FOUND"},
      {"GET", ctl, at("vops/" + v + "/branches"), colleague_headers(acme()),
       "501 COLLEAGUE_BRANCH_ACTION_UNAVAILABLE"},
      // http::internal, ui::dispatch, the colleague's log page
      {"POST", ctl, "/v1/internal/inbox", {}, "404 NOT_FOUND"},
      {"GET", ctl, "/v1/internal/inbox/attachments/" + v, {}, "404 NOT_FOUND"},
      {"GET", org_host(acme()), "/ui/vops", {}, "404 NOT_FOUND"},
      {"GET", ctl, "/ui/", {}, "404 NOT_FOUND"},
      {"GET", ctl, "/v1/vops/" + v + "/log", ada, "404 NOT_FOUND"},
      {"GET", ctl, "/v1/vops/" + v + "/log", colleague_headers(acme()), "404 NOT_FOUND"},
      // vop_resource, VopStore::verify_capability
      {"GET", ctl, "/v1/vops/" + v + "/db/tables", ada, "404 NOT_FOUND"},
      {"POST", ctl, "/v1/vops/" + v + "/db/query", store_bearer, "404 NOT_FOUND"},
      {"GET", ctl, "/v1/vops/" + v + "/files", {}, "404 NOT_FOUND"},
      // remix::readable, branches::head, SecretStore::names
      {"GET", ctl, source, {}, "404 NOT_FOUND"},
      {"PUT", ctl, source, {}, "405 SOURCE_READ_ONLY"},
  });
}

// ---- the order of the rules, with every piece present

TEST_F(ControlRouterTest, EveryMemberRouteReachesItsRow) {
  // Every row is stubbed, so each reply names the row that took the request. Where patterns
  // overlap, the table's order decides; for example, "runs/x" falls to no catch-all and answers
  // 405.
  serve_routes(stood_in());
  const std::string ctl(testing::control_host);
  const Headers ada = member_headers(acme());
  const auto v = model::Uuid::v4().str();
  const auto id = model::Uuid::v4().str();
  auto at = [&](std::string_view rest) { return org_path(acme(), rest); };
  // A HEAD on a GET row reaches it but returns no body, so `answer` can only report "200". A row
  // whose method does not match gives 405 rather than trying a later row.
  check({
      {"POST", ctl, at("remixes"), ada, "→ POST remixes"},
      {"GET", ctl, at("remixes"), ada, "405 OPERATION_NOT_SUPPORTED"},
      {"GET", ctl, at("vops/" + v + "/branches"), ada, "→ * vops/{}/branches/**"},
      {"DELETE", ctl, at("vops/" + v + "/branches/main/x"), ada, "→ * vops/{}/branches/**"},
      {"GET", ctl, at("vops/" + v + "/remix"), ada,
       "→ * vops/{}/source-visibility|change-requests|remix/**"},
      {"PUT", ctl, at("vops/" + v + "/source-visibility"), ada,
       "→ * vops/{}/source-visibility|change-requests|remix/**"},
      {"POST", ctl, at("vops/" + v + "/change-requests/" + id + "/merge"), ada,
       "→ * vops/{}/source-visibility|change-requests|remix/**"},
      {"GET", ctl, at("vops/" + v + "/runs"), ada, "→ GET vops/{}/runs"},
      {"HEAD", ctl, at("vops/" + v + "/runs"), ada, "200"},
      {"POST", ctl, at("vops/" + v + "/runs"), ada, "405 RUNS_READ_ONLY"},
      {"GET", ctl, at("vops/" + v + "/runs/x"), ada, "405 OPERATION_NOT_SUPPORTED"},
      {"POST", ctl, at("vops/" + v + "/triggers"), ada, "→ * vops/{}/triggers|trigger-runs/**"},
      {"POST", ctl, at("vops/" + v + "/triggers/" + id + "/run-now"), ada,
       "→ * vops/{}/triggers|trigger-runs/**"},
      {"GET", ctl, at("vops/" + v + "/trigger-runs"), ada, "→ * vops/{}/triggers|trigger-runs/**"},
      {"GET", ctl, at("vops/" + v + "/audience"), ada, "→ audience"},
      {"PUT", ctl, at("vops/" + v + "/audience"), ada, "→ audience"},
      {"GET", ctl, at("vops/" + v + "/audience/x"), ada, "405 OPERATION_NOT_SUPPORTED"},
      {"POST", ctl, at("vops/" + v + "/db/query"), ada,
       "→ * vops/{}/db|store|export|secrets|secret-groups/**"},
      {"GET", ctl, at("vops/" + v + "/export"), ada,
       "→ * vops/{}/db|store|export|secrets|secret-groups/**"},
      {"GET", ctl, at("secret-groups"), ada, "→ * secret-groups/**"},
      {"DELETE", ctl, at("secret-groups/" + id + "/secrets/X"), ada, "→ * secret-groups/**"},
      {"GET", ctl, at("vops"), ada, "→ GET vops"},
      {"HEAD", ctl, at("vops"), ada, "200"},
      {"POST", ctl, at("vops"), ada, "→ POST vops"},
      {"PUT", ctl, at("vops"), ada, "405 OPERATION_NOT_SUPPORTED"},
      {"GET", ctl, at("usage"), ada, "→ GET usage"},
      {"GET", ctl, at("runtime"), ada, "→ GET runtime"},
      {"GET", ctl, at("recovery"), ada, "→ GET recovery"},
      {"POST", ctl, at("recovery"), ada, "405 OPERATION_NOT_SUPPORTED"},
      {"GET", ctl, at("vops/" + v), ada, "→ GET vops/{}"},
      {"DELETE", ctl, at("vops/" + v), ada, "→ DELETE vops/{}"},
      {"GET", ctl, at("vops/" + v + "/logs"), ada, "→ GET vops/{}/logs"},
      {"PUT", ctl, at("vops/" + v + "/files"), ada, "→ PUT vops/{}/files"},
      {"GET", ctl, at("vops/" + v + "/files"), ada, "405 OPERATION_NOT_SUPPORTED"},
      {"GET", ctl, at("vops/" + v + "/versions"), ada, "→ GET vops/{}/versions"},
      {"GET", ctl, at("vops/" + v + "/history"), ada, "→ GET vops/{}/history"},
      {"GET", ctl, at("vops/" + v + "/diff?from=a&to=b"), ada, "→ GET vops/{}/diff"},
      {"POST", ctl, at("vops/" + v + "/enable"), ada, "→ POST vops/{}/enable"},
      {"POST", ctl, at("vops/" + v + "/disable"), ada, "→ POST vops/{}/disable"},
      {"POST", ctl, at("vops/" + v + "/recover"), ada, "→ POST vops/{}/recover"},
      {"GET", ctl, at("vops/" + v + "/bypass-tokens"), ada, "→ GET vops/{}/bypass-tokens"},
      {"POST", ctl, at("vops/" + v + "/bypass-tokens"), ada, "→ POST vops/{}/bypass-tokens"},
      {"GET", ctl, at("vops/" + v + "/endpoint-secrets"), ada, "→ GET vops/{}/endpoint-secrets"},
      {"POST", ctl, at("vops/" + v + "/endpoint-secrets"), ada,
       "→ POST vops/{}/endpoint-secrets"},
      {"GET", ctl, at("vops/" + v + "/versions/" + id), ada, "→ GET vops/{}/versions/{}"},
      {"DELETE", ctl, at("vops/" + v + "/bypass-tokens/" + id), ada,
       "→ DELETE vops/{}/bypass-tokens/{}"},
      {"DELETE", ctl, at("vops/" + v + "/endpoint-secrets/" + id), ada,
       "→ DELETE vops/{}/endpoint-secrets/{}"},
      {"POST", ctl, at("vops/" + v + "/versions/" + id + "/restore"), ada,
       "→ POST vops/{}/versions/{}/restore"},
      {"GET", ctl, at("vops/" + v + "/versions/" + id + "/restore"), ada,
       "405 OPERATION_NOT_SUPPORTED"},
      {"PATCH", ctl, at("vops/not-a-uuid"), ada, "405 OPERATION_NOT_SUPPORTED"},
  });
}

TEST_F(ControlRouterTest, AHandlerReceivesTheIdsTheRestAndTheAuthorOfAWrite) {
  // A default Routes has empty hand-offs, so only these three rows can answer.
  Routes routes;
  routes.org = {
      {"POST", "vops/{vop}/things/{id}/act", ROW_STUBS[0]},
      {"GET", "vops/{vop}", ROW_STUBS[1]},
      {"GET", "vops/{any}/raw", ROW_STUBS[2]},
  };
  serve_routes(std::move(routes));
  const std::string ctl(testing::control_host);
  const auto v = model::Uuid::v4();
  const auto id = model::Uuid::v4();
  // Upper-case and unhyphenated forms parse like any other.
  std::string loud = v.str();
  // The upper-cased vop still parses to the canonical lower-case id, while rest keeps the segments
  // exactly as sent.
  for (auto& c : loud) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = id.str();
  // Removes every hyphen from the id, e.g. a 36-character form becomes 32 hex characters.
  std::erase(bare, '-');
  auto act = body_of(send("POST", org_path(acme(), "vops/" + loud + "/things/" + bare + "/act"), ctl,
                          member_headers(acme())));
  EXPECT_EQ(act["vop"], v.str());
  EXPECT_EQ(act["id"], id.str());
  EXPECT_EQ(act["org"], acme().id.str());
  EXPECT_EQ(act["caller"], "member");
  // The author of a write is the client name that member_headers sends.
  EXPECT_EQ(act["author"], "router-tests");
  EXPECT_EQ(act["rest"], json({"vops", loud, "things", bare, "act"}));

  // A GET is not a write, so it has no author, and row 1 has no {id}.
  auto read = body_of(send("GET", org_path(acme(), "vops/" + v.str()), ctl, member_headers(acme())));
  EXPECT_EQ(read["author"], nullptr);
  EXPECT_EQ(read["id"], nullptr);

  // Identifiers are parsed once their row is taken, and not for "{any}".
  check({
      {"GET", ctl, org_path(acme(), "vops/not-a-uuid"), member_headers(acme()), "400 INVALID_REQUEST"},
      {"GET", ctl, org_path(acme(), "vops/"), member_headers(acme()), "405 OPERATION_NOT_SUPPORTED"},
      {"POST", ctl, org_path(acme(), "vops/" + v.str() + "/things/x/act"), member_headers(acme()),
       "400 INVALID_REQUEST"},
      {"PATCH", ctl, org_path(acme(), "vops/not-a-uuid"), member_headers(acme()),
       "405 OPERATION_NOT_SUPPORTED"},
  });
  // "{any}" matches "not-a-uuid" without parsing it, so the handler gets a null vop and the raw
  // segment only in rest.
  auto raw = body_of(send("GET", org_path(acme(), "vops/not-a-uuid/raw"), ctl, member_headers(acme())));
  EXPECT_EQ(raw["to"], "row 2");
  EXPECT_EQ(raw["vop"], nullptr);

  // Through the organisation host, a member's hint is that host; the guard is not applied.
  auto through_host = send("GET", org_path(acme(), "vops/" + v.str()), org_host(acme()),
                           member_headers(acme()));
  // Through the organisation's own host, the member's request passes.
  EXPECT_EQ(through_host.status, 200);
  auto other_host = send("GET", org_path(acme(), "vops/" + v.str()), org_host(globex()),
                         member_headers(acme()));
  // Through another organisation's host it is refused; only the 403 status is pinned.
  EXPECT_EQ(outcome(other_host).substr(0, 3), "403");
}

// These rules are tried before organisation routes and credentials. The inbox answers on any host,
// even one no organisation owns, while "/v1/internal/inboxes" is no prefix match and answers 404.
TEST_F(ControlRouterTest, PublicAndHandedOffRulesComeBeforeTheApi) {
  serve_routes(stood_in());
  const std::string ctl(testing::control_host);
  const std::string acme_host = org_host(acme());
  const auto v = model::Uuid::v4().str();
  // "/ui/" reaches the workspace only on the control host. A log read goes to the workspace unless
  // the caller is a colleague.
  check({
      {"POST", "elsewhere.org.test", "/v1/internal/inbox", {}, "→ inbox"},
      {"GET", ctl, "/v1/internal/inbox/attachments/x", {}, "→ inbox"},
      {"GET", ctl, "/v1/internal/inboxes", {}, "404 NOT_FOUND"},
      {"GET", acme_host, "/ui/vops", {}, "→ workspace"},
      {"GET", acme_host, "/ui/assets/app.js", {}, "→ workspace"},
      {"GET", ctl, "/ui/", {}, "→ workspace"},
      {"GET", acme_host, "/ui/", {}, "404 NOT_FOUND"},
      // A member's log read is the workspace's; a colleague's is the router's own.
      {"GET", ctl, "/v1/vops/" + v + "/log", member_headers(acme()), "→ workspace"},
      {"GET", ctl, "/v1/vops/" + v + "/log", colleague_headers(acme()), "→ log"},
      {"GET", ctl, "/v1/vops/" + v + "/log", {}, "→ workspace"},
      {"GET", ctl, "/health", {}, "200"},
  });
}

TEST_F(ControlRouterTest, PerVopGateTellsStoreCredentialsFromMembers) {
  serve_routes(stood_in());
  const std::string ctl(testing::control_host);
  // A real vop, because the member path of the gate looks it up and answers 404 for an unknown
  // one.
  auto created = create_vop(acme());
  const auto v = created.vop.id.str();
  const std::string credential = "Bearer " + std::string(STORE_CREDENTIAL_PREFIX) + acme().id.str();
  const Headers store_bearer = {{"authorization", credential}};
  // A store credential reaches only the db and store subpaths of its vop. Files, the bare vop and
  // a doubled authorization header answer 403 STORE_SCOPE_REQUIRED. A bearer too short to hold the
  // prefix is treated as a member credential.
  check({
      {"POST", ctl, "/v1/vops/" + v + "/db/query", store_bearer, "→ resource"},
      {"GET", ctl, "/v1/vops/" + v + "/store/files", store_bearer, "→ resource"},
      {"GET", ctl, "/v1/vops/" + v + "/files", store_bearer, "403 STORE_SCOPE_REQUIRED"},
      {"GET", ctl, "/v1/vops/" + v, store_bearer, "403 STORE_SCOPE_REQUIRED"},
      {"GET", ctl, "/v1/vops/" + v + "/store",
       with(store_bearer, "authorization", credential), "403 STORE_SCOPE_REQUIRED"},
      {"GET", ctl, "/v1/vops/" + v + "/db",
       {{"authorization", "Bearer " + std::string(STORE_CREDENTIAL_PREFIX) + "forged"}},
       "401 INVALID_STORE_CREDENTIAL"},
      {"GET", ctl, "/v1/vops/not-a-uuid/db", store_bearer, "400 INVALID_REQUEST"},
      // Too short for a credential: member authentication decides.
      {"GET", ctl, "/v1/vops/" + v + "/db", {{"authorization", "Bearer vsc1"}}, "401 SESSION_REQUIRED"},
      {"GET", ctl, "/v1/vops/" + v + "/db", member_headers(acme()), "→ resource"},
      {"GET", ctl, "/v1/vops/" + v + "/files", member_headers(acme()), "→ resource"},
      {"GET", ctl, "/v1/vops/" + v, member_headers(acme()), "→ resource"},
      {"POST", ctl, "/v1/vops/" + v + "/db/query", member_headers(acme(), false),
       "400 INVALID_REQUEST"},
      // Another organisation's member does not learn that the vop exists.
      {"GET", ctl, "/v1/vops/" + v + "/db", member_headers(globex()), "404 NOT_FOUND"},
      {"GET", ctl, "/v1/vops/" + model::Uuid::v4().str() + "/db", member_headers(acme()),
       "404 NOT_FOUND"},
  });

  // By credential, the organisation comes from the credential and there is no author, even for a
  // POST.
  auto by_credential = body_of(send("POST", "/v1/vops/" + v + "/db/query", ctl, store_bearer));
  EXPECT_EQ(by_credential["org"], acme().id.str());
  EXPECT_EQ(by_credential["rest"], json({"db", "query"}));
  EXPECT_EQ(by_credential["author"], nullptr);
  // By member, rest starts after the vop id, and the query "key=a" is not part of it.
  auto by_member = body_of(send("PUT", "/v1/vops/" + v + "/store/files/object?key=a", ctl,
                                member_headers(acme())));
  EXPECT_EQ(by_member["org"], acme().id.str());
  EXPECT_EQ(by_member["author"], "router-tests");
  EXPECT_EQ(by_member["rest"], json({"store", "files", "object"}));
}

TEST_F(ControlRouterTest, OrganisationResourcesNeedALiveVop) {
  // The service's own resource adapter, not the row stand-in.
  Routes routes = stood_in();
  // Swaps in the service's org_resource adapter around the resource stub, so the vop's existence
  // is checked before the hand-off.
  for (auto& row : routes.org)
    if (row.pattern == "vops/{vop}/db|store|export|secrets|secret-groups/**")
      row.handler = org_resource<resource_stub>;
  serve_routes(std::move(routes));
  const std::string ctl(testing::control_host);
  auto created = create_vop(acme());
  auto live = body_of(send("POST", org_path(acme(), "vops/" + created.vop.id.str() + "/secrets/API_KEY"),
                           ctl, member_headers(acme())));
  EXPECT_EQ(live["to"], "resource");
  EXPECT_EQ(live["rest"], json({"secrets", "API_KEY"}));
  EXPECT_EQ(live["author"], "router-tests");
  // A vop id with no row answers 404 instead of reaching the stub.
  auto missing = send("GET", org_path(acme(), "vops/" + model::Uuid::v4().str() + "/db"), ctl,
                      member_headers(acme()));
  EXPECT_EQ(answer(missing), "404 NOT_FOUND");
}

TEST_F(ControlRouterTest, ColleaguesReachTheAudienceAndTheirOwnDispatcher) {
  serve_routes(stood_in());
  // The organisation-host guard needs acme's slug in `orgs`, which creating a vop records.
  create_vop(acme());  // records acme's slug
  const std::string ctl(testing::control_host);
  const std::string acme_host = org_host(acme());
  const std::string globex_host = org_host(globex());
  const auto v = model::Uuid::v4().str();
  // Audience paths go to the audience hand-off, and other colleague paths go to the colleague
  // dispatcher, even for another organisation's path. Branches keep their 501 refusal.
  check({
      {"GET", ctl, org_path(acme(), "vops/" + v + "/audience"), colleague_headers(acme()),
       "→ audience"},
      {"GET", acme_host, org_path(acme(), "vops/" + v + "/audience"), colleague_headers(acme()),
       "→ audience"},
      {"GET", ctl, org_path(acme(), "vops"), colleague_headers(acme()), "→ colleague"},
      {"POST", acme_host, org_path(acme(), "vops/" + v + "/files"), colleague_headers(acme()),
       "→ colleague"},
      // The colleague's own organisation is its dispatcher's to check.
      {"GET", ctl, org_path(globex(), "vops"), colleague_headers(acme()), "→ colleague"},
      {"GET", ctl, org_path(acme(), "vops/" + v + "/branches"), colleague_headers(acme()),
       "501 COLLEAGUE_BRANCH_ACTION_UNAVAILABLE"},
  });
  // Through another organisation's host the guard refuses; an organisation without a recorded
  // slug is refused on every organisation host.
  for (const auto& rest : {std::string("vops"), "vops/" + v + "/audience"}) {
    // Acme's colleague, sent through globex's host, is refused for both kinds of path.
    auto mismatched = send("GET", org_path(acme(), rest), globex_host, colleague_headers(acme()));
    EXPECT_EQ(answer(mismatched).substr(0, 3), "403") << rest;
  }
  const TestOrg stranger{model::Uuid::v4(), unique_label("stranger"), model::Uuid::v4(), "", ""};
  auto unrecorded = send("GET", org_path(stranger, "vops"), org_host(stranger),
                         colleague_headers(stranger));
  EXPECT_EQ(answer(unrecorded), "403 ORG_MEMBERSHIP_REQUIRED");

  // An audience write by a colleague carries the vop id but no author.
  auto reached = body_of(send("DELETE", org_path(acme(), "vops/" + v + "/audience"), ctl,
                              colleague_headers(acme())));
  EXPECT_EQ(reached["caller"], "colleague");
  EXPECT_EQ(reached["vop"], v);
  EXPECT_EQ(reached["author"], nullptr);
}

TEST_F(ControlRouterTest, AServiceCapabilityReadsOnlyTheRunsList) {
  serve_routes(stood_in());
  // Records acme's slug, so the HEAD through acme's host below passes the guard.
  create_vop(acme());
  const std::string ctl(testing::control_host);
  const auto v = model::Uuid::v4().str();
  // A service capability reads only the runs list of its own organisation. A bad vop id still
  // gives 400 before scope, while "runs/x" and the vop list are out of scope.
  check({
      {"GET", ctl, org_path(acme(), "vops/" + v + "/runs"), service_headers(acme()),
       "→ GET vops/{}/runs"},
      {"HEAD", org_host(acme()), org_path(acme(), "vops/" + v + "/runs"), service_headers(acme()),
       "200"},
      {"GET", org_host(globex()), org_path(acme(), "vops/" + v + "/runs"), service_headers(acme()),
       "403 ORG_MEMBERSHIP_REQUIRED"},
      {"GET", ctl, org_path(acme(), "vops/not-a-uuid/runs"), service_headers(acme()),
       "400 INVALID_REQUEST"},
      {"GET", ctl, org_path(acme(), "vops/" + v + "/runs/x"), service_headers(acme()),
       "403 SERVICE_CAPABILITY_SCOPE"},
      {"GET", ctl, org_path(acme(), "vops"), service_headers(acme()), "403 SERVICE_CAPABILITY_SCOPE"},
  });
  auto runs = body_of(send("GET", org_path(acme(), "vops/" + v + "/runs"), ctl, service_headers(acme())));
  EXPECT_EQ(runs["caller"], "service");
  EXPECT_EQ(runs["vop"], v);
}

TEST_F(ControlRouterTest, SecretGroupCreationRecordsTheOrganisationFirst) {
  Routes routes = stood_in();
  for (auto& row : routes.org)
    if (row.pattern == "secret-groups/**") row.handler = secret_groups<colleague_stub>;
  serve_routes(std::move(routes));
  const std::string ctl(testing::control_host);
  // The service role sees every organisation's row.
  const auto where = "SET app.service_role = 'service'; SELECT slug FROM orgs WHERE id = '" +
                     globex().id.str() + "'";

  // Listing reaches the handler but records nothing.
  auto listed = send("GET", org_path(globex(), "secret-groups"), ctl, member_headers(globex()));
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(database().scalar(where), std::nullopt);
  // A POST below the collection is not a creation and records nothing either.
  auto nested = send("POST", org_path(globex(), "secret-groups/x/attach"), ctl, member_headers(globex()));
  EXPECT_EQ(nested.status, 200);
  EXPECT_EQ(database().scalar(where), std::nullopt);

  // Only a POST to the collection itself writes globex's row, with its slug, before the handler
  // answers.
  auto created = send("POST", org_path(globex(), "secret-groups"), ctl, member_headers(globex()));
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(database().scalar(where), globex().slug);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
