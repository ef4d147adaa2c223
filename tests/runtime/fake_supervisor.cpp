/*
 * Serves HTTP/1.1 on a loopback port that the OS picks. An accept loop coroutine spawns one
 * connection coroutine per socket. Each connection parses a request, records it in the shared
 * State and writes back whatever the current script returns. Every coroutine holds a shared_ptr to
 * State, so State outlives the FakeSupervisor object until they finish. The destructor ends
 * accepting by posting a close onto the io_context, which the caller must be running. FakeBoundary
 * and FakeEnvironment answer from mutex-guarded values, and FakeBoundary counts its calls.
 */
#include "runtime/fake_supervisor.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace brevant_vops::runtime::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
// as_tuple makes each co_await yield an (error_code, result) pair instead of throwing, so a failed
// accept, read or write simply ends its coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The cast to unsigned char keeps std::tolower defined for bytes above 127. Header names are
// lower-cased here, so Received::values must be given a lower-case name.
std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace

// Matching is exact and case-sensitive. Values come back in arrival order, and an absent header
// gives an empty vector.
std::vector<std::string> Received::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (n == name) out.push_back(v);
  return out;
}

// The body is the compact dump of the value, sent with a JSON content type.
Answer Answer::json(const nlohmann::json& value, int status) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("content-type", "application/json");
  a.body = value.dump();
  return a;
}

struct FakeSupervisor::State {
  explicit State(asio::io_context& io) : acceptor(io) {}

  tcp::acceptor acceptor;
  mutable std::mutex mu;
  Script script = [](const Received&) { return Answer::json({{"ok", true}}); };
  std::vector<Received> received;

  // The request is recorded and the script copied under the lock, then the copy is called outside
  // it. A slow script therefore does not block other connections, and a script that calls
  // script(), received() or clear() does not deadlock on the non-recursive mutex.
  Answer answer(Received request) {
    Script current;
    {
      std::lock_guard lock(mu);
      received.push_back(request);
      current = script;
    }
    return current(request);
  }
};

namespace {

// Declared ahead because accept_loop spawns it.
asio::awaitable<void> connection(std::shared_ptr<FakeSupervisor::State> state, tcp::socket socket);

asio::awaitable<void> accept_loop(std::shared_ptr<FakeSupervisor::State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(use_tuple);
    // Any accept error ends the loop, including the abort caused when the destructor closes the
    // acceptor.
    if (ec) co_return;
    asio::co_spawn(state->acceptor.get_executor(), connection(state, std::move(socket)),
                   asio::detached);
  }
}

asio::awaitable<void> connection(std::shared_ptr<FakeSupervisor::State> state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // One connection serves several requests while keep-alive holds. The buffer outlives each
  // request so that bytes already read for the next request are kept.
  for (;;) {
    // A parser serves one message, so each request gets a fresh one. The body limit is raised to
    // 64 MiB above Beast's default for requests.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
    if (ec) co_return;
    auto& req = parser.get();
    Received received;
    received.method = std::string(req.method_string());
    received.target = std::string(req.target());
    for (const auto& field : req)
      received.headers.emplace_back(lower(std::string(field.name_string())), std::string(field.value()));
    received.body = std::move(req.body());
    // Keep-alive is read from the request before its body is moved out, and is echoed in the
    // reply.
    const bool keep = req.keep_alive();
    Answer answer = state->answer(std::move(received));
    // A raw answer is written byte for byte with its write error ignored. The socket is then shut
    // down both ways, so the client sees the stream end instead of waiting for more.
    if (answer.raw) {
      co_await asio::async_write(stream, asio::buffer(*answer.raw), use_tuple);
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    bhttp::response<bhttp::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(answer.status));
    for (const auto& [name, value] : answer.headers) res.insert(name, value);
    res.body() = std::move(answer.body);
    // prepare_payload sets Content-Length from the body, so scripts need not.
    res.prepare_payload();
    res.keep_alive(keep);
    auto [write_ec, written] = co_await bhttp::async_write(stream, res, use_tuple);
    if (write_ec || !keep) co_return;
  }
}

}  // namespace

// Binding to port 0 lets the OS choose a free port, which address() later reports.
FakeSupervisor::FakeSupervisor(asio::io_context& io) : state_(std::make_shared<State>(io)) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  asio::co_spawn(io, accept_loop(state_), asio::detached);
}

// The close is posted to the acceptor's executor so it runs on the io thread alongside the accept
// loop. The lambda's copy of the state keeps the acceptor alive until then. Connections that are
// already open are not closed here.
FakeSupervisor::~FakeSupervisor() {
  auto state = state_;
  asio::post(state->acceptor.get_executor(), [state] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
  });
}

std::string FakeSupervisor::address() const {
  return "http://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
}

// Only later requests see the new script; one already past answer()'s lock uses the old script.
void FakeSupervisor::script(Script script) {
  std::lock_guard lock(state_->mu);
  state_->script = std::move(script);
}

// Returns a copy taken under the lock, safe to inspect while the io thread keeps recording.
std::vector<Received> FakeSupervisor::received() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

// Forgets recorded requests only; the script stays.
void FakeSupervisor::clear() {
  std::lock_guard lock(state_->mu);
  state_->received.clear();
}

// A set refusal wins over the held endpoint for both ensure and endpoint.
Result<boundary::SupervisorEndpoint> FakeBoundary::answer() const {
  std::lock_guard lock(mu_);
  if (refusal_) return std::unexpected(*refusal_);
  return endpoint_;
}

// Counted before answering, so refused calls are counted too.
boost::asio::awaitable<Result<boundary::SupervisorEndpoint>> FakeBoundary::ensure(model::Uuid) const {
  ++ensured_;
  co_return answer();
}

boost::asio::awaitable<Result<boundary::SupervisorEndpoint>> FakeBoundary::endpoint(model::Uuid) const {
  ++asked_;
  co_return answer();
}

// The hook is copied under the lock and run outside it, so a hook may call move_to without
// deadlocking on mu_. The counter rises only after the hook returns, so a test that sees revived()
// reach 1 also sees the hook's effects.
boost::asio::awaitable<Result<void>> FakeBoundary::revive(model::Uuid) const {
  std::function<Result<void>()> hook;
  {
    std::lock_guard lock(mu_);
    hook = revive_;
  }
  auto outcome = hook ? hook() : Result<void>{};
  ++revived_;
  co_return outcome;
}

// Returns the stored result, by default an empty Environment.
boost::asio::awaitable<Result<Environment>> FakeEnvironment::read(model::Uuid, model::Uuid) const {
  std::lock_guard lock(mu_);
  co_return value_;
}

}  // namespace brevant_vops::runtime::testing
