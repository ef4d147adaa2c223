// The object-store client against the stand-in over loopback: keys with odd bytes travel
// percent-encoded and come back whole, the per-key bounds hold before anything is sent, the
// bucket is ensured where it must be, listings are gathered over pages, sorted by bytes and
// refused when the store answers anything inconsistent, and no vop's prefix reaches another's
// objects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_fixture.h"
#include "support/standin.h"

namespace brevant_vops::store {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
using testing::file_failed;
using testing::FileStoreTest;
using testing::missing;
using testing::outcome;
using testing::too_large;

// Each refusal is compared as the whole outcome string: status, code and message, with no details
// member. This one covers every malformed path shape, and also the over-long 513-byte key.
const std::string bad_path =
    "400 INVALID_REQUEST File paths must be relative, with no empty, dot or parent segments.";
// Any "%" in a key is refused with this message rather than bad_path, whether or not it forms a
// valid escape. For example "100%" and "a%2F..%2Fb" both end here.
const std::string percent = "400 INVALID_REQUEST Blob keys cannot contain percent escapes.";

// The targets of the calls the stand-in saw, in order.
std::vector<std::string> targets(const json& calls) {
  std::vector<std::string> out;
  // Each recorded call is rendered as "METHOD target", such as "PUT
  // /v1/objects/vops/<org>/<vop>/a", so tests can compare whole call sequences or search for one.
  // get<std::string> throws if a call lacks a string method or target.
  for (const auto& call : calls) out.push_back(call["method"].get<std::string>() + " " +
                                               call["target"].get<std::string>());
  return out;
}

class FileBackendTest : public FileStoreTest {
 protected:
  Result<void> put(const FileBackend& files, const std::string& key, std::string body,
                   std::string type = "text/plain") {
    // The argument order of FileBackend::put is org, vop, key, content type, body. The type
    // defaults to text/plain, which the round-trip test expects back on every read.
    return run(files.put(org, vop, key, std::move(type), std::move(body)));
  }
  Result<StoredObject> get(const FileBackend& files, const std::string& key) {
    return run(files.get(org, vop, key));
  }
  Result<std::vector<FileInfo>> list(const FileBackend& files) {
    return run(files.list(org, vop));
  }
  std::vector<std::string> listed_keys(const FileBackend& files) {
    // A failed listing is recorded with EXPECT rather than ASSERT and yields an empty vector, so
    // callers that compare keys still report the mismatch.
    std::vector<std::string> keys;
    auto listed = list(files);
    EXPECT_EQ(outcome(listed), "ok");
    if (listed)
      for (const auto& info : *listed) keys.push_back(info.key);
    return keys;
  }
  // A listing page as the store would send it, for the scripted answers.
  json page(const std::vector<json>& objects, bool truncated,
            const json& token = nullptr) const {
    // The token defaults to JSON null, so a page built without one carries
    // "next_continuation_token": null. The "truncated without a token" case relies on this.
    return json{{"objects", objects}, {"is_truncated", truncated},
                {"next_continuation_token", token}};
  }
  json entry(const std::string& key, json size = 1) const {
    // Listed keys carry the vop's full store prefix, as the store sends them. The size is json so
    // that cases can pass -1, 1.5 or "1" to probe type checks.
    return json{{"key", testing::FileStoreTest::prefix(org, vop) + key}, {"size", size}};
  }
  void script_listing(const json& reply, const std::string& query = "", int times = 1) {
    // A string reply is sent byte for byte, which allows malformed JSON such as "{\"objects\": [";
    // any other reply is serialised with dump().
    json script{{"method", "GET"}, {"path", "/v1/objects/vops"}, {"status", 200},
                {"raw", reply.is_string() ? reply.get<std::string>() : reply.dump()},
                {"times", times}};
    // The query member is added only when one is given, so a script without a query carries no
    // query member at all.
    if (!query.empty()) script["query"] = query;
    store().script(script);
  }
};

TEST_F(FileBackendTest, KeysWithOddBytesArePercentEncodedAndComeBackWhole) {
  const auto files = backend();
  // The keys mix URL-reserved characters, multibyte UTF-8 and nested directories. None contains
  // "%", which would be refused before any request.
  const std::vector<std::string> keys = {
      "notes/a b?.txt", "ünï/çodé 😀", "a+b&c=d;e,f", "x#y'z(1)", "[b]^|{c}`<d>\"e\"",
      "a/b/c/d/e.txt",  "inbox/mail 1.eml"};
  for (const auto& key : keys) {
    ASSERT_EQ(outcome(put(files, key, "body of " + key)), "ok") << key;
    auto read = get(files, key);
    ASSERT_EQ(outcome(read), "ok") << key;
    EXPECT_EQ(read->bytes, "body of " + key) << key;
    EXPECT_EQ(read->content_type, "text/plain") << key;
  }
  auto listed = list(files);
  ASSERT_EQ(outcome(listed), "ok");
  std::vector<std::string> sorted = keys;
  // std::string compares through char_traits<char>, which orders bytes as unsigned. This matches
  // the listing's byte order: "a+b&c=d;e,f" precedes "a/b/c/d/e.txt" because '+' (0x2B) is below
  // '/' (0x2F), and "ünï/çodé 😀" sorts last because its first byte is 0xC3.
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> got;
  for (const auto& info : *listed) {
    got.push_back(info.key);
    // Each body is "body of " plus the key, so the listed size must be 8 plus the key's length in
    // bytes.
    EXPECT_EQ(info.size, ("body of " + info.key).size()) << info.key;
    EXPECT_TRUE(info.etag && info.last_modified) << info.key;
  }
  EXPECT_EQ(got, sorted);

  // Space and "?" travel as %20 and %3F, the vop's prefix as separate segments.
  const std::string expected = "PUT /v1/objects/vops/" + org.str() + "/" + vop.str() +
                               "/notes/a%20b%3F.txt";
  auto seen = targets(store().calls());
  // The call is searched for rather than checked by position, because bucket ensures and reads are
  // interleaved with the puts.
  EXPECT_NE(std::find(seen.begin(), seen.end(), expected), seen.end());

  for (const auto& key : keys) EXPECT_EQ(outcome(run(files.remove(org, vop, key))), "ok") << key;
  EXPECT_EQ(outcome(get(files, keys[0])), missing);
  // A second remove of an absent key is a 404, while remove_if_present treats the same absence as
  // success.
  EXPECT_EQ(outcome(run(files.remove(org, vop, keys[0]))), missing);
  EXPECT_EQ(outcome(run(files.remove_if_present(org, vop, keys[0]))), "ok");
  EXPECT_TRUE(listed_keys(files).empty());
}

TEST_F(FileBackendTest, BadKeysAreRefusedBeforeAnyRequest) {
  const auto files = backend();
  // The 513-byte key is one past the 512-byte key limit and gets the same path message as the
  // shape errors.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", bad_path},         {"/abs", bad_path},       {"trailing/", bad_path},
      {"a//b", bad_path},     {"../other", bad_path},   {"a/../../b", bad_path},
      {"./a", bad_path},      {"a\\b", bad_path},       {"tab\there", bad_path},
      {"100%", percent},      {"a%2F..%2Fb", percent},  {std::string(513, 'k'), bad_path},
  };
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(outcome(put(files, key, "x")), expected) << key;
    EXPECT_EQ(outcome(get(files, key)), expected) << key;
    EXPECT_EQ(outcome(run(files.remove(org, vop, key))), expected) << key;
    EXPECT_EQ(outcome(validate_key(key)), expected) << key;
  }
  EXPECT_TRUE(store().calls().empty());
}

TEST_F(FileBackendTest, EachKeyHasItsBoundOnWritesAndReads) {
  const auto files = backend();
  // small is 2 MiB (2 × 1048576) and inbox is 30 MiB (30 × 1048576).
  constexpr std::uint64_t small = 2097152, inbox = 31457280;
  struct Case {
    std::string key;
    std::uint64_t bound;
  };
  // Only keys under the directory "inbox/" get the larger bound. The bare "inbox", the differently
  // cased "Inbox/x" and the longer "inboxes/x" all keep the small one.
  const std::vector<Case> cases = {
      {"plain.bin", small}, {"inbox", small}, {"Inbox/x", small}, {"inboxes/x", small},
      {"inbox/mail.eml", inbox}};
  for (const auto& c : cases) {
    EXPECT_EQ(object_bound(c.key), c.bound) << c.key;
    // One byte over: refused before the bucket is even ensured.
    EXPECT_EQ(outcome(put(files, c.key, std::string(c.bound + 1, 'x'))), too_large(c.bound))
        << c.key;
  }
  EXPECT_TRUE(store().calls().empty());

  // Exactly the bound is written and read back.
  ASSERT_EQ(outcome(put(files, "plain.bin", std::string(small, 'p'))), "ok");
  ASSERT_EQ(outcome(put(files, "inbox/mail.eml", std::string(inbox, 'm'))), "ok");
  auto plain = get(files, "plain.bin");
  ASSERT_EQ(outcome(plain), "ok");
  EXPECT_EQ(plain->bytes.size(), small);
  auto mail = get(files, "inbox/mail.eml");
  ASSERT_EQ(outcome(mail), "ok");
  EXPECT_EQ(mail->bytes.size(), inbox);

  // An object that grew past its key's bound in the store is not read.
  const std::string name = "/v1/objects/vops/" + org.str() + "/" + vop.str() + "/";
  // A raw PUT goes around the backend's write check. The bound is then applied to the response on
  // read: small+1 bytes fails for big.bin but is within the inbox bound for inbox/big.eml.
  ASSERT_EQ(store().raw("PUT", name + "big.bin", std::string(small + 1, 'b')).status, 200);
  EXPECT_EQ(outcome(get(files, "big.bin")), too_large(small));
  ASSERT_EQ(store().raw("PUT", name + "inbox/big.eml", std::string(small + 1, 'b')).status, 200);
  EXPECT_EQ(outcome(get(files, "inbox/big.eml")), "ok");
}

TEST_F(FileBackendTest, ContentTypesAreCheckedOnWriteAndReadLeniently) {
  const auto files = backend();
  // On write, a control byte (0x01) or DEL (0x7F) is refused. A tab and a lone high byte (0xE9)
  // are accepted, as the next put shows.
  EXPECT_EQ(outcome(put(files, "a", "x", "text/plain\x01")),
            "400 INVALID_REQUEST Invalid content type.");
  EXPECT_EQ(outcome(put(files, "a", "x", "text/plain\x7f")),
            "400 INVALID_REQUEST Invalid content type.");
  ASSERT_EQ(outcome(put(files, "a", "x", "text/plain;\tcharset=\xe9")), "ok");

  const std::string path = "/v1/objects/vops/" + org.str() + "/" + vop.str() + "/a";
  const std::vector<std::pair<json, std::string>> replies = {
      {json{{"content-type", nullptr}}, "application/octet-stream"},
      {json{{"content-type", "text/\xc3\xa9t\xc3\xa9"}}, "application/octet-stream"},
      {json{{"content-type", "text/csv; header=present"}}, "text/csv; header=present"},
  };
  for (const auto& [headers, expected] : replies) {
    // The script answers the next GET once with body "x" and the given headers, in place of the
    // object stored above.
    store().script(json{{"method", "GET"}, {"path", path}, {"status", 200}, {"raw", "x"},
                        {"headers", headers}, {"times", 1}});
    auto read = get(files, "a");
    ASSERT_EQ(outcome(read), "ok");
    EXPECT_EQ(read->content_type, expected) << headers.dump();
  }
}

TEST_F(FileBackendTest, TheBucketIsEnsuredBeforeWritesAndListingsOnly) {
  const auto files = backend(store().base(), "fresh-bucket");
  ASSERT_EQ(outcome(put(files, "a", "x")), "ok");
  ASSERT_EQ(outcome(get(files, "a")), "ok");
  ASSERT_EQ(outcome(run(files.remove(org, vop, "a"))), "ok");
  ASSERT_EQ(outcome(list(files)), "ok");
  const std::string object = "/v1/objects/fresh-bucket/" + org.str() + "/" + vop.str() + "/a";
  // POST /v1/buckets comes before the put and before the listing, but not before the get or the
  // remove. The listing asks for the vop's prefix encoded as one query value ("/" as %2F) with
  // max_keys=1000.
  EXPECT_EQ(targets(store().calls()),
            (std::vector<std::string>{
                "POST /v1/buckets", "PUT " + object, "GET " + object, "DELETE " + object,
                "POST /v1/buckets",
                "GET /v1/objects/fresh-bucket?prefix=" + org.str() + "%2F" + vop.str() +
                    "%2F&max_keys=1000"}));

  // An existing bucket (409) is fine; a refusal fails the write and the listing.
  store().script(json{{"path", "/v1/buckets"}, {"status", 409}, {"times", 1}});
  EXPECT_EQ(outcome(put(files, "a", "x")), "ok");
  store().script(json{{"path", "/v1/buckets"}, {"status", 500}, {"times", 2}});
  EXPECT_EQ(outcome(put(files, "a", "x")), file_failed);
  EXPECT_EQ(outcome(list(files)), file_failed);
}

TEST_F(FileBackendTest, StoreRefusalsAndUnreachableStoresAreFileStoreFailures) {
  const auto files = backend();
  const std::string path = "/v1/objects/vops/" + org.str() + "/" + vop.str() + "/a";
  for (int status : {500, 403, 301, 401}) {
    // Three answers cover the put, the get and the remove on the object path. Every status here,
    // including the 301 redirect, ends as the same withheld 502.
    store().script(json{{"path", path}, {"status", status}, {"times", 3}});
    EXPECT_EQ(outcome(put(files, "a", "x")), file_failed) << status;
    EXPECT_EQ(outcome(get(files, "a")), file_failed) << status;
    EXPECT_EQ(outcome(run(files.remove(org, vop, "a"))), file_failed) << status;
  }
  // A wrong token is refused by the store, and so by us.
  auto wrong = FileBackend::create(store().base(), "not-the-token", "vops");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(outcome(run(wrong->list(org, vop))), file_failed);

  // A connection to a port with nothing listening fails the same way a store refusal does, so
  // callers cannot tell the two apart.
  auto closed = backend("http://127.0.0.1:" + std::to_string(auth::testing::closed_port()));
  EXPECT_EQ(outcome(put(closed, "a", "x")), file_failed);
  EXPECT_EQ(outcome(get(closed, "a")), file_failed);
  EXPECT_EQ(outcome(list(closed)), file_failed);
}

TEST(FileBackendAddress, BasePathsAndSegmentsAreJoinedAsTheStoreExpects) {
  struct Case {
    std::string base;
    std::vector<std::string> segments;
    std::string expected;
  };
  // A trailing slash on the base is dropped, so no "//" appears. Each segment is percent-encoded
  // whole, including "/" as %2F, so a segment never splits. object(), by contrast, keeps the
  // slashes inside a key as separate path segments.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9", {"v1", "buckets"}, "http://127.0.0.1:9/v1/buckets"},
      {"http://127.0.0.1:9/", {"v1", "buckets"}, "http://127.0.0.1:9/v1/buckets"},
      {"https://store.test/pre/fix", {"v1", "buckets"}, "https://store.test/pre/fix/v1/buckets"},
      {"https://store.test/pre/fix/", {"v1", "buckets"}, "https://store.test/pre/fix/v1/buckets"},
      {"http://127.0.0.1:9", {"a b?c#d", "é", "x/y"}, "http://127.0.0.1:9/a%20b%3Fc%23d/%C3%A9/x%2Fy"},
  };
  for (const auto& c : cases) {
    auto files = FileBackend::create(c.base, "t", "vops");
    ASSERT_TRUE(files) << c.base;
    auto url = files->address(c.segments);
    ASSERT_TRUE(url) << c.base;
    EXPECT_EQ(*url, c.expected) << c.base;
  }
  auto files = FileBackend::create("https://store.test/p/", "t", "vops");
  // Fixed ids make the expected object URL fully determined.
  const auto org = *model::Uuid::parse("00000000-0000-4000-8000-000000000001");
  const auto vop = *model::Uuid::parse("00000000-0000-4000-8000-000000000002");
  EXPECT_EQ(*files->object(org, vop, "dir/a b?.txt"),
            "https://store.test/p/v1/objects/vops/" + org.str() + "/" + vop.str() +
                "/dir/a%20b%3F.txt");
}

TEST_F(FileBackendTest, ListingsAreGatheredOverPagesInKeyByteOrder) {
  const auto files = backend();
  // This listing runs with the fixture's page size of 1000.
  EXPECT_TRUE(listed_keys(files).empty());  // an empty area: one page, not truncated

  // With two keys per page, five keys take three requests: 2 + 2 + 1.
  store().page_size(2);
  for (const std::string key : {"a0", "c", "a/b", "B", "a"}) ASSERT_EQ(outcome(put(files, key, "x")), "ok");
  // Another vop of the same organisation, whose id extends nothing of ours.
  const model::Uuid other = model::Uuid::v4();
  ASSERT_EQ(outcome(run(files.put(org, other, "secret", "text/plain", "theirs"))), "ok");

  // The calls are cleared so that only the listing's page requests are counted.
  store().clear_calls();
  // The expected order is by byte value: "B" (0x42) precedes all lowercase keys; "a" precedes
  // "a/b" as its prefix; "a/b" precedes "a0" because '/' (0x2F) is below '0' (0x30).
  EXPECT_EQ(listed_keys(files), (std::vector<std::string>{"B", "a", "a/b", "a0", "c"}));
  int pages = 0;
  for (const auto& target : targets(store().calls()))
    if (target.starts_with("GET /v1/objects/vops?")) ++pages;
  EXPECT_EQ(pages, 3);
}

TEST_F(FileBackendTest, InconsistentListingsAreRefused) {
  const auto files = backend();
  const std::string own = prefix(org, vop);
  // 4000 keys of about 494 bytes (a key holds at most 512): some 2.2 MB of entries.
  const std::string big_key(490, 'k');
  std::vector<json> many;
  // Each key is 490 bytes plus a 1- to 4-digit index. Each half of 2000 entries stays under 2 MiB
  // as a page, while all 4000 together exceed it.
  for (int i = 0; i < 4000; ++i) many.push_back(entry(big_key + std::to_string(i)));

  struct Case {
    std::string label;
    json reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"objects\": [", file_failed},
      {"not an object", "[]", file_failed},
      {"objects missing", json{{"is_truncated", false}}, file_failed},
      {"is_truncated missing", json{{"objects", json::array()}}, file_failed},
      {"size negative", page({entry("a", -1)}, false), file_failed},
      {"size fractional", page({entry("a", 1.5)}, false), file_failed},
      {"size text", page({entry("a", "1")}, false), file_failed},
      {"key missing", page({json{{"size", 1}}}, false), file_failed},
      {"etag a number", page({json{{"key", own + "a"}, {"size", 1}, {"etag", 5}}}, false),
       file_failed},
      {"key outside the prefix", page({json{{"key", "a"}, {"size", 1}}}, false), file_failed},
      {"another vop's key", page({json{{"key", org.str() + "/" + model::Uuid::v4().str() + "/a"},
                                       {"size", 1}}}, false), file_failed},
      {"the bare prefix", page({json{{"key", own}, {"size", 1}}}, false), file_failed},
      {"a parent segment", page({entry("a/../../x")}, false), file_failed},
      {"a repeated key", page({entry("a"), entry("a")}, false), file_failed},
      {"truncated without objects", page({}, true, "t"), file_failed},
      {"truncated without a token", page({entry("a")}, true), file_failed},
      {"truncated with an empty token", page({entry("a")}, true, ""), file_failed},
      {"a page over 2 MiB", json{{"objects", json::array()}, {"is_truncated", false},
                                  {"pad", std::string(2097152, ' ')}}, too_large(2097152)},
      {"unknown members and nulls are fine",
       json{{"objects", {json{{"key", own + "a"}, {"size", 0}, {"etag", nullptr},
                              {"last_modified", nullptr}, {"extra", {1, 2}}}}},
            {"is_truncated", false}, {"also", "ignored"}},
       "ok"},
  };
  for (const auto& c : cases) {
    // The scripts are cleared before each case, so every listing sees only that case's reply.
    store().clear_scripts();
    script_listing(c.reply);
    EXPECT_EQ(outcome(list(files)), c.expected) << c.label;
  }

  // A token the store already handed out, and entries over the bound across pages that each
  // fit it (a page always carries more than its entries: the prefix of every key).
  store().clear_scripts();
  // The first page hands out t1, and the continuation request for t1 answers with t1 again. The
  // repeated token is refused instead of being followed forever.
  script_listing(page({entry("b")}, true, "t1"), "continuation_token=t1");
  script_listing(page({entry("a")}, true, "t1"));
  EXPECT_EQ(outcome(list(files)), file_failed);

  store().clear_scripts();
  // Neither page alone reaches 2 MiB, but the gathered listing does. The bound therefore applies
  // to the whole listing, not only to each response.
  std::vector<json> half(many.begin(), many.begin() + 2000), rest(many.begin() + 2000, many.end());
  script_listing(page(rest, false), "continuation_token=next");
  script_listing(page(half, true, "next"));
  EXPECT_EQ(outcome(list(files)), too_large(2097152));

  // A status the store should not send.
  store().clear_scripts();
  store().script(json{{"method", "GET"}, {"path", "/v1/objects/vops"}, {"status", 500}});
  EXPECT_EQ(outcome(list(files)), file_failed);
}

TEST_F(FileBackendTest, ObjectsSurviveARestartOfTheStore) {
  ASSERT_EQ(outcome(put(backend(), "kept/across.txt", "still here")), "ok");
  store().restart();
  auto read = get(backend(), "kept/across.txt");
  ASSERT_EQ(outcome(read), "ok");
  EXPECT_EQ(read->bytes, "still here");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::store
