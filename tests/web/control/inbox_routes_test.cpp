// The e-mail worker's routes through request entry and the control router on a loopback
// socket: the order of refusals, deliveries and their repeats, the 30 MiB bound, a body the
// connection lost, and the hourly bound under parallel posts.
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "web/control/control_fixture.h"
#include "model/mail.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

// The inbox token that SetUp configures and worker() sends: 64 characters, every one a hex digit.
// The "wrong token" case appends a 65th character, so it differs from this one only by length.
const std::string token = std::string(60, 'c') + "0123";

// Before each test the router is restarted with an inbox token, one vop is created in acme, and
// that vop's canonical inbox address is kept. The worker headers below therefore name a vop that
// exists.
class InboxRoutesTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    triggers::Config settings;
    settings.inbox_token_hex = token;
    // The token reaches the router only through the settings passed to restart. The plain
    // restart() at the end of RefusalsInTheirOrder drops it again, and that test expects
    // INBOX_NOT_CONFIGURED afterwards.
    restart(settings);
    made = create_vop(acme());
    // The address is derived from the vop's name and acme's slug. It is the bare form that the
    // route accepts as canonical; the same address wrapped as "Ada <...>" is refused.
    address = model::inbox_address(made.vop.name, acme().slug);
  }

  // Builds each of the three headers the route wants exactly once: bearer token, recipient and
  // delivery id. A content-type is added unless an empty one is passed. Tests drop, duplicate or
  // replace entries of this set to reach each refusal.
  Headers worker(const model::Uuid& delivery, std::string content_type = "application/json") {
    Headers h = {{"authorization", "Bearer " + token},
                 {"x-vops-inbox-to", address},
                 {"x-vops-delivery-id", delivery.str()}};
    if (!content_type.empty()) h.emplace_back("content-type", content_type);
    return h;
  }

  // A minimal parsed message with no attachments. dump() gives the same text on every call, so two
  // calls give byte-identical bodies for the repeat check. Appending one space gives a different
  // body for the conflict check.
  std::string message() const {
    return nlohmann::json{{"from", "a@example.com"}, {"to", address}, {"subject", "s"},
                          {"attachments", nlohmann::json::array()}}
        .dump();
  }

  // Inserts an enabled inbox trigger for the fixture's vop straight into the database. The tests
  // that expect a run to report "succeeded" call this first.
  void add_inbox_trigger() {
    auto p = pool();
    auto added = run(p.execute(
        "INSERT INTO triggers(id,org_id,vop_id,file_path,kind,enabled,author_kind,author_id,client) "
        "VALUES($1,$2,$3,'main.ts','inbox',true,'member',$4,'tests')",
        model::Uuid::v4(), made.vop.org_id, made.vop.id, acme().member_id));
    ASSERT_TRUE(added);
  }

  // Returns one column expression of the stored inbox message with this id, cast to text. It gives
  // "none" when the query fails or no row exists, and "NULL" for an SQL null. Passing "1"
  // therefore tests only whether a row exists.
  std::string stored(const model::Uuid& delivery, const std::string& column) {
    auto p = pool();
    auto row = run(p.query_opt("SELECT (" + column + ")::text FROM inbox_messages WHERE id=$1", delivery));
    if (!row || !*row) return "none";
    return (*row)->try_get<std::optional<std::string>>(std::size_t{0}).value().value_or("NULL");
  }

  db::Created made;
  std::string address;
};

// Each case sends the body "x". Only the prefix of the refusal is compared, up to the expected
// text's length, so cases that give just a status and code match any message.
TEST_F(InboxRoutesTest, RefusalsInTheirOrder) {
  const auto delivery = model::Uuid::v4();
  const std::string exactly_one =
      "400 INVALID_REQUEST Supply exactly one inbox recipient, delivery ID and authorization header.";
  // Copies the full worker headers and removes every header with this name. with() then adds one
  // replacement value in its place.
  auto without = [&](std::string name) {
    Headers h = worker(delivery);
    std::erase_if(h, [&](const auto& p) { return p.first == name; });
    return h;
  };
  auto with = [&](std::string name, std::string value) {
    Headers h = without(name);
    h.emplace_back(name, value);
    return h;
  };
  // Sends the authorization header twice, which counts as not exactly one.
  Headers twice = worker(delivery);
  twice.emplace_back("authorization", "Bearer " + token);
  const std::string domain(model::mail_domain);
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    Headers headers;
    std::string expected;
  };
  // The cases follow the order in which checks run: header counts, token, session cookie,
  // recipient form, delivery id, vop lookup, then method and path. "unknown vop before the path"
  // uses GET, which would otherwise get 405, so its 404 shows the vop is resolved before the
  // method is judged.
  const std::vector<Case> cases = {
      {"no headers", "POST", "/v1/internal/inbox", {}, exactly_one},
      {"two authorizations", "POST", "/v1/internal/inbox", twice, exactly_one},
      {"wrong token", "POST", "/v1/internal/inbox", with("authorization", "Bearer " + token + "0"),
       "401 SESSION_REQUIRED"},
      {"session cookie", "POST", "/v1/internal/inbox",
       [&] { auto h = worker(delivery); h.emplace_back("cookie", "s=1"); return h; }(),
       "401 SESSION_REQUIRED"},
      {"no recipient", "POST", "/v1/internal/inbox", without("x-vops-inbox-to"), exactly_one},
      {"recipient not canonical", "POST", "/v1/internal/inbox", with("x-vops-inbox-to", "Ada <" + address + ">"),
       "400 INVALID_REQUEST Supply a canonical vop inbox recipient."},
      {"delivery id", "POST", "/v1/internal/inbox", with("x-vops-delivery-id", "42"),
       "400 INVALID_REQUEST Record IDs must be UUIDs."},
      {"unknown vop before the path", "GET", "/v1/internal/inbox",
       with("x-vops-inbox-to", "nobody@" + acme().slug + "." + domain), "404 NOT_FOUND"},
      {"GET", "GET", "/v1/internal/inbox", worker(delivery),
       "405 OPERATION_NOT_SUPPORTED Use POST for parsed mail or PUT for an attachment."},
      {"PUT on the message path", "PUT", "/v1/internal/inbox", worker(delivery),
       "405 OPERATION_NOT_SUPPORTED"},
      {"POST on an attachment", "POST", "/v1/internal/inbox/attachments/" + model::Uuid::v4().str(),
       worker(delivery), "405 OPERATION_NOT_SUPPORTED"},
      {"unknown sub-path", "POST", "/v1/internal/inbox/other", worker(delivery), "405 OPERATION_NOT_SUPPORTED"},
      {"attachment id", "PUT", "/v1/internal/inbox/attachments/x", worker(delivery),
       "400 INVALID_REQUEST Record IDs must be UUIDs."},
      // The object store client is not part of the build yet.
      {"attachment", "PUT", "/v1/internal/inbox/attachments/" + model::Uuid::v4().str() + "/",
       worker(delivery, "text/plain"), "503 FILE_STORE_NOT_CONFIGURED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = send(c.method, c.path, control_host, c.headers, "x");
    const std::string got = refusal(reply);
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
  }
  // Every case used the same delivery id, and none of them left a stored row behind.
  EXPECT_EQ(stored(delivery, "1"), "none");

  // Without a configured token nothing else is looked at.
  restart();
  EXPECT_EQ(outcome(send("GET", "/v1/internal/inbox/anything")), "503 INBOX_NOT_CONFIGURED");
}

// The first delivery runs once. A repeat with the same id and the same body is answered with
// duplicate true and the stored receipts, without a new run. The same id with another body is a
// conflict.
TEST_F(InboxRoutesTest, DeliversOnceAndAnswersRepeatsWithTheSameReceipts) {
  add_inbox_trigger();
  const auto delivery = model::Uuid::v4();
  auto first = send("POST", "/v1/internal/inbox/", control_host, worker(delivery), message());
  ASSERT_EQ(first.status, 202) << first.body;
  // The raw text is checked, not only the parsed fields, so the key order delivery_id, duplicate,
  // runs is pinned as well.
  EXPECT_TRUE(first.body.starts_with(R"({"delivery_id":")" + delivery.str() + R"(","duplicate":false,"runs":[)"))
      << first.body;
  auto body = parsed(first);
  ASSERT_EQ(body["runs"].size(), 1u);
  EXPECT_EQ(body["runs"][0]["status"], "succeeded");
  EXPECT_EQ(runtime->invokes(), 1u);

  auto repeat = send("POST", "/v1/internal/inbox", control_host, worker(delivery), message());
  ASSERT_EQ(repeat.status, 202);
  EXPECT_EQ(parsed(repeat)["duplicate"], true);
  EXPECT_EQ(parsed(repeat)["runs"], body["runs"]);
  // invokes() is still 1, so the repeat's runs were read back and not produced again.
  EXPECT_EQ(runtime->invokes(), 1u);

  // One trailing space is enough for the body to differ from the stored one under the same id.
  auto changed = send("POST", "/v1/internal/inbox", control_host, worker(delivery), message() + " ");
  EXPECT_EQ(outcome(changed), "409 INBOX_DELIVERY_CONFLICT");

  // A body declared as another type is stored and its receipt says why it did not run.
  const auto plain = model::Uuid::v4();
  auto text = send("POST", "/v1/internal/inbox", control_host, worker(plain, "text/plain"), message());
  ASSERT_EQ(text.status, 202);
  EXPECT_EQ(parsed(text)["runs"][0]["reason"]["message"],
            "Send the parsed inbox message as application/json; the supplied payload is retained.");
  // The stored payload is as long as the body that was sent, so the text/plain delivery is kept at
  // full length.
  EXPECT_EQ(stored(plain, "length(payload)"), std::to_string(message().size()));
}

TEST_F(InboxRoutesTest, BodiesAreBoundedAt30MiB) {
  // 30 × 1024 × 1024 bytes.
  constexpr std::size_t bound = 31457280;
  const auto exact = model::Uuid::v4();
  // A body of exactly the bound is accepted and stored whole. Being only spaces, it fails JSON
  // parsing, and the receipt reports INBOX_PARSE_FAILED.
  auto whole = send("POST", "/v1/internal/inbox", control_host, worker(exact), std::string(bound, ' '));
  ASSERT_EQ(whole.status, 202) << whole.body;
  EXPECT_EQ(parsed(whole)["runs"][0]["reason"]["code"], "INBOX_PARSE_FAILED");
  EXPECT_EQ(stored(exact, "length(payload)"), std::to_string(bound));

  const auto over = model::Uuid::v4();
  // One byte over the bound still gets 202 and a receipt. The reason is then TRIGGER_LIMIT, and
  // the row is kept with a null payload.
  auto oversized = send("POST", "/v1/internal/inbox", control_host, worker(over), std::string(bound + 1, ' '));
  ASSERT_EQ(oversized.status, 202) << oversized.body;
  const auto reason = parsed(oversized)["runs"][0]["reason"];
  EXPECT_EQ(reason["code"], "TRIGGER_LIMIT");
  EXPECT_EQ(reason["details"]["limit"], "inbox message size");
  EXPECT_GE(reason["details"]["current"].get<std::int64_t>(), 31457281);
  EXPECT_EQ(stored(over, "payload IS NULL"), "true");

  // An attachment over the bound is refused outright with 429, while the message path answers with
  // a receipt.
  auto attachment = send("PUT", "/v1/internal/inbox/attachments/" + model::Uuid::v4().str(),
                         control_host, worker(model::Uuid::v4()), std::string(bound + 1, 'a'));
  EXPECT_EQ(outcome(attachment), "429 TRIGGER_LIMIT");
}

TEST_F(InboxRoutesTest, ABodyTheConnectionLostIsRefusedAndNotStored) {
  add_inbox_trigger();
  const auto delivery = model::Uuid::v4();
  const std::string body = message();
  // Builds the request by hand so that it can announce more body bytes than it sends.
  std::string raw = "POST /v1/internal/inbox HTTP/1.1\r\nhost: " + std::string(control_host) + "\r\n";
  for (const auto& [name, value] : worker(delivery)) raw += name + ": " + value + "\r\n";
  // The content-length gives the whole body, but only its first 10 bytes follow.
  raw += "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10);

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
  boost::asio::write(socket, boost::asio::buffer(raw));
  // Closing the sending side tells the server no more bytes will come, so it meets end of stream
  // before the announced length instead of waiting for more.
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  std::string answer;
  boost::system::error_code ec;
  // Reads until the server closes the connection. The end-of-file error goes into ec instead of
  // being thrown.
  boost::asio::read(socket, boost::asio::dynamic_buffer(answer), ec);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_NE(answer.find("INBOX_BODY_UNREADABLE"), std::string::npos) << answer;
  // No row exists, which is why the retry below counts as a first delivery.
  EXPECT_EQ(stored(delivery, "1"), "none");

  // The worker's retry with the whole body is a first delivery, not a conflict.
  auto retried = send("POST", "/v1/internal/inbox", control_host, worker(delivery), body);
  ASSERT_EQ(retried.status, 202) << retried.body;
  EXPECT_EQ(parsed(retried)["duplicate"], false);
  EXPECT_EQ(parsed(retried)["runs"][0]["status"], "succeeded");
}

// Ten concurrent posts, each with its own delivery id, against a bound of 4 messages per hour:
// exactly 4 are accepted and 6 refused.
TEST_F(InboxRoutesTest, ParallelPostsStoreExactlyTheHourlyBound) {
  auto limits = valid_limits();
  limits.inbox_messages_per_hour = 4;
  runtime->set_limits(limits);
  std::vector<int> statuses(10);
  {
    std::vector<std::thread> posts;
    for (std::size_t i = 0; i < statuses.size(); ++i)
      posts.emplace_back([&, i] {
        statuses[i] = send("POST", "/v1/internal/inbox", control_host, worker(model::Uuid::v4()),
                           message())
                          .status;
      });
    for (auto& t : posts) t.join();
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 202), 4);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 6);
  auto p = pool();
  // The row count shows the refused posts stored nothing: exactly 4 rows even when the posts run
  // in parallel.
  auto row = run(p.query_opt("SELECT count(*) FROM inbox_messages WHERE vop_id=$1", made.vop.id));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->try_get<std::int64_t>(std::size_t{0}).value(), 4);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
