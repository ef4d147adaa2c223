#include "db/session.h"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libpq-fe.h>

#include "db/one_strand.h"
#include "db/result_data.h"
#include "error/result.h"
#include "log/log.h"
#include "log/targets.h"

namespace brevant_vops::db::detail {

namespace asio = boost::asio;
using asio::posix::descriptor_base;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view connect_timed_out = "timed out while connecting to the database";
constexpr auto cancel_connect_limit = std::chrono::seconds(10);

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return std::string(text);
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out;
}

// During the connect the session runs with verbose errors, so a refusal from the server
// carries its SQLSTATE ("FATAL:  57P03: the database system is starting up"); the retry rules
// need the code and must not depend on the server's message language. The code and the
// LOCATION line are taken out again before the text is shown.
Error connect_failure(std::string_view text) {
  std::string sqlstate;
  std::string out;
  for (auto& line : split(trimmed(text), '\n')) {
    if (line.starts_with("LOCATION:  ")) continue;
    for (auto at = line.find(":  "); at != std::string::npos; at = line.find(":  ", at + 1)) {
      auto code = std::string_view(line).substr(at + 3, 7);
      bool is_code = code.size() == 7 && code.substr(5) == ": " &&
                     std::all_of(code.begin(), code.begin() + 5, [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
                     });
      if (is_code) {
        if (sqlstate.empty()) sqlstate = std::string(code.substr(0, 5));
        line.erase(at + 3, 7);
        break;
      }
    }
    out += (out.empty() ? "" : "\n") + line;
  }
  return sqlstate.empty() ? Error::client(out) : Error::server(sqlstate, out);
}

Error result_failure(const PGresult* res) {
  auto field = [res](int code) -> std::string {
    const char* v = PQresultErrorField(res, code);
    return v ? v : "";
  };
  auto message = field(PG_DIAG_MESSAGE_PRIMARY);
  if (message.empty()) message = trimmed(PQresultErrorMessage(res));
  return Error::server(field(PG_DIAG_SQLSTATE), std::move(message),
                       field(PG_DIAG_CONSTRAINT_NAME));
}

void ignore_notice(void*, const char*) {}

// libpq splits `options` at white space; a backslash keeps the next character.
std::string option_word(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\\' || c == '\t') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// ---- Waiting on the socket ----

enum class Ready { yes, timeout, cancelled, failed };

Ready failed_wait(boost::system::error_code ec) {
  return ec == asio::error::operation_aborted ? Ready::cancelled : Ready::failed;
}

// Asio's epoll reactor re-arms the descriptor (EPOLL_CTL_MOD) when a wait is queued, so a
// readiness edge that came before the wait is reported again rather than lost.
asio::awaitable<Ready> ready(asio::posix::stream_descriptor& socket,
                             descriptor_base::wait_type what) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return Ready::cancelled;
  auto [ec] = co_await socket.async_wait(what, asio::as_tuple(asio::use_awaitable));
  co_return ec ? failed_wait(ec) : Ready::yes;
}

asio::awaitable<Ready> ready(asio::posix::stream_descriptor& socket,
                             descriptor_base::wait_type what, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto race = [&] {
    return ready(socket, what) || timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  auto r = co_await one_strand(std::move(race));
  if (r.index() == 0) co_return std::get<0>(r);
  auto [ec] = std::get<1>(r);
  co_return ec ? Ready::cancelled : Ready::timeout;
}

// Wraps a socket libpq owns for one wait: libpq may replace the socket at every connect step,
// and the descriptor must be released (never closed) before libpq closes it.
struct Borrowed {
  asio::posix::stream_descriptor socket;
  explicit Borrowed(const asio::any_io_executor& ex) : socket(ex) {}
  ~Borrowed() {
    if (socket.is_open()) socket.release();
  }
};

// ---- Host names ----

std::optional<std::string> keyword(const std::vector<std::pair<std::string, std::string>>& kw,
                                   std::string_view name, const char* env) {
  for (auto& [k, v] : kw)
    if (k == name) return v;
  if (const char* e = std::getenv(env); e && *e) return std::string(e);
  return std::nullopt;
}

void set_keyword(std::vector<std::pair<std::string, std::string>>& kw, std::string_view name,
                 std::string value) {
  for (auto& [k, v] : kw) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  kw.emplace_back(std::string(name), std::move(value));
}

// libpq looks host names up with a blocking getaddrinfo inside PQconnectStart. Resolve them
// here on Asio's resolver and hand libpq the addresses (`hostaddr`), keeping `host` for TLS
// verification and the password file; every address of a name stays a candidate, in order.
asio::awaitable<DbResult<std::vector<std::pair<std::string, std::string>>>> resolve_hosts(
    std::vector<std::pair<std::string, std::string>> kw, asio::any_io_executor ex,
    Clock::time_point deadline) {
  auto host = keyword(kw, "host", "PGHOST");
  auto hostaddr = keyword(kw, "hostaddr", "PGHOSTADDR");
  if ((hostaddr && !hostaddr->empty()) || !host || host->empty()) co_return kw;
  auto hosts = split(*host, ',');
  auto port = keyword(kw, "port", "PGPORT");
  auto ports = port ? split(*port, ',') : std::vector<std::string>{};
  // A port list that does not match the host list is libpq's to refuse.
  if (ports.size() > 1 && ports.size() != hosts.size()) co_return kw;

  std::vector<std::string> out_hosts, out_addrs, out_ports;
  std::string failures;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const auto& h = hosts[i];
    auto add = [&](const std::string& addr) {
      out_hosts.push_back(h);
      out_addrs.push_back(addr);
      if (ports.size() > 1) out_ports.push_back(ports[i]);
    };
    boost::system::error_code ec;
    if (h.empty() || h.front() == '/' || h.front() == '@') {
      add("");
      continue;
    }
    if (asio::ip::make_address(h, ec); !ec) {
      add(h);
      continue;
    }
    asio::ip::tcp::resolver resolver(ex);
    asio::steady_timer timer(ex, deadline);
    auto race = [&] {
      return resolver.async_resolve(h, "", asio::as_tuple(asio::use_awaitable)) ||
             timer.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    auto r = co_await one_strand(std::move(race));
    if (r.index() == 1) {
      auto [timer_ec] = std::get<1>(r);
      co_return std::unexpected(Error::client(
          timer_ec ? std::string(statement_cancelled) : std::string(connect_timed_out)));
    }
    auto [resolve_ec, results] = std::get<0>(r);
    if (resolve_ec) {
      failures += "could not translate host name \"" + h + "\" to address: " +
                  resolve_ec.message() + "\n";
      continue;
    }
    std::vector<std::string> seen;
    for (const auto& entry : results) {
      auto addr = entry.endpoint().address().to_string();
      if (std::find(seen.begin(), seen.end(), addr) != seen.end()) continue;
      seen.push_back(addr);
      add(addr);
    }
  }
  if (out_hosts.empty()) co_return std::unexpected(Error::client(trimmed(failures)));
  set_keyword(kw, "host", join(out_hosts));
  set_keyword(kw, "hostaddr", join(out_addrs));
  if (ports.size() > 1) set_keyword(kw, "port", join(out_ports));
  co_return kw;
}

// Parameters in libpq's wire arrays; they point into `params`, which must outlive them.
struct Wire {
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;

  explicit Wire(const Params& params) {
    for (const auto& p : params) {
      types.push_back(p.type());
      values.push_back(p.value() ? p.value()->data() : nullptr);
      lengths.push_back(p.value() ? static_cast<int>(p.value()->size()) : 0);
      formats.push_back(static_cast<int>(p.format()));
    }
  }
  int size() const { return static_cast<int>(types.size()); }
};

Error nul_in_sql() { return Error::client("the SQL text contains a NUL byte"); }

asio::awaitable<void> cancel_then_close(std::unique_ptr<Session> session,
                                        std::shared_ptr<const ConnectSpec> spec,
                                        asio::any_io_executor ex) {
  // libpq's PQcancel connects and writes with blocking calls. The same cancel request goes out
  // through a second connection of the same login, opened on the event loop; the statement's
  // own connection stays open until then, so its backend id cannot have been reused.
  try {
    std::optional<Error> failure;
    auto side = co_await Session::open(spec, ex, Clock::now() + cancel_connect_limit);
    if (!side) {
      failure = side.error();
    } else {
      Statement cancel{"SELECT pg_cancel_backend($1)", {Param(std::int32_t{session->backend_pid()})}};
      auto done = co_await (*side)->exec(cancel);
      if (!done) failure = done.error();
    }
    if (failure)
      log::warn(log::target::db,
                "A statement cancelled by its caller could not be stopped on the server; its "
                "connection is closed instead.",
                {{"kind", "db_cancel"}, {"sqlstate", std::string(failure->sqlstate_or_none())}});
  } catch (const std::exception&) {
    log::warn(log::target::db, "Cancelling a statement on the server failed; its connection is closed.",
              {{"kind", "db_cancel"}});
  }
  session.reset();
}

}  // namespace

// ---- Connection parameters ----

namespace {

// The raw password of a postgres:// URL ("user:password@host"), or nothing.
std::string_view url_password(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto rest = url.substr(scheme + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?"));
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  auto userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  return colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
}

// libpq quotes the token it could not read, and a malformed password is such a token; the
// text reaches the start-up report, so the password never appears in it.
std::string without_password(std::string message, std::string_view url) {
  auto password = url_password(url);
  if (password.empty()) return message;
  for (auto at = message.find(password); at != std::string::npos;
       at = message.find(password, at + 3))
    message.replace(at, password.size(), "***");
  return message;
}

}  // namespace

DbResult<std::shared_ptr<ConnectSpec>> parse_spec(const std::string& url) {
  if (url.find('\0') != std::string::npos)
    return std::unexpected(Error::client("the database URL contains a NUL byte"));
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &err);
  if (!options) {
    std::string message = err ? without_password(trimmed(err), url) : "out of memory";
    if (err) PQfreemem(err);
    return std::unexpected(Error::client(std::move(message)));
  }
  auto spec = std::make_shared<ConnectSpec>();
  for (auto* o = options; o->keyword; ++o) {
    if (!o->val) continue;
    spec->keywords.emplace_back(o->keyword, o->val);
    if (std::string_view(o->keyword) == "connect_timeout") {
      int seconds = std::atoi(o->val);
      // libpq's own reading: zero or less waits for ever, and 1 means 2.
      if (seconds > 0) spec->connect_timeout = std::chrono::seconds(std::max(seconds, 2));
    }
  }
  PQconninfoFree(options);
  return spec;
}

// ---- Session ----

Session::Session(pg_conn* pg, std::shared_ptr<const ConnectSpec> spec,
                 asio::any_io_executor ex)
    : pg_(pg), spec_(std::move(spec)), ex_(ex), socket_(ex), created_(Clock::now()),
      idle_since_(created_) {}

const asio::execution_context& Session::context() const {
  return asio::query(ex_, asio::execution::context);
}

bool Session::move_to(const asio::any_io_executor& ex) {
  auto& to = asio::query(ex, asio::execution::context);
  if (&to == &context()) return true;
  ex_ = ex;
  if (!socket_.is_open()) {
    socket_ = asio::posix::stream_descriptor(ex);
    return true;
  }
  // Only idle sessions move: no wait is pending on the socket, so releasing it loses nothing.
  const int fd = socket_.release();
  asio::posix::stream_descriptor moved(ex);
  boost::system::error_code ec;
  moved.assign(fd, ec);
  socket_ = std::move(moved);
  if (ec) broken_ = true;
  return !ec;
}

Session::~Session() {
  // The socket is libpq's: release it from Asio, then let PQfinish close it once.
  if (socket_.is_open()) socket_.release();
  if (pg_) PQfinish(pg_);
}

asio::awaitable<DbResult<std::unique_ptr<Session>>> Session::open(
    std::shared_ptr<const ConnectSpec> spec, asio::any_io_executor ex,
    Clock::time_point deadline) {
  if (spec->connect_timeout) deadline = std::min(deadline, Clock::now() + *spec->connect_timeout);
  BV_CO_TRY(auto kw, co_await resolve_hosts(spec->keywords, ex, deadline));

  // Values are read the same way whatever the server's defaults: times in UTC, ISO dates,
  // hex bytea, floats that round-trip; the caller's own settings come first.
  std::string options;
  for (auto& [k, v] : kw)
    if (k == "options") options = v;
  for (auto& [name, value] : spec->settings)
    options += " -c " + option_word(name) + "=" + option_word(value);
  options +=
      " -c TimeZone=UTC -c DateStyle=ISO,\\ MDY -c IntervalStyle=postgres"
      " -c extra_float_digits=3 -c bytea_output=hex";
  set_keyword(kw, "options", options);
  set_keyword(kw, "client_encoding", "UTF8");
  set_keyword(kw, "fallback_application_name", "brevant-vops");

  std::vector<const char*> keys, values;
  for (auto& [k, v] : kw) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  std::unique_ptr<PGconn, decltype(&PQfinish)> pg(
      PQconnectStartParams(keys.data(), values.data(), 0), &PQfinish);
  if (!pg) co_return std::unexpected(Error::client("out of memory"));
  if (PQstatus(pg.get()) == CONNECTION_BAD)
    co_return std::unexpected(connect_failure(PQerrorMessage(pg.get())));
  PQsetErrorVerbosity(pg.get(), PQERRORS_VERBOSE);
  PQsetNoticeProcessor(pg.get(), &ignore_notice, nullptr);

  // libpq may close its socket and open another at any step (next address, TLS retry), so
  // every wait is on the socket of that moment.
  auto poll = PGRES_POLLING_WRITING;
  while (poll != PGRES_POLLING_OK) {
    if (poll == PGRES_POLLING_FAILED)
      co_return std::unexpected(connect_failure(PQerrorMessage(pg.get())));
    Borrowed borrowed(ex);
    boost::system::error_code ec;
    borrowed.socket.assign(PQsocket(pg.get()), ec);
    if (ec) co_return std::unexpected(Error::client("cannot wait on the database socket: " + ec.message()));
    auto r = co_await ready(borrowed.socket,
                            poll == PGRES_POLLING_READING ? descriptor_base::wait_read
                                                          : descriptor_base::wait_write,
                            deadline);
    if (r == Ready::timeout) co_return std::unexpected(Error::client(std::string(connect_timed_out)));
    if (r == Ready::cancelled) co_return std::unexpected(Error::client(std::string(statement_cancelled)));
    if (r == Ready::failed) co_return std::unexpected(Error::client("waiting on the database socket failed"));
    borrowed.socket.release();
    poll = PQconnectPoll(pg.get());
  }
  PQsetErrorVerbosity(pg.get(), PQERRORS_DEFAULT);
  if (PQsetnonblocking(pg.get(), 1) != 0)
    co_return std::unexpected(Error::client(trimmed(PQerrorMessage(pg.get()))));

  std::unique_ptr<Session> session(new Session(pg.release(), std::move(spec), ex));
  boost::system::error_code ec;
  session->socket_.assign(PQsocket(session->pg_), ec);
  if (ec) co_return std::unexpected(Error::client("cannot wait on the database socket: " + ec.message()));
  co_return session;
}

bool Session::usable() const {
  return pg_ && !broken_ && !in_flight_ && PQstatus(pg_) == CONNECTION_OK;
}

bool Session::quiet() const {
  if (!usable()) return false;
  pollfd p{PQsocket(pg_), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

Error Session::unusable() const {
  if (in_flight_)
    return Error::client("a cancelled statement left this database connection unusable");
  return Error::client("the database connection is closed");
}

TxStatus Session::tx_status() const {
  switch (PQtransactionStatus(pg_)) {
    case PQTRANS_IDLE: return TxStatus::idle;
    case PQTRANS_ACTIVE: return TxStatus::active;
    case PQTRANS_INTRANS: return TxStatus::in_transaction;
    case PQTRANS_INERROR: return TxStatus::in_error;
    default: return TxStatus::unknown;
  }
}

int Session::backend_pid() const { return PQbackendPID(pg_); }

Error Session::wait_failed(bool cancelled) {
  if (cancelled) return Error::client(std::string(statement_cancelled));
  broken_ = true;
  return Error::client("waiting on the database socket failed");
}

// The socket waits are the same as `ready`, written out: one coroutine frame fewer on every
// wait.
asio::awaitable<DbResult<void>> Session::flush_output() {
  for (;;) {
    int flushed = PQflush(pg_);
    if (flushed == 0) co_return DbResult<void>();
    if (flushed < 0) {
      broken_ = true;
      co_return std::unexpected(Error::client(trimmed(PQerrorMessage(pg_))));
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      co_return std::unexpected(wait_failed(true));
    auto [ec] = co_await socket_.async_wait(descriptor_base::wait_write,
                                            asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(wait_failed(failed_wait(ec) == Ready::cancelled));
  }
}

asio::awaitable<DbResult<void>> Session::read_result() {
  while (PQisBusy(pg_)) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      co_return std::unexpected(wait_failed(true));
    auto [ec] = co_await socket_.async_wait(descriptor_base::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(wait_failed(failed_wait(ec) == Ready::cancelled));
    if (!PQconsumeInput(pg_)) {
      broken_ = true;
      co_return std::unexpected(Error::client(trimmed(PQerrorMessage(pg_))));
    }
  }
  co_return DbResult<void>();
}

template <class Send, class Keep>
asio::awaitable<DbResult<bool>> Session::exchange(Send send, Keep keep) {
  if (!usable()) co_return std::unexpected(unusable());
  note_round_trip();
  if (!send()) {
    auto failure = Error::client(trimmed(PQerrorMessage(pg_)));
    if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
    co_return std::unexpected(failure);
  }
  // From here until the last result is read the connection belongs to this statement; a
  // caller that gives up in between leaves it in flight, and it is never reused.
  in_flight_ = true;
  // Most statements fit the socket's buffer at once; only larger ones wait for it to drain.
  if (PQflush(pg_) != 0) BV_CO_TRY_VOID(co_await flush_output());
  std::optional<Error> failure;
  for (;;) {
    if (PQisBusy(pg_)) BV_CO_TRY_VOID(co_await read_result());
    PGresult* res = PQgetResult(pg_);
    if (!res) break;
    auto data = adopt(res);
    const ExecStatusType status = PQresultStatus(res);
    switch (status) {
      case PGRES_SINGLE_TUPLE:
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        // After a failure the rest is only read away.
        if (!failure && !keep(std::move(data), status)) co_return false;
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // Closing the connection is what ends a COPY on the server without feeding or
        // draining it; the session is never used again.
        broken_ = true;
        co_return std::unexpected(Error::client("COPY is not supported on this connection"));
      default:
        if (!failure) failure = result_failure(res);
        break;
    }
  }
  in_flight_ = false;
  if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return true;
}

template <class Send>
asio::awaitable<DbResult<std::shared_ptr<const ResultData>>> Session::round_trip(Send send) {
  std::shared_ptr<const ResultData> last;
  auto keep_last = [&last](std::shared_ptr<const ResultData> data, ExecStatusType) {
    last = std::move(data);
    return true;
  };
  BV_CO_TRY_VOID(co_await exchange(std::move(send), keep_last));
  co_return last;
}

asio::awaitable<DbResult<Rows>> Session::exec(const Statement& statement) {
  if (statement.sql.find('\0') != std::string::npos) co_return std::unexpected(nul_in_sql());
  if (statement.keep && !statement.simple) {
    std::vector<Statement> one{statement};
    BV_CO_TRY(BatchResult answered, co_await exec_batch(one));
    co_return std::move(answered.front());
  }
  if (statement.simple) {
    BV_CO_TRY(auto data, co_await round_trip([&] { return PQsendQuery(pg_, statement.sql.c_str()); }));
    co_return Rows(std::move(data));
  }
  Wire wire(statement.params);
  BV_CO_TRY(auto data, co_await round_trip([&] {
    return PQsendQueryParams(pg_, statement.sql.c_str(), wire.size(), wire.types.data(),
                             wire.values.data(), wire.lengths.data(), wire.formats.data(),
                             static_cast<int>(Format::binary));
  }));
  co_return Rows(std::move(data));
}

asio::awaitable<DbResult<Description>> Session::prepare(const std::string& sql) {
  co_return co_await prepare_named(std::string(), sql);
}

asio::awaitable<DbResult<Description>> Session::prepare_named(const std::string& name,
                                                              const std::string& sql) {
  if (sql.find('\0') != std::string::npos) co_return std::unexpected(nul_in_sql());
  BV_CO_TRY_VOID(co_await round_trip(
      [&] { return PQsendPrepare(pg_, name.c_str(), sql.c_str(), 0, nullptr); }));
  BV_CO_TRY(auto described,
            co_await round_trip([&] { return PQsendDescribePrepared(pg_, name.c_str()); }));
  Description out;
  const PGresult* res = described->result;
  for (int i = 0; i < PQnparams(res); ++i) out.params.push_back(PQparamtype(res, i));
  for (int i = 0; i < PQnfields(res); ++i) out.columns.push_back({PQfname(res, i), PQftype(res, i)});
  co_return out;
}

asio::awaitable<DbResult<Rows>> Session::execute_prepared(const Params& params, Format format) {
  Wire wire(params);
  BV_CO_TRY(auto data, co_await round_trip([&] {
    return PQsendQueryPrepared(pg_, "", wire.size(), wire.values.data(), wire.lengths.data(),
                               wire.formats.data(), static_cast<int>(format));
  }));
  co_return Rows(std::move(data));
}

asio::awaitable<DbResult<std::optional<std::uint64_t>>> Session::stream_prepared(
    const std::string& name, const Params& params, Format format, const RowSink& sink) {
  Wire wire(params);
  auto send = [&] {
    if (!PQsendQueryPrepared(pg_, name.c_str(), wire.size(), wire.values.data(),
                             wire.lengths.data(), wire.formats.data(), static_cast<int>(format)))
      return false;
    // Without it libpq would gather the whole result before handing over the first row.
    PQsetSingleRowMode(pg_);
    return true;
  };
  std::optional<std::uint64_t> affected;
  auto keep = [&](std::shared_ptr<const ResultData> data, ExecStatusType status) {
    if (status == PGRES_SINGLE_TUPLE) return sink(Row(std::move(data), 0));
    affected = Rows(std::move(data)).affected();
    return true;
  };
  BV_CO_TRY(bool whole, co_await exchange(send, keep));
  if (!whole) co_return std::optional<std::uint64_t>();
  co_return affected.value_or(0);
}

namespace {

// The server's answer when a prepared plan's result shape no longer matches its tables.
bool plan_shape_changed(const DbResult<Rows>& answer) {
  return !answer && answer.error().is("0A000") &&
         answer.error().message.find("cached plan must not change result type") !=
             std::string::npos;
}

std::string kept_key(const Statement& statement) {
  std::string key = statement.sql;
  key.push_back('\0');
  for (const auto& p : statement.params) key += std::to_string(p.type()) + ",";
  return key;
}

Error pipeline_failure(pg_conn* pg) { return Error::client(trimmed(PQerrorMessage(pg))); }

}  // namespace

asio::awaitable<DbResult<Rows>> Session::ping() {
  const Statement empty{"", {}, true};
  pinging_ = true;
  auto answered = co_await exec(empty);
  pinging_ = false;
  co_return answered;
}

void Session::forget_kept() {
  for (auto& [key, name] : kept_) forgotten_.push_back(std::move(name));
  kept_.clear();
}

asio::awaitable<DbResult<BatchResult>> Session::exec_batch(
    const std::vector<Statement>& statements, Syncs syncs) {
  std::vector<const Statement*> all;
  for (const auto& statement : statements) {
    if (statement.sql.find('\0') != std::string::npos) co_return std::unexpected(nul_in_sql());
    if (statement.simple)
      co_return std::unexpected(Error::client("a batch takes no simple-protocol statement"));
    all.push_back(&statement);
  }
  BV_CO_TRY(BatchResult out, co_await pipeline(all, syncs));

  std::vector<std::size_t> stale;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (statements[i].keep && plan_shape_changed(out[i])) stale.push_back(i);
  if (stale.empty()) co_return out;
  forget_kept();
  // Inside a transaction the failure has ended it on the server; the caller sees it as any
  // other. Outside, the statement ran in a transaction of its own that changed nothing.
  if (tx_status() != TxStatus::idle) co_return out;
  // Under one sync point the failure left every later statement unrun: all run again, which
  // only reads may ask for.
  if (syncs == Syncs::one) co_return co_await pipeline(all, syncs);
  std::vector<const Statement*> again;
  for (std::size_t i : stale) again.push_back(&statements[i]);
  BV_CO_TRY(BatchResult retried, co_await pipeline(again, syncs));
  for (std::size_t k = 0; k < stale.size(); ++k) out[stale[k]] = std::move(retried[k]);
  co_return out;
}

asio::awaitable<DbResult<BatchResult>> Session::pipeline(
    const std::vector<const Statement*>& statements, Syncs syncs) {
  if (!usable()) co_return std::unexpected(unusable());
  // Deallocating can fail only in a transaction that already failed, so it waits for none.
  const bool deallocate = !forgotten_.empty() && tx_status() == TxStatus::idle;
  if (!PQenterPipelineMode(pg_)) co_return std::unexpected(pipeline_failure(pg_));
  note_round_trip();

  // What the server answers, in order: each query's results end with a null, each sync point
  // with its own result. A DEALLOCATE belongs to no statement.
  constexpr std::size_t no_statement = static_cast<std::size_t>(-1);
  struct Query {
    std::size_t statement;
    bool prepare;
  };
  std::vector<std::vector<Query>> segments;
  std::vector<std::string> keys(statements.size());
  auto send_all = [&] {
    if (deallocate) {
      segments.emplace_back();
      for (const auto& name : forgotten_) {
        const std::string sql = "DEALLOCATE " + name;
        if (!PQsendQueryParams(pg_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0))
          return false;
        segments.back().push_back(Query{no_statement, false});
      }
      if (!PQpipelineSync(pg_)) return false;
    }
    if (!statements.empty()) segments.emplace_back();
    for (std::size_t i = 0; i < statements.size(); ++i) {
      const Statement* statement = statements[i];
      Wire wire(statement->params);
      if (statement->keep) {
        keys[i] = kept_key(*statement);
        auto found = kept_.find(keys[i]);
        std::string name;
        if (found == kept_.end()) {
          name = "bv_kept_" + std::to_string(++kept_serial_);
          if (!PQsendPrepare(pg_, name.c_str(), statement->sql.c_str(), wire.size(),
                             wire.types.data()))
            return false;
          kept_.emplace(keys[i], name);
          segments.back().push_back(Query{i, true});
        } else {
          name = found->second;
        }
        if (!PQsendQueryPrepared(pg_, name.c_str(), wire.size(), wire.values.data(),
                                 wire.lengths.data(), wire.formats.data(),
                                 static_cast<int>(Format::binary)))
          return false;
      } else if (!PQsendQueryParams(pg_, statement->sql.c_str(), wire.size(), wire.types.data(),
                                    wire.values.data(), wire.lengths.data(),
                                    wire.formats.data(), static_cast<int>(Format::binary))) {
        return false;
      }
      segments.back().push_back(Query{i, false});
      if (syncs == Syncs::each || i + 1 == statements.size()) {
        if (!PQpipelineSync(pg_)) return false;
        if (i + 1 < statements.size()) segments.emplace_back();
      }
    }
    return true;
  };
  in_flight_ = true;
  if (!send_all()) {
    // Part of the batch may be queued in libpq; the session cannot be brought back in step.
    broken_ = true;
    co_return std::unexpected(pipeline_failure(pg_));
  }
  if (PQflush(pg_) != 0) BV_CO_TRY_VOID(co_await flush_output());

  std::vector<std::optional<Error>> failures(statements.size());
  std::vector<std::shared_ptr<const ResultData>> answers(statements.size());
  auto lost_place = [this] {
    broken_ = true;
    return Error::client("a batch of statements lost its place");
  };
  for (const std::vector<Query>& segment : segments) {
    std::size_t at = 0;  // the query whose results come next
    int nulls = 0;
    for (;;) {
      if (PQisBusy(pg_)) BV_CO_TRY_VOID(co_await read_result());
      PGresult* res = PQgetResult(pg_);
      if (!res) {
        // A null ends each query's results; two in a row mean libpq has nothing pending.
        if (++nulls > 1 || PQstatus(pg_) != CONNECTION_OK) co_return std::unexpected(lost_place());
        ++at;
        continue;
      }
      nulls = 0;
      auto data = adopt(res);
      const ExecStatusType status = PQresultStatus(res);
      if (status == PGRES_PIPELINE_SYNC) break;
      if (at >= segment.size()) co_return std::unexpected(lost_place());
      const Query query = segment[at];
      if (query.statement == no_statement) continue;
      std::optional<Error>& failure = failures[query.statement];
      switch (status) {
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
          if (!query.prepare) answers[query.statement] = std::move(data);
          break;
        case PGRES_PIPELINE_ABORTED:
          // Not prepared after all: the name is prepared again on the statement's next use.
          if (query.prepare) kept_.erase(keys[query.statement]);
          if (!failure)
            failure = Error::client(syncs == Syncs::each
                                        ? "the statement did not run: its prepare failed"
                                        : "the statement did not run: an earlier statement of "
                                          "its batch failed");
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          broken_ = true;
          co_return std::unexpected(Error::client("COPY is not supported on this connection"));
        default:
          if (query.prepare) kept_.erase(keys[query.statement]);
          if (!failure) failure = result_failure(res);
          break;
      }
    }
  }
  BatchResult out;
  out.reserve(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (failures[i]) {
      out.emplace_back(std::unexpected(std::move(*failures[i])));
    } else {
      out.emplace_back(Rows(std::move(answers[i])));
    }
  }
  if (deallocate) forgotten_.clear();
  if (!PQexitPipelineMode(pg_)) {
    broken_ = true;
    co_return std::unexpected(pipeline_failure(pg_));
  }
  in_flight_ = false;
  if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
  co_return out;
}

void Session::discard(std::unique_ptr<Session> session) {
  if (!session) return;
  if (!session->in_flight_ || session->broken_ || PQstatus(session->pg_) != CONNECTION_OK) return;
  auto ex = session->ex_;
  auto spec = session->spec_;
  asio::co_spawn(ex, cancel_then_close(std::move(session), std::move(spec), ex), asio::detached);
}

}  // namespace brevant_vops::db::detail
