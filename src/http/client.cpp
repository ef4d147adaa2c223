#include "http/client.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <variant>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

namespace brevant_vops::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Target {
  bool tls = false;
  std::string host;  // as written in the URL, without brackets
  std::string port;
  std::string host_header;
  std::string path_and_query;

  std::string origin() const { return (tls ? "https://" : "http://") + host + ":" + port; }
};

std::expected<Target, Failure> parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected(Failure{FailureKind::invalid_request, "the URL does not parse"});
  Target t;
  auto scheme = parsed->scheme_id();
  if (scheme == boost::urls::scheme::https) {
    t.tls = true;
  } else if (scheme != boost::urls::scheme::http) {
    return std::unexpected(Failure{FailureKind::invalid_request, "only http and https URLs are supported"});
  }
  if (!parsed->has_authority() || parsed->host().empty())
    return std::unexpected(Failure{FailureKind::invalid_request, "the URL has no host"});
  if (parsed->has_userinfo())
    return std::unexpected(Failure{FailureKind::invalid_request, "the URL carries credentials"});
  t.host = parsed->host_type() == boost::urls::host_type::ipv6
               ? std::string(parsed->encoded_host_address())
               : std::string(parsed->host());
  if (t.host.size() >= 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(parsed->encoded_host_and_port());
  t.path_and_query = std::string(parsed->encoded_path());
  if (t.path_and_query.empty()) t.path_and_query = "/";
  if (parsed->has_query()) t.path_and_query += "?" + std::string(parsed->encoded_query());
  return t;
}

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

using Strand = asio::strand<asio::any_io_executor>;

// Everything a connection does runs on its own strand: a stream with a deadline has a timer
// whose handler and the read it cancels must never run at once on two io threads.
struct Connection {
  explicit Connection(Strand s) : strand(std::move(s)) {}

  Strand strand;
  tcp protocol = tcp::v4();
  std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream;
  beast::flat_buffer buffer;
  Clock::time_point last_used;  // when it was last handed back

  beast::tcp_stream& lowest() {
    return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(*s); }, stream);
  }
};

bool header_name_allowed(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // RFC 9110 token characters.
    if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
      return false;
  }
  return true;
}

class BeastClient final : public Client, public std::enable_shared_from_this<BeastClient> {
 public:
  BeastClient(ClientOptions options, asio::ssl::context tls)
      : options_(std::move(options)), tls_(std::move(tls)) {}

  asio::awaitable<std::expected<Reply, Failure>> send(Request request) override {
    auto target = parse_target(request.url);
    if (!target) co_return std::unexpected(target.error());
    if (!header_value_allowed(request.method) || !header_name_allowed(request.method))
      co_return std::unexpected(Failure{FailureKind::invalid_request, "the method is not a token"});
    for (const auto& [name, value] : request.headers) {
      if (!header_name_allowed(name))
        co_return std::unexpected(Failure{FailureKind::invalid_request, "a header name is not a token"});
      if (!header_value_allowed(value))
        co_return std::unexpected(Failure{FailureKind::invalid_request,
                                          "a header value holds a control character"});
    }
    auto deadline = Clock::now() + options_.timeout;
    auto self = shared_from_this();
    auto executor = co_await asio::this_coro::executor;
    InFlight in_flight(*this, target->origin());

    // A kept-alive connection may have been closed by the peer while idle; such a failure
    // before any reply byte is retried once on a fresh connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool reused = false;
      std::unique_ptr<Connection> conn =
          take_idle(target->origin(), asio::query(executor, asio::execution::context));
      if (conn && !move_to(*conn, executor)) conn.reset();
      if (conn) {
        reused = true;
      } else {
        Strand strand = asio::make_strand(executor);
        auto fresh = co_await asio::co_spawn(strand, connect(*target, deadline, strand),
                                             asio::use_awaitable);
        if (!fresh) co_return std::unexpected(fresh.error());
        conn = std::move(*fresh);
      }
      Strand strand = conn->strand;
      auto done = co_await asio::co_spawn(
          strand, exchange_and_release(std::move(conn), *target, request, deadline, reused),
          asio::use_awaitable);
      if (!done.reply && done.stale && attempt == 0) continue;
      co_return std::move(done.reply);
    }
    co_return std::unexpected(Failure{FailureKind::protocol, "the connection closed"});
  }

 private:
  ClientOptions options_;
  asio::ssl::context tls_;

  // Idle connections kept per origin follow the most calls to that origin in flight at once
  // over the last one to two reuse windows, so a burst of N parallel calls finds N warm
  // connections next time instead of closing and reopening the surplus (TIME_WAIT pile-up, SYN
  // retries), and the set shrinks again a window or two after the load does. The ceiling keeps
  // a few busy origins (platform, supervisor, object store, branding) well under the default
  // limit of 1024 open files, leaving room for inbound connections and the database pool.
  // A connection left unused for the reuse window is closed, not handed out: peers drop idle
  // connections after a while of their own. One in steady use is kept however old it is, so a
  // steady load never reconnects all its connections at once.
  static constexpr std::size_t max_idle_per_origin = 128;

  struct Origin {
    std::vector<std::unique_ptr<Connection>> idle;  // least recently used first; taken from the back
    std::size_t in_flight = 0;
    std::size_t peak = 0;           // most calls in flight at once since `peak_since`
    std::size_t previous_peak = 0;  // the same over the window before
    Clock::time_point peak_since;

    std::size_t idle_bound() const {
      return std::min(max_idle_per_origin, std::max<std::size_t>({peak, previous_peak, 1}));
    }
  };

  std::mutex idle_mutex_;
  std::unordered_map<std::string, Origin> origins_;

  // Counts one call in flight to an origin for as long as it lives.
  class InFlight {
   public:
    InFlight(BeastClient& client, std::string origin)
        : client_(client), origin_(std::move(origin)) {
      std::lock_guard lock(client_.idle_mutex_);
      auto& o = client_.origins_[origin_];
      ++o.in_flight;
      auto now = Clock::now();
      const auto window = client_.options_.reuse_window;
      if (now - o.peak_since > window) {
        // A window that ended long ago says nothing of the recent load.
        o.previous_peak = now - o.peak_since > 2 * window ? 0 : o.peak;
        o.peak = o.in_flight;
        o.peak_since = now;
      } else {
        o.peak = std::max(o.peak, o.in_flight);
      }
    }
    ~InFlight() {
      std::lock_guard lock(client_.idle_mutex_);
      --client_.origins_[origin_].in_flight;
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    BeastClient& client_;
    std::string origin_;
  };

  // The most recently used connection of the caller's own event loop, else the most recently
  // used of all. A connection works on the loop it was opened on; one of another loop costs a
  // wake-up of that loop's thread there and back again.
  std::unique_ptr<Connection> take_idle(const std::string& origin,
                                        const asio::execution_context& here) {
    std::lock_guard lock(idle_mutex_);
    auto it = origins_.find(origin);
    if (it == origins_.end()) return nullptr;
    auto& idle = it->second.idle;
    const auto now = Clock::now();
    // Those used longest ago are at the front, so the first fresh one from the back is the
    // most recently used.
    for (auto at = idle.rbegin(); at != idle.rend() && now - (*at)->last_used < options_.reuse_window;
         ++at) {
      if (&asio::query((*at)->strand, asio::execution::context) != &here) continue;
      auto conn = std::move(*at);
      idle.erase(std::next(at).base());
      return conn;
    }
    while (!idle.empty()) {
      auto conn = std::move(idle.back());
      idle.pop_back();
      if (Clock::now() - conn->last_used < options_.reuse_window) return conn;
    }
    return nullptr;
  }

  // A plain connection of another event loop moves its socket to the caller's loop, and works
  // there from then on: under steady load each loop keeps its own set. A TLS connection stays
  // where it was opened (its stream cannot change loops) and is used from there. False when
  // the move failed; the connection is then gone.
  static bool move_to(Connection& conn, const asio::any_io_executor& executor) {
    auto& here = asio::query(executor, asio::execution::context);
    if (&asio::query(conn.strand, asio::execution::context) == &here) return true;
    auto* plain = std::get_if<std::unique_ptr<PlainStream>>(&conn.stream);
    if (!plain) return true;
    boost::system::error_code ec;
    auto fd = (*plain)->socket().release(ec);
    if (ec) return false;
    Strand strand = asio::make_strand(executor);
    tcp::socket socket(strand);
    socket.assign(conn.protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return false;
    }
    conn.stream = std::make_unique<PlainStream>(std::move(socket));
    conn.strand = std::move(strand);
    return true;
  }

  struct Exchanged {
    std::expected<Reply, Failure> reply;
    bool stale = false;  // a reused connection failed before any reply byte: worth a retry
  };

  // On the connection's strand: one exchange, then the connection is kept for reuse or ends
  // here, so even its timer is last touched on the strand.
  asio::awaitable<Exchanged> exchange_and_release(std::unique_ptr<Connection> conn,
                                                  const Target& target, const Request& request,
                                                  Clock::time_point deadline, bool reused) {
    Exchanged out;
    bool keep = false;
    out.reply = co_await exchange(*conn, target, request, deadline, reused, out.stale, keep);
    conn->lowest().expires_never();
    if (out.reply && keep) give_back(target.origin(), std::move(conn));
    co_return out;
  }

  void give_back(const std::string& origin, std::unique_ptr<Connection> conn) {
    std::vector<std::unique_ptr<Connection>> expired;  // closed after the lock is released
    {
      std::lock_guard lock(idle_mutex_);
      auto& o = origins_[origin];
      auto& idle = o.idle;
      // Those at the front were used longest ago; once idle too long they would never be
      // handed out.
      auto now = Clock::now();
      auto fresh = std::find_if(idle.begin(), idle.end(), [&](const auto& c) {
        return now - c->last_used < options_.reuse_window;
      });
      expired.assign(std::make_move_iterator(idle.begin()), std::make_move_iterator(fresh));
      idle.erase(idle.begin(), fresh);
      if (idle.size() < o.idle_bound()) {
        conn->last_used = now;
        idle.push_back(std::move(conn));
      } else {
        expired.push_back(std::move(conn));
      }
    }
  }

  // Runs on `strand`, which the connection keeps for all its later work.
  asio::awaitable<std::expected<std::unique_ptr<Connection>, Failure>> connect(
      const Target& target, Clock::time_point deadline, Strand strand) {
    auto connect_deadline = deadline;
    if (options_.connect_timeout)
      connect_deadline = std::min(deadline, Clock::now() + *options_.connect_timeout);

    tcp::resolver resolver(strand);
    asio::steady_timer resolve_timer(strand, connect_deadline);
    bool timed_out = false;
    resolve_timer.async_wait([&](boost::system::error_code ec) {
      if (!ec) {
        timed_out = true;
        resolver.cancel();
      }
    });
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(target.host, target.port, use_tuple);
    resolve_timer.cancel();
    if (timed_out) co_return std::unexpected(Failure{FailureKind::timeout, "the deadline passed while resolving"});
    if (resolve_ec) co_return std::unexpected(Failure{FailureKind::connect, "the host name did not resolve"});

    auto conn = std::make_unique<Connection>(strand);
    beast::tcp_stream tcp_stream(strand);
    tcp_stream.expires_at(connect_deadline);
    auto [connect_ec, endpoint] = co_await tcp_stream.async_connect(endpoints, use_tuple);
    if (connect_ec == beast::error::timeout || (connect_ec && Clock::now() >= connect_deadline))
      co_return std::unexpected(Failure{FailureKind::timeout, "the deadline passed while connecting"});
    if (connect_ec) co_return std::unexpected(Failure{FailureKind::connect, "the connection was refused or failed"});
    tcp_stream.socket().set_option(tcp::no_delay(true));
    conn->protocol = endpoint.protocol();

    if (!target.tls) {
      conn->stream = std::make_unique<PlainStream>(std::move(tcp_stream));
      co_return conn;
    }
    auto tls_stream = std::make_unique<TlsStream>(std::move(tcp_stream), tls_);
    boost::system::error_code address_ec;
    asio::ip::make_address(target.host, address_ec);
    if (address_ec) {
      // Server name indication only for names, never for addresses.
      SSL_set_tlsext_host_name(tls_stream->native_handle(), target.host.c_str());
    }
    tls_stream->set_verify_callback(asio::ssl::host_name_verification(target.host));
    beast::get_lowest_layer(*tls_stream).expires_at(connect_deadline);
    auto [hs_ec] = co_await tls_stream->async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (hs_ec == beast::error::timeout || (hs_ec && Clock::now() >= connect_deadline))
      co_return std::unexpected(Failure{FailureKind::timeout, "the deadline passed during the TLS handshake"});
    if (hs_ec) co_return std::unexpected(Failure{FailureKind::tls, "the TLS handshake or certificate check failed"});
    conn->stream = std::move(tls_stream);
    co_return conn;
  }

  template <class Stream>
  asio::awaitable<std::expected<Reply, Failure>> exchange_on(
      Stream& stream, Connection& conn, const Target& target, const Request& request,
      bool reused, bool& stale, bool& keep, Clock::time_point deadline) {
    // Beast reports an expiry as timeout or, racing another thread, as a plain cancellation.
    auto expired = [&](const boost::system::error_code& ec) {
      return ec == beast::error::timeout || (ec && Clock::now() >= deadline);
    };
    // The body is sent from the caller's bytes, never copied.
    const std::string& body = request.shared_body ? *request.shared_body : request.body;
    bhttp::request<bhttp::span_body<const char>> req;
    req.method_string(request.method);
    req.target(target.path_and_query);
    req.version(11);
    req.set(bhttp::field::host, target.host_header);
    if (!options_.user_agent.empty()) req.set(bhttp::field::user_agent, options_.user_agent);
    for (const auto& [name, value] : request.headers) req.insert(name, value);
    req.body() = boost::beast::span<const char>(body.data(), body.size());
    if (!body.empty() || request.method == "POST" || request.method == "PUT" ||
        request.method == "PATCH")
      req.prepare_payload();

    auto [write_ec, written] = co_await bhttp::async_write(stream, req, use_tuple);
    if (expired(write_ec))
      co_return std::unexpected(Failure{FailureKind::timeout, "the deadline passed while sending"});
    if (write_ec) {
      stale = reused;
      co_return std::unexpected(Failure{FailureKind::protocol, "the request could not be sent"});
    }

    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(std::min(options_.max_body_bytes,
                                 request.max_body_bytes.value_or(options_.max_body_bytes)));
    parser.header_limit(64 * 1024);
    if (request.method == "HEAD") parser.skip(true);
    auto [read_ec, read] = co_await bhttp::async_read(stream, conn.buffer, parser, use_tuple);
    if (expired(read_ec))
      co_return std::unexpected(Failure{FailureKind::timeout, "the deadline passed while reading the reply"});
    if (read_ec == bhttp::error::body_limit)
      co_return std::unexpected(Failure{FailureKind::too_large, "the reply body is larger than allowed"});
    if (read_ec) {
      stale = reused && !parser.got_some() &&
              (read_ec == bhttp::error::end_of_stream || read_ec == asio::error::eof ||
               read_ec == asio::error::connection_reset || read_ec == asio::ssl::error::stream_truncated);
      co_return std::unexpected(Failure{FailureKind::protocol, "the reply could not be read: " + read_ec.message()});
    }
    auto& res = parser.get();
    Reply reply;
    reply.status = static_cast<int>(res.result_int());
    for (const auto& field : res) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    reply.body = std::move(res.body());
    keep = res.keep_alive();
    co_return reply;
  }

  asio::awaitable<std::expected<Reply, Failure>> exchange(Connection& conn, const Target& target,
                                                         const Request& request,
                                                         Clock::time_point deadline, bool reused,
                                                         bool& stale, bool& keep) {
    conn.lowest().expires_at(deadline);
    std::expected<Reply, Failure> reply;
    if (auto* plain = std::get_if<std::unique_ptr<PlainStream>>(&conn.stream)) {
      reply = co_await exchange_on(**plain, conn, target, request, reused, stale, keep, deadline);
    } else {
      auto& tls = std::get<std::unique_ptr<TlsStream>>(conn.stream);
      reply = co_await exchange_on(*tls, conn, target, request, reused, stale, keep, deadline);
    }
    co_return reply;
  }
};

}  // namespace

const std::string* Reply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return &v;
  }
  return nullptr;
}

bool header_value_allowed(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::expected<std::shared_ptr<Client>, std::string> Client::create(ClientOptions options) {
  try {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_default_verify_paths();
    if (options.ca_file) tls.load_verify_file(*options.ca_file);
    tls.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    return std::make_shared<BeastClient>(std::move(options), std::move(tls));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("TLS could not be set up: ") + e.what());
  }
}

}  // namespace brevant_vops::http
