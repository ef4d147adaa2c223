#pragma once
// A database connection as callers hold it: taken from the pool (and handed back to it when
// dropped) or opened on its own with custom options (and closed when dropped). Whoever holds
// it runs statements one at a time; a `Transaction` holds one for its whole life.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/error.h"
#include "db/query.h"
#include "db/row.h"

namespace brevant_vops::db {

struct Column {
  std::string name;
  unsigned type = 0;
};

// What the server inferred for a statement prepared without declared parameter types.
struct Description {
  std::vector<unsigned> params;
  std::vector<Column> columns;
};

// Takes one streamed row; false stops the statement there.
using RowSink = std::function<bool(const Row&)>;

enum class TxStatus { idle, active, in_transaction, in_error, unknown };

namespace detail {
class Session;
class PoolCore;
}  // namespace detail

struct ConnectOptions;
class Connection;
boost::asio::awaitable<DbResult<Connection>> open(ConnectOptions options);

// A connection outside the pool, for a login of its own (a vop's database role).
struct ConnectOptions {
  // Not an aggregate on purpose: g++ 12 destroys a braced aggregate temporary twice when it
  // sits in a co_await expression; `co_await open(ConnectOptions(url))` is safe.
  ConnectOptions() = default;
  explicit ConnectOptions(std::string url) : url(std::move(url)) {}

  std::string url;
  // libpq keywords laid over the URL's, for example {"user", role} and {"password", secret}.
  std::vector<std::pair<std::string, std::string>> params;
  // Server settings sent when the session starts, in this order, for example
  // {"search_path", "vop_x,pg_catalog"} and {"statement_timeout", "10000"}.
  std::vector<std::pair<std::string, std::string>> settings;
  // The bound on resolving and connecting.
  std::chrono::milliseconds connect_timeout{30'000};
};

class Connection final : public Queryable {
 public:
  Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  // Hands the connection back: see `release`.
  ~Connection() override;

  boost::asio::awaitable<DbResult<Rows>> run(Statement statement) override;
  boost::asio::awaitable<DbResult<BatchResult>> run_batch(
      std::vector<Statement> statements) override;
  // Reads sent as one batch under one sync point (`Syncs::one`): the server answers them all
  // at once, from one snapshot; after a failed one the later ones answer that they did not run.
  boost::asio::awaitable<DbResult<BatchResult>> run_reads(std::vector<Statement> statements);

  // Prepares `sql` as the unnamed statement, letting the server infer every parameter type,
  // and describes it; `execute_prepared` then runs it with parameters of those types.
  boost::asio::awaitable<DbResult<Description>> prepare(std::string_view sql);
  boost::asio::awaitable<DbResult<Rows>> execute_prepared(Params params,
                                                          Format results = Format::binary);

  // The same with a statement name of its own, which the statements run in between (BEGIN,
  // catalogue reads) leave in place.
  boost::asio::awaitable<DbResult<Description>> prepare_named(std::string_view name,
                                                              std::string_view sql);
  // Runs the named statement and hands its rows to `sink` one at a time as they arrive, so at
  // most one row beyond what the sink kept is ever held. The affected-row count (the rows
  // returned, for a statement with rows) when the statement ran to its end; nothing when the
  // sink stopped it, after which the statement is still running and the connection can only
  // be dropped (which cancels it on the server). A COPY is refused and the connection closed.
  boost::asio::awaitable<DbResult<std::optional<std::uint64_t>>> stream_prepared(
      std::string_view name, Params params, RowSink sink, Format results = Format::binary);

  bool valid() const { return session_ != nullptr; }
  TxStatus transaction_status() const;
  int backend_pid() const;

  // Gives the connection back now. A pooled connection returns to its pool, which rolls back
  // an open transaction before anyone else gets it and discards a connection whose statement
  // was cancelled (cancelling that statement on the server first). A standalone connection is
  // closed, cancelling a running statement the same way.
  void release();
  // Closes the connection instead of handing it back, for a session whose state must not
  // reach another caller (a session-level lock that could not be released).
  void discard();

 private:
  friend class detail::PoolCore;
  friend boost::asio::awaitable<DbResult<Connection>> open(ConnectOptions options);
  Connection(std::unique_ptr<detail::Session> session, std::shared_ptr<detail::PoolCore> pool);

  std::unique_ptr<detail::Session> session_;
  std::shared_ptr<detail::PoolCore> pool_;
};

// Opens a connection of its own, outside the pool. Refusals are the client's or the server's
// (a URL it cannot read, refused credentials, an unknown database); no retry.
boost::asio::awaitable<DbResult<Connection>> open(ConnectOptions options);

}  // namespace brevant_vops::db
