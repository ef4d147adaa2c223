// The HTTP server itself: bodies read lazily within each route's own limit, 100-continue,
// streamed answers, headers that cannot travel, and the drain.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "web/live_server.h"
#include "web/message.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

using boost::asio::awaitable;
using testing::Connection;
using testing::exchange;
using testing::LiveServer;

// Builds a whole POST whose content-length matches body; for "abc" that is content-length: 3. Each
// of extra_headers must end in \r\n, since they go straight before the blank line.
std::string post(std::string_view body, std::string_view extra_headers = "") {
  return "POST / HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

// Echoes the body when it fits in ten bytes; says why otherwise.
awaitable<Response> echo_ten(Request request) {
  // At most ten bytes are accepted: ten pass, and eleven give BodyError::too_large, which becomes
  // 413.
  auto bytes = co_await request.read_body(10);
  Response response;
  if (bytes) {
    response.body = *bytes;
  } else {
    response.status = bytes.error() == BodyError::too_large ? 413 : 400;
  }
  co_return response;
}

TEST(ServerBodyTest, EachRouteChoosesItsLimit) {
  LiveServer server(echo_ten);
  auto fits = exchange(server.port(), post("0123456789"));
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, "0123456789");
  auto over = exchange(server.port(), post("0123456789a"));
  EXPECT_EQ(over.status, 413);

  // Beyond any default limit of the HTTP library: the route's limit is the only one.
  LiveServer roomy([](Request request) -> awaitable<Response> {
    // 8 << 20 is 8 MiB, so the 5 MiB body (5 << 20 = 5242880 bytes) fits and the reply is that
    // length.
    auto bytes = co_await request.read_body(8 << 20);
    Response response;
    response.body = bytes ? std::to_string(bytes->size()) : "refused";
    co_return response;
  });
  EXPECT_EQ(exchange(roomy.port(), post(std::string(5 << 20, 'x'))).body, std::to_string(5 << 20));
}

TEST(ServerBodyTest, UnreadBodyEndsTheConnectionAfterTheAnswer) {
  // This handler answers 204 without ever reading the body.
  LiveServer server([](Request) -> awaitable<Response> { co_return Response{204, {}, ""}; });
  Connection connection(server.port());
  // Four mebibytes that nobody reads: more than the socket buffers hold, so the answer must
  // survive the server discarding the rest.
  connection.send(post(std::string(4 << 20, 'x')));
  auto reply = connection.read();
  EXPECT_EQ(reply.status, 204);
  // Because the body was left unread, the answer carries connection: close and the socket is then
  // closed, rather than the leftover bytes being read as a next request.
  EXPECT_EQ(*reply.header("connection"), "close");
  EXPECT_TRUE(connection.closed());

  // Without a body the connection stays open for the next request.
  Connection kept(server.port());
  // post("") declares content-length: 0, so nothing is left unread and the connection survives for
  // a second request.
  kept.send(post(""));
  EXPECT_EQ(kept.read().status, 204);
  kept.send(post(""));
  EXPECT_EQ(kept.read().status, 204);
}

// echo_ten asks for the body, so the interim 100 Continue arrives before the client sends its five
// bytes.
TEST(ServerBodyTest, ContinueIsSentOnlyWhenTheRouteReads) {
  LiveServer server(echo_ten);
  Connection connection(server.port());
  connection.send("POST / HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\nexpect: 100-continue\r\n\r\n");
  EXPECT_EQ(connection.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  connection.send("hello");
  auto reply = connection.read();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "hello");
}

// A BodyStream that hands out the given pieces in order, one per next() call.
class Pieces final : public BodyStream {
 public:
  explicit Pieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  awaitable<std::expected<std::string, std::string>> next() override {
    // After the last piece, every further call returns an empty string, which ends the stream.
    if (at_ == pieces_.size()) co_return std::string();
    co_return pieces_[at_++];
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t at_ = 0;
};

TEST(ServerResponseTest, StreamedBodiesAreChunked) {
  LiveServer server([](Request) -> awaitable<Response> {
    Response response;
    response.set_header("content-type", "application/x-tar");
    // Setting stream instead of body makes the answer use chunked transfer coding; the client
    // joins the chunks back into one body.
    response.stream = std::make_shared<Pieces>(std::vector<std::string>{"one ", "two ", "three"});
    co_return response;
  });
  Connection connection(server.port());
  connection.send("GET / HTTP/1.1\r\nhost: x\r\n\r\n");
  auto reply = connection.read();
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.chunked);
  EXPECT_EQ(reply.body, "one two three");
  // A second request on the same connection is answered in full, so a chunked answer keeps the
  // connection open. The handler builds a new Pieces each time, starting at the first piece.
  connection.send("GET / HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_EQ(connection.read().body, "one two three");
}

TEST(ServerResponseTest, HeadersThatCannotTravelAreDropped) {
  LiveServer server([](Request) -> awaitable<Response> {
    Response response;
    // A value with CR LF would start a new header line, so the whole header is dropped and no
    // set-cookie appears.
    response.set_header("x-split", "a\r\nset-cookie: stolen=1");
    response.set_header("bad name", "v");
    // The handler's content-length is replaced by the real body length, 3.
    response.set_header("content-length", "999");
    // A tab inside a value is allowed and passes through unchanged.
    response.set_header("x-fine", "kept\tas is");
    response.body = "abc";
    co_return response;
  });
  auto reply = exchange(server.port(), "GET / HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_EQ(reply.header("x-split"), nullptr);
  EXPECT_EQ(reply.header("set-cookie"), nullptr);
  EXPECT_EQ(reply.header("bad name"), nullptr);
  EXPECT_EQ(*reply.header("content-length"), "3");
  EXPECT_EQ(*reply.header("x-fine"), "kept\tas is");
  EXPECT_EQ(reply.body, "abc");
}

TEST(ServerResponseTest, MalformedRequestsGetTheSharedHeaders) {
  LiveServer server(echo_ten);
  // The space in "ho st" makes the header name invalid, yet even this refusal carries the shared
  // cache-control and nosniff headers.
  auto reply = exchange(server.port(), "GET / HTTP/1.1\r\nho st: x\r\n\r\n");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(*reply.header("cache-control"), "private, no-store");
  EXPECT_EQ(*reply.header("x-content-type-options"), "nosniff");
  // A 70000-byte header value is over the header limit and gets 431.
  auto huge = exchange(server.port(), "GET / HTTP/1.1\r\nhost: x\r\nx-big: " + std::string(70000, 'a') + "\r\n\r\n");
  EXPECT_EQ(huge.status, 431);
}

TEST(ServerDrainTest, FinishesTheExchangeInFlightAndClosesIdleConnections) {
  std::promise<void> entered;
  auto entered_future = entered.get_future();
  LiveServer server([&entered](Request request) -> awaitable<Response> {
    // Signals the test once the slow request's handler has started, before it waits for the rest
    // of the body.
    if (request.head.target == "/slow") entered.set_value();
    auto bytes = co_await request.read_body(100);
    Response response;
    response.body = bytes ? *bytes : "unreadable";
    co_return response;
  });

  Connection idle(server.port());
  idle.send("GET / HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_EQ(idle.read().status, 200);

  Connection busy(server.port());
  // Declares four bytes but sends two, so the handler is still waiting in read_body when the drain
  // starts.
  busy.send("POST /slow HTTP/1.1\r\nhost: x\r\ncontent-length: 4\r\n\r\nab");
  // Waiting here guarantees the exchange is in flight before shutdown() is called.
  entered_future.wait();

  server.shutdown();
  // The listener goes first; polling only waits for the close to be carried out.
  for (int i = 0; i < 200 && !testing::refuses_connections(server.port()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(testing::refuses_connections(server.port()));
  EXPECT_TRUE(idle.closed());

  // The rest of the body is still read after the drain has begun; the answer then carries
  // connection: close.
  busy.send("cd");
  auto reply = busy.read();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "abcd");
  EXPECT_EQ(*reply.header("connection"), "close");
  EXPECT_TRUE(busy.closed());
  // Returns only once serve() has ended, after the busy connection was answered and closed.
  server.wait_stopped();
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
