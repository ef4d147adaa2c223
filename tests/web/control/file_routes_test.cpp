// A vop's file area through the real router on a loopback server, against the object-store
// stand-in: the replies' exact shapes, the order of refusals, the archive as streamed over
// HTTP (and cut, never ended cleanly, when the store fails mid-way), and isolation: a vop's
// credential reaches its own objects only, and no key, however encoded, leaves its prefix.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "web/control/control_fixture.h"
#include "secrets/key.h"
#include "store/file_backend.h"
#include "store/vop_store.h"
#include "support/object_store.h"
#include "web/control/control_routes.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
using testing::control_host;
using testing::ControlTest;
using testing::Headers;
using testing::keys;
using testing::parsed;
using testing::refusal;
using testing::Reply;

const std::string missing = "404 NOT_FOUND This vop or record was not found in your organisation.";
const std::string one_key = "400 INVALID_REQUEST Supply exactly one key query parameter.";
const std::string no_body = "400 INVALID_REQUEST This operation does not accept a request body.";
const std::string bad_path =
    "400 INVALID_REQUEST File paths must be relative, with no empty, dot or parent segments.";
// Checked after one round of decoding, so "%25" (a literal "%") and "%252F" (which decodes to
// "%2F") are both refused.
const std::string percent = "400 INVALID_REQUEST Blob keys cannot contain percent escapes.";
// The bound is 2 MiB, which is 2097152 bytes; a body of 2097153 bytes draws this reply.
const std::string too_big = "413 STORE_TRANSPORT_LIMIT Files must fit the 2 MiB per-object transport bound.";
const std::string not_configured =
    "503 FILE_STORE_NOT_CONFIGURED Configure the service's brevant-store URL, dedicated storage "
    "credential and bucket.";
const std::string unsupported =
    "405 OPERATION_NOT_SUPPORTED This Store/Secrets route or method is not supported. See "
    "docs/ITEM-7-API.md.";
// Returned when a vop credential is used on a path naming a different vop, including a vop of
// another organisation.
const std::string bad_credential =
    "401 INVALID_STORE_CREDENTIAL The store credential is invalid for this vop.";
const std::string out_of_scope =
    "403 STORE_SCOPE_REQUIRED A vop credential only permits database and file operations for its "
    "own vop.";

// Until the service's own hand-off is wired, the credential check the router would make:
// the credential names the organisation, and the vop must be live there.
boost::asio::awaitable<Result<model::Uuid>> credential_for_tests(const AppState& state,
                                                                 std::string credential,
                                                                 model::Uuid vop_id) {
  // The organisation comes from verifying the credential against the vop in the path, and the vop
  // must then load from the store under that organisation; a failure at either step propagates as
  // the route's error.
  BV_CO_TRY(model::Uuid org_id, state.vops->verify_capability(credential, vop_id));
  BV_CO_TRY_VOID(co_await state.store->get(org_id, vop_id));
  co_return org_id;
}

// All tests share one object store, created once per suite; its scripted failures and call log are
// cleared before each test.
class FileRoutesTest : public ControlTest {
 protected:
  static void SetUpTestSuite() {
    ControlTest::SetUpTestSuite();
    objects_ = new brevant_vops::testing::ObjectStore();
  }
  // Deleted before the parent suite's teardown, the reverse of the order in which it was set up.
  static void TearDownTestSuite() {
    delete objects_;
    objects_ = nullptr;
    ControlTest::TearDownTestSuite();
  }
  void SetUp() override {
    ControlTest::SetUp();
    // Clearing scripts keeps a scripted failure left by an earlier test from hitting this one;
    // clearing calls keeps the call log limited to this test.
    objects().clear_scripts();
    objects().clear_calls();
    use_file_store(true);
  }

  static brevant_vops::testing::ObjectStore& objects() { return *objects_; }

  // With configured false no file backend is passed, so file routes answer 503. The routes are
  // rebuilt and served again each time, and the test credential check is installed only when
  // control_routes has left that hand-off empty.
  void use_file_store(bool configured) {
    std::optional<store::FileBackend> files;
    if (configured) {
      // Objects live in the "vops" bucket; the keys seen later have the form
      // "/v1/objects/vops/<org>/<vop>/<key>".
      auto built = store::FileBackend::create(objects().base(), objects().token(), "vops");
      ASSERT_TRUE(built);
      files = std::move(*built);
    }
    use_vop_store(std::nullopt, std::move(files));
    Routes routes = control_routes();
    if (!routes.handoffs.store_credential) routes.handoffs.store_credential = credential_for_tests;
    serve_routes(std::move(routes));
  }

  // files_path serves both members and vop credentials; org_files_path is the member route naming
  // acme, and both reach the same files.
  static std::string files_path(const model::Uuid& id) { return "/v1/vops/" + id.str() + "/store/files"; }
  static std::string org_files_path(const model::Uuid& id) {
    return "/v1/orgs/" + acme().id.str() + "/vops/" + id.str() + "/store/files";
  }

  // A content-type is sent only when one is given, so a write can test the default type.
  Reply member(std::string_view method, const std::string& target, std::string_view body = {},
               std::optional<std::string> type = std::nullopt) {
    auto headers = member_headers();
    if (type) headers.emplace_back("content-type", *type);
    return send(method, target, control_host, headers, body);
  }
  // Sends only the bearer credential, with no member headers and no content-type.
  Reply as_vop(const model::Uuid& org, const model::Uuid& vop, std::string_view method,
               const std::string& target, std::string_view body = {}) {
    auto credential = state.vops->capability(org, vop);
    EXPECT_TRUE(credential);
    Headers headers{{"authorization", "Bearer " + *credential}};
    return send(method, target, control_host, headers, body);
  }

 private:
  inline static brevant_vops::testing::ObjectStore* objects_ = nullptr;
};

TEST_F(FileRoutesTest, MembersWriteReadListAndDeleteFilesThroughBothPrefixes) {
  const auto id = create_vop(acme()).vop.id;

  // The query value decodes "%2F" to "/" and "+" to a space, giving the key "notes/a b.txt".
  auto stored = member("PUT", files_path(id) + "/object?key=notes%2Fa+b.txt", "hello", "text/plain");
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.body, R"({"key":"notes/a b.txt","stored":true})");
  // No content type, or one that is not plain visible text: the default.
  ASSERT_EQ(member("PUT", org_files_path(id) + "/object?key=raw.bin", "\x01\x02").status, 200);
  ASSERT_EQ(member("PUT", files_path(id) + "/object?key=odd.bin", "x", "text/\xc3\xa9").status, 200);

  // The same key written as "%20" through the organisation prefix finds the object stored through
  // the other prefix.
  auto read = member("GET", org_files_path(id) + "/object?key=notes/a%20b.txt");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.body, "hello");
  EXPECT_EQ(*read.header("content-type"), "text/plain");
  // The download name is always "blob", whatever the key.
  EXPECT_EQ(*read.header("content-disposition"), "attachment; filename=blob");
  EXPECT_EQ(*member("GET", files_path(id) + "/object?key=raw.bin").header("content-type"),
            "application/octet-stream");
  EXPECT_EQ(*member("GET", files_path(id) + "/object?key=odd.bin").header("content-type"),
            "application/octet-stream");
  auto head = member("HEAD", files_path(id) + "/object?key=raw.bin");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(*head.header("content-disposition"), "attachment; filename=blob");
  EXPECT_TRUE(head.body.empty());

  // The listing is ordered by key, and each entry has exactly four fields; size 5 is the length of
  // "hello".
  auto listed = member("GET", files_path(id));
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto files = parsed(listed)["files"];
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(keys(files[0]), (std::vector<std::string>{"etag", "key", "last_modified", "size"}));
  EXPECT_EQ(files[0]["key"], "notes/a b.txt");
  EXPECT_EQ(files[0]["size"], 5);
  EXPECT_EQ(files[1]["key"], "odd.bin");
  EXPECT_EQ(files[2]["key"], "raw.bin");
  EXPECT_EQ(keys(parsed(listed)), std::vector<std::string>{"files"});

  auto deleted = member("DELETE", org_files_path(id) + "/object?key=raw.bin");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"deleted":true,"key":"raw.bin"})");
  // Once deleted, both a second delete and a read answer the plain 404.
  EXPECT_EQ(refusal(member("DELETE", files_path(id) + "/object?key=raw.bin")), missing);
  EXPECT_EQ(refusal(member("GET", files_path(id) + "/object?key=raw.bin")), missing);
}

TEST_F(FileRoutesTest, RefusalsComeInTheirOrder) {
  const auto id = create_vop(acme()).vop.id;
  const std::string object = files_path(id) + "/object";
  // One byte over the 2097152-byte bound.
  const std::string over(2097153, 'o');
  struct Case {
    std::string method, target, body, expected;
  };
  // Without an object store: the query, a delete's body and a write's size come first.
  use_file_store(false);
  // With no object store configured, the key count, a delete's body and a write's size are still
  // checked first; only a request that passes those gets the 503, including listing and export.
  const std::vector<Case> first = {
      {"GET", object, "", one_key},
      {"GET", object + "?key=a&key=b", "", one_key},
      {"GET", object + "?key=a&other=1", "", one_key},
      {"PUT", object + "?name=a", "x", one_key},
      {"DELETE", object + "?key=a", "x", no_body},
      {"PUT", object + "?key=a", over, too_big},
      {"PUT", object + "?key=inbox/a", over, too_big},
      {"GET", object + "?key=a", "", not_configured},
      {"PUT", object + "?key=a", "x", not_configured},
      {"DELETE", object + "?key=a", "", not_configured},
      {"GET", files_path(id), "", not_configured},
      {"GET", files_path(id) + "/export", "", not_configured},
  };
  for (const auto& c : first)
    EXPECT_EQ(refusal(member(c.method, c.target, c.body)), c.expected) << c.method << " " << c.target;

  use_file_store(true);
  // With a store configured, the key's shape is checked next: an empty key, an absolute key,
  // parent segments and percent escapes left after decoding. Only then does the method table give
  // 405, and only a valid key reaches the store and gets 404. A member write under inbox/ is still
  // held to 2 MiB.
  const std::vector<Case> then = {
      {"GET", object + "?key=", "", bad_path},
      {"GET", object + "?key=%25", "", percent},
      {"PUT", object + "?key=a%252Fb", "x", percent},
      {"DELETE", object + "?key=..%2Fsecret", "", bad_path},
      {"PUT", object + "?key=%2Fabs", "x", bad_path},
      {"GET", object + "?key=missing", "", missing},
      {"POST", object + "?key=a", "x", unsupported},
      {"PATCH", object + "?key=a", "x", unsupported},
      {"GET", files_path(id) + "/objects?key=a", "", unsupported},
      {"DELETE", files_path(id), "", unsupported},
      {"PUT", files_path(id) + "/export", "", unsupported},
      {"PUT", object + "?key=inbox/big", over, too_big},
  };
  for (const auto& c : then)
    EXPECT_EQ(refusal(member(c.method, c.target, c.body)), c.expected) << c.method << " " << c.target;
  // The bound is inclusive: exactly 2097152 bytes is accepted.
  auto exact = member("PUT", object + "?key=exact.bin", std::string(2097152, 'e'));
  EXPECT_EQ(exact.status, 200) << exact.body;
  // The size refusal carries an empty details object.
  EXPECT_TRUE(parsed(member("PUT", object + "?key=inbox/big", over))["error"]["details"].empty());
}

TEST_F(FileRoutesTest, TheArchiveIsStreamedAsATarFile) {
  const auto id = create_vop(acme()).vop.id;
  // An empty archive is only the two 512-byte zero blocks that end a tar stream, still sent
  // chunked.
  auto empty = member("GET", files_path(id) + "/export");
  ASSERT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.chunked);
  EXPECT_EQ(empty.body, std::string(1024, '\0'));
  EXPECT_EQ(*empty.header("content-type"), "application/x-tar");
  EXPECT_EQ(*empty.header("content-disposition"), "attachment; filename=files.tar");

  ASSERT_EQ(member("PUT", files_path(id) + "/object?key=a.txt", "alpha").status, 200);
  ASSERT_EQ(member("PUT", files_path(id) + "/object?key=b/c.txt", std::string(600, 'b')).status, 200);
  auto archive = member("GET", org_files_path(id) + "/export");
  ASSERT_EQ(archive.status, 200);
  // "a.txt" takes a 512-byte header plus 5 bytes padded to 512; "b/c.txt" takes a header plus 600
  // bytes padded to 1024, which makes 1536; the 1024-byte end blocks follow. Entries come in key
  // order.
  ASSERT_EQ(archive.body.size(), 1024u + 1536u + 1024u);
  EXPECT_EQ(archive.body.substr(0, 5), "a.txt");
  EXPECT_EQ(archive.body.substr(512, 5), "alpha");
  EXPECT_EQ(archive.body.substr(1024, 7), "b/c.txt");
  EXPECT_EQ(archive.body.substr(archive.body.size() - 1024), std::string(1024, '\0'));

  auto head = member("HEAD", files_path(id) + "/export");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(*head.header("content-type"), "application/x-tar");
  EXPECT_TRUE(head.body.empty());

  // A path ustar cannot hold refuses the export as JSON, before any byte of it.
  ASSERT_EQ(member("PUT", files_path(id) + "/object?key=" + std::string(101, 'x'), "x").status, 200);
  EXPECT_EQ(refusal(member("GET", files_path(id) + "/export")),
            "422 TAR_PATH_UNSUPPORTED This file path cannot be represented in ustar. Rename it to "
            "export the archive.");
}

TEST_F(FileRoutesTest, AnArchiveCutMidStreamIsABrokenTransferForTheClient) {
  const auto id = create_vop(acme()).vop.id;
  ASSERT_EQ(member("PUT", files_path(id) + "/object?key=1.txt", "first").status, 200);
  ASSERT_EQ(member("PUT", files_path(id) + "/object?key=2.txt", "second").status, 200);
  // Makes the next GET of the second object fail once with 500. The path shows the layout: bucket,
  // organisation, vop, key.
  objects().script(json{{"method", "GET"},
                        {"path", "/v1/objects/vops/" + acme().id.str() + "/" + id.str() + "/2.txt"},
                        {"status", 500}, {"times", 1}});

  // Written by hand on a raw connection, so the client sees the chunked stream exactly as the
  // server leaves it.
  brevant_vops::testing::Connection connection(port());
  std::string raw = "GET " + files_path(id) + "/export HTTP/1.1\r\nhost: " + std::string(control_host) + "\r\n";
  for (const auto& [name, value] : member_headers()) raw += name + ": " + value + "\r\n";
  connection.send(raw + "\r\n");
  // The status and the first entry arrived; the body never reaches its last chunk.
  try {
    connection.read();
    ADD_FAILURE() << "the archive ended as if it were whole";
  } catch (const boost::system::system_error& e) {
    // The headers and the first entry have already gone out, so no error status can follow; the
    // server stops without the final chunk, and the read fails as a partial message.
    EXPECT_EQ(e.code(), boost::beast::http::error::partial_message) << e.code().message();
  }
}

TEST_F(FileRoutesTest, AVopsCredentialReachesItsOwnFilesOnly) {
  const auto mine = create_vop(acme()).vop.id;
  const auto theirs = create_vop(acme()).vop.id;
  const auto elsewhere = create_vop(globex()).vop.id;
  ASSERT_EQ(member("PUT", files_path(theirs) + "/object?key=secret.txt", "theirs").status, 200);

  auto stored = as_vop(acme().id, mine, "PUT", files_path(mine) + "/object?key=mine.txt", "mine");
  ASSERT_EQ(stored.status, 200) << stored.body;
  auto read = as_vop(acme().id, mine, "GET", files_path(mine) + "/object?key=mine.txt");
  EXPECT_EQ(read.body, "mine");
  auto listed = as_vop(acme().id, mine, "GET", files_path(mine));
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(parsed(listed)["files"].size(), 1u);
  EXPECT_EQ(parsed(listed)["files"][0]["key"], "mine.txt");

  // From here the call log holds only what the escape attempts cause.
  objects().clear_calls();
  // Decodes to "../<theirs>/secret.txt", a climb out of this vop's prefix into the other vop's.
  const std::string up = "..%2F" + theirs.str() + "%2Fsecret.txt";
  // Decoded parent segments, including ones spelled "%2E%2E", give bad_path; a doubly encoded
  // slash is left as an escape; a path naming another vop fails the credential; a route outside db
  // and store is out of scope.
  const std::vector<std::pair<std::string, std::string>> escapes = {
      {files_path(mine) + "/object?key=" + up, bad_path},
      {files_path(mine) + "/object?key=..%2F..%2F" + acme().id.str() + "%2F" + theirs.str() +
           "%2Fsecret.txt", bad_path},
      {files_path(mine) + "/object?key=a%2F..%2F..%2F" + theirs.str() + "%2Fsecret.txt", bad_path},
      {files_path(mine) + "/object?key=..%252F" + theirs.str() + "%252Fsecret.txt", percent},
      {files_path(mine) + "/object?key=%2E%2E%2F" + theirs.str() + "%2Fsecret.txt", bad_path},
      // An encoded slash is no slash: this is not the store resource at all.
      {"/v1/vops/" + mine.str() + "/store%2Ffiles/object?key=secret.txt", out_of_scope},
      {files_path(theirs) + "/object?key=secret.txt", bad_credential},
      {files_path(theirs), bad_credential},
      {files_path(elsewhere), bad_credential},
      {"/v1/vops/" + mine.str() + "/secrets", out_of_scope},
  };
  // Each target is tried with both GET and DELETE, and both must stop with the same refusal.
  for (const auto& [target, expected] : escapes) {
    EXPECT_EQ(refusal(as_vop(acme().id, mine, "GET", target)), expected) << target;
    EXPECT_EQ(refusal(as_vop(acme().id, mine, "DELETE", target)), expected) << target;
  }
  // Not one of those reached the store.
  EXPECT_TRUE(objects().calls().empty()) << objects().calls().dump();

  // Every object vop code wrote lies under its own prefix; the other vop's is untouched.
  auto own = as_vop(acme().id, mine, "PUT", files_path(mine) + "/object?key=a%2Fb%20c", "x");
  ASSERT_EQ(own.status, 200);
  for (const auto& call : objects().calls())
    if (call["method"] == "PUT")
      EXPECT_TRUE(call["target"].get<std::string>().starts_with(
          "/v1/objects/vops/" + acme().id.str() + "/" + mine.str() + "/"))
          << call["target"];
  // The other vop's object and listing are unchanged.
  EXPECT_EQ(member("GET", files_path(theirs) + "/object?key=secret.txt").body, "theirs");
  EXPECT_EQ(parsed(member("GET", files_path(theirs)))["files"].size(), 1u);
  // A member of another organisation sees nothing of it.
  EXPECT_EQ(refusal(send("GET", files_path(theirs), control_host, member_headers(globex()))),
            missing);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
