// A vop's database routes through the real router on a loopback server, for members and for
// the vop's own code with its store credential: the path and method table, the body rules, the
// statuses of the row routes, and a credential that reaches only its own vop.
#include <gtest/gtest.h>

#include <string>

#include "web/control/control_fixture.h"
#include "secrets/key.h"
#include "store/vop_store.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

using testing::control_host;
using testing::ControlTest;
using testing::Headers;
using testing::refusal;
using testing::Reply;

// The 405 text the router gives for any path or method outside the database route table; each case
// compares it whole against what refusal renders for the reply.
const std::string unsupported =
    "405 OPERATION_NOT_SUPPORTED This Store/Secrets route or method is not supported. See "
    "docs/ITEM-7-API.md.";
// One shared 400 text for every JSON body whose shape does not fit the operation: an unknown
// field, a missing sql, a null params, or an array where a row object is expected.
const std::string mismatch = "400 INVALID_REQUEST The JSON request does not match this operation.";

class DbRoutesTest : public ControlTest {
 protected:
  // The vop store is pointed at the test database before restart, and the vop is created only
  // after restart, so each test starts with one fresh vop in acme.
  void SetUp() override {
    ControlTest::SetUp();
    use_vop_store(database().url());
    restart();
    vop = create_vop(acme()).vop.id;
  }

  // Member prefix ending in a slash, so a relative path such as "db/query" becomes "/v1/orgs/<acme
  // id>/vops/<vop id>/db/query".
  std::string org_base() const {
    return "/v1/orgs/" + acme().id.str() + "/vops/" + vop.str() + "/";
  }
  // Prefix for calls made with a vop's own credential; it carries no organisation, since the
  // credential supplies one.
  std::string own_base(const model::Uuid& id) const { return "/v1/vops/" + id.str() + "/"; }

  // Takes the headers by value and appends a content-type; the media parameter lets a case send a
  // wrong type to reach the 415 check.
  static Headers json_headers(Headers headers, std::string media = "application/json") {
    headers.emplace_back("content-type", std::move(media));
    return headers;
  }
  // Mints the store credential for the given organisation and vop; a failed mint is recorded but
  // the call goes on with an empty bearer token.
  Headers credential(const model::Uuid& org_id, const model::Uuid& vop_id) const {
    auto text = state.vops->capability(org_id, vop_id);
    EXPECT_TRUE(text);
    return Headers{{"authorization", "Bearer " + text.value_or("")}};
  }

  // Every member call carries the member headers and a content-type, even GET, HEAD and DELETE, so
  // only the body decides whether a body rule applies.
  Reply member(std::string_view method, const std::string& path, std::string_view body = {},
               std::string media = "application/json") {
    return send(method, org_base() + path, control_host,
                json_headers(member_headers(), std::move(media)), body);
  }

  // Id of the vop created in SetUp.
  model::Uuid vop;
};

TEST_F(DbRoutesTest, MembersQueryAndWorkRowsThroughTheRoutes) {
  // Columns come back ordered by name, not by select order: "b" was selected first yet "a" leads
  // the row object.
  EXPECT_EQ(member("POST", "db/query", R"({"sql":"SELECT 1 AS b, 2 AS a"})").body,
            R"({"rows":[{"a":2,"b":1}],"row_count":1})");
  // refusal yields just "200" for a successful reply, so this checks that DDL with an empty params
  // array runs.
  ASSERT_EQ(refusal(member("POST", "db/query",
                           R"j({"sql":"CREATE TABLE notes (id serial PRIMARY KEY, body text)",
                               "params":[]})j")),
            "200");

  // An insert answers 201 with the stored row, including the serial id 1 the table assigned.
  auto created = member("POST", "db/tables/notes/rows", R"({"body":"hi"})");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, R"({"rows":[{"body":"hi","id":1}],"row_count":1})");
  auto read = member("GET", "db/tables/notes/rows/1");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, created.body);
  auto updated = member("PUT", "db/tables/notes/rows/1", R"({"body":"there"})");
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(updated.body, R"({"rows":[{"body":"there","id":1}],"row_count":1})");

  // DELETE with a body is refused and the row stays.
  EXPECT_EQ(refusal(member("DELETE", "db/tables/notes/rows/1", "{}")),
            "400 INVALID_REQUEST This operation does not accept a request body.");
  // Sent with member headers only and no body; the reply shows the row as it was when removed,
  // identical to the PUT reply.
  auto removed = send("DELETE", org_base() + "db/tables/notes/rows/1", control_host,
                      member_headers());
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, updated.body);

  // Columns are listed in definition order, and each carries the database's default text, or null
  // when it has none.
  auto listing = member("GET", "db/tables");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.body,
            R"j({"tables":[{"columns":[{"default":"nextval('notes_id_seq'::regclass)","name":"id",)j"
            R"("nullable":false,"type":"integer"},{"default":null,"name":"body","nullable":true,)"
            R"("type":"text"}],"name":"notes"}]})");
  // HEAD on the listing gives the same status and an empty body.
  auto head = member("HEAD", "db/tables");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(DbRoutesTest, BodiesAndPathsAreCheckedBeforeTheStore) {
  struct Case {
    std::string method, path, body, media, expected;
  };
  // Media types are matched case-sensitively but may carry parameters: "APPLICATION/JSON" gets 415
  // while a charset suffix passes. Paths are matched segment by segment, so "row", "Rows" or an
  // extra segment fall to the 405, and an unknown table reaches the store and answers 404.
  const std::vector<Case> cases = {
      {"POST", "db/query", R"({"sql":"SELECT 1","extra":1})", "application/json", mismatch},
      {"POST", "db/query", R"({"params":[]})", "application/json", mismatch},
      {"POST", "db/query", R"({"sql":"SELECT 1","params":null})", "application/json", mismatch},
      {"POST", "db/query", R"({"sql":"SELECT 1"})", "text/plain",
       "415 JSON_REQUIRED Send this request as application/json."},
      {"POST", "db/query", R"({"sql":"SELECT 1"})", "APPLICATION/JSON",
       "415 JSON_REQUIRED Send this request as application/json."},
      {"POST", "db/query", R"({"sql":"SELECT 1"})", "application/json; charset=utf-8", "200"},
      {"POST", "db/tables/notes/rows", "[1]", "application/json", mismatch},
      {"GET", "db/query", "", "application/json", unsupported},
      {"POST", "db/tables", "{}", "application/json", unsupported},
      {"PUT", "db/export", "{}", "application/json", unsupported},
      {"PATCH", "db/tables/t/rows/1", "{}", "application/json", unsupported},
      {"POST", "db/tables/t/rows/1", "{}", "application/json", unsupported},
      {"GET", "db/tables/t/row", "", "application/json", unsupported},
      {"GET", "db/tables/t/Rows", "", "application/json", unsupported},
      {"GET", "db/tables/t/rows/1/x", "", "application/json", unsupported},
      {"GET", "db/tables/%FF/rows", "", "application/json",
       "400 INVALID_REQUEST Resource paths must use valid UTF-8."},
      {"GET", "db/tables/no_such/rows", "", "application/json",
       "404 NOT_FOUND This vop or record was not found in your organisation."},
  };
  // Each failure names its method and path, so the case that broke can be found in the list.
  for (const auto& c : cases)
    EXPECT_EQ(refusal(member(c.method, c.path, c.body, c.media)), c.expected)
        << c.method << " " << c.path;

  // An encoded slash stays inside its segment: one table name holding a slash.
  ASSERT_EQ(refusal(member("POST", "db/query", R"j({"sql":"CREATE TABLE \"a/b\" (v int)"})j")), "200");
  // "a%2Fb" decodes inside the segment to the table name "a/b", which exists and is empty.
  EXPECT_EQ(member("GET", "db/tables/a%2Fb/rows").body, R"({"rows":[],"row_count":0})");
}

TEST_F(DbRoutesTest, TheVopsCredentialReachesOnlyItsOwnDatabase) {
  // A second vop in the same organisation, used as a path the first vop's credential must not
  // reach.
  const model::Uuid other = create_vop(acme()).vop.id;
  auto own = send("POST", own_base(vop) + "db/query", control_host,
                  json_headers(credential(acme().id, vop)), R"({"sql":"SELECT 1 AS one"})");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, R"({"rows":[{"one":1}],"row_count":1})");

  // vop's credential on the other vop's path.
  EXPECT_EQ(refusal(send("POST", own_base(other) + "db/query", control_host,
                         json_headers(credential(acme().id, vop)), R"({"sql":"SELECT 1"})")),
            "401 INVALID_STORE_CREDENTIAL The store credential is invalid for this vop.");
  // A credential minted for the same vop under another organisation finds no live vop there.
  EXPECT_EQ(refusal(send("GET", own_base(vop) + "db/tables", control_host,
                         credential(globex().id, vop)))
                .substr(0, 19),
            "404 STORE_NOT_READY");
  // Outside db and store the credential is refused by the router.
  EXPECT_EQ(refusal(send("GET", own_base(vop) + "secrets", control_host, credential(acme().id, vop)))
                .substr(0, 24),
            "403 STORE_SCOPE_REQUIRED");

  // A vop that has no published version yet.
  const model::Uuid bare = model::Uuid::v4();
  // A random id that was never created still gets a credential minted for it, and the request
  // stops at the store with the full not-ready text.
  EXPECT_EQ(refusal(send("GET", own_base(bare) + "db/tables", control_host,
                         credential(acme().id, bare))),
            "404 STORE_NOT_READY This vop has no active committed version. Call the store from "
            "the handler after creation.");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
