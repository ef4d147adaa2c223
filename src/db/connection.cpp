/*
 * Implements the held connection as the owner of one session plus, when pooled, a shared pointer
 * to its pool. Every statement method first checks for a session and otherwise forwards to it, so
 * a moved-from or released connection answers a client error instead of reaching a session.
 * Destruction, move-assignment and release hand the session back to the pool, or discard it when
 * there is no pool. discard closes it and tells the pool the slot is gone. open builds a
 * standalone connection from the parsed URL with keyword overrides.
 */
#include "db/connection.h"

#include <boost/asio/this_coro.hpp>

#include "db/pool_core.h"
#include "db/session.h"
#include "error/result.h"

namespace brevant_vops::db {

Connection::Connection() = default;
Connection::Connection(Connection&&) noexcept = default;

// The session this object held is released before the other's is taken, so it goes back to its
// pool rather than being dropped unreturned; self-assignment is skipped because release would
// empty the very session being kept.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    release();
    session_ = std::move(other.session_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

Connection::~Connection() { release(); }

Connection::Connection(std::unique_ptr<detail::Session> session,
                       std::shared_ptr<detail::PoolCore> pool)
    : session_(std::move(session)), pool_(std::move(pool)) {}

// A second call finds session_ empty and only resets the pool pointer.
void Connection::release() {
  if (session_) {
    if (pool_) {
      pool_->give_back(std::move(session_));
    } else {
      detail::Session::discard(std::move(session_));
    }
  }
  pool_.reset();
}

void Connection::discard() {
  if (session_) {
    detail::Session::discard(std::move(session_));
    // A discarded session does not pass through give_back, so the pool is told separately through
    // forget_slot.
    if (pool_) pool_->forget_slot();
  }
  pool_.reset();
}

namespace {
Error no_connection() { return Error::client("no database connection is held here"); }
}  // namespace

boost::asio::awaitable<DbResult<Rows>> Connection::run(Statement statement) {
  if (!session_) co_return std::unexpected(no_connection());
  co_return co_await session_->exec(statement);
}

boost::asio::awaitable<DbResult<BatchResult>> Connection::run_batch(
    std::vector<Statement> statements) {
  if (!session_) co_return std::unexpected(no_connection());
  co_return co_await session_->exec_batch(statements);
}

// Differs from run_batch only by Syncs::one, which puts the whole batch under one sync point.
boost::asio::awaitable<DbResult<BatchResult>> Connection::run_reads(
    std::vector<Statement> statements) {
  if (!session_) co_return std::unexpected(no_connection());
  co_return co_await session_->exec_batch(statements, Syncs::one);
}

boost::asio::awaitable<DbResult<Description>> Connection::prepare(std::string_view sql) {
  if (!session_) co_return std::unexpected(no_connection());
  std::string text(sql);
  co_return co_await session_->prepare(text);
}

boost::asio::awaitable<DbResult<Rows>> Connection::execute_prepared(Params params,
                                                                    Format results) {
  if (!session_) co_return std::unexpected(no_connection());
  co_return co_await session_->execute_prepared(params, results);
}

boost::asio::awaitable<DbResult<Description>> Connection::prepare_named(std::string_view name,
                                                                       std::string_view sql) {
  if (!session_) co_return std::unexpected(no_connection());
  std::string named(name);
  std::string text(sql);
  co_return co_await session_->prepare_named(named, text);
}

boost::asio::awaitable<DbResult<std::optional<std::uint64_t>>> Connection::stream_prepared(
    std::string_view name, Params params, RowSink sink, Format results) {
  if (!session_) co_return std::unexpected(no_connection());
  std::string named(name);
  co_return co_await session_->stream_prepared(named, params, results, sink);
}

TxStatus Connection::transaction_status() const {
  return session_ ? session_->tx_status() : TxStatus::unknown;
}

int Connection::backend_pid() const { return session_ ? session_->backend_pid() : 0; }

boost::asio::awaitable<DbResult<Connection>> open(ConnectOptions options) {
  // Each params entry replaces a same-named keyword from the URL or is appended, so {"user", role}
  // overrides a user given in the URL.
  BV_CO_TRY(auto parsed, detail::parse_spec(options.url));
  for (auto& [name, value] : options.params) {
    auto found = std::find_if(parsed->keywords.begin(), parsed->keywords.end(),
                              [&](const auto& kv) { return kv.first == name; });
    if (found != parsed->keywords.end()) {
      found->second = value;
    } else {
      parsed->keywords.emplace_back(name, value);
    }
  }
  // The settings are taken whole from the options, replacing any the parsed spec held.
  parsed->settings = options.settings;
  auto ex = co_await boost::asio::this_coro::executor;
  BV_CO_TRY(auto session,
            co_await detail::Session::open(std::move(parsed), ex,
                                           detail::Clock::now() + options.connect_timeout));
  // A null pool marks the connection standalone, so release closes it instead of handing it back.
  co_return Connection(std::move(session), nullptr);
}

}  // namespace brevant_vops::db
