/*
 * Runs one transaction over one connection. begin sends BEGIN, and begin_org also sets the
 * organisation for the transaction only. run and run_batch forward to the connection while open_
 * is set. commit and rollback both go through finish, which clears open_ and releases the
 * connection whatever the server answered, so any later call fails with the "already ended" error.
 */
#include "db/transaction.h"

#include "error/result.h"

namespace brevant_vops::db {

namespace {
Error finished() { return Error::client("the transaction has already ended"); }
}  // namespace

boost::asio::awaitable<DbResult<Transaction>> Transaction::begin(Connection conn) {
  Transaction tx(std::move(conn));
  BV_CO_TRY_VOID(co_await tx.conn_.simple("BEGIN"));
  co_return std::move(tx);
}

boost::asio::awaitable<DbResult<Transaction>> Transaction::begin_org(Connection conn,
                                                                     model::Uuid org_id) {
  BV_CO_TRY(auto tx, co_await begin(std::move(conn)));
  BV_CO_TRY_VOID(
      co_await tx.query("SELECT set_config('app.current_org_id', $1, true)", org_id.str()));
  co_return std::move(tx);
}

boost::asio::awaitable<DbResult<Rows>> Transaction::run(Statement statement) {
  if (!open_) co_return std::unexpected(finished());
  co_return co_await conn_.run(std::move(statement));
}

boost::asio::awaitable<DbResult<BatchResult>> Transaction::run_batch(
    std::vector<Statement> statements) {
  if (!open_) co_return std::unexpected(finished());
  co_return co_await conn_.run_batch(std::move(statements));
}

boost::asio::awaitable<DbResult<Rows>> Transaction::finish(const char* command) {
  if (!open_) co_return std::unexpected(finished());
  // open_ is cleared before the command is awaited, so even a failed COMMIT or ROLLBACK leaves the
  // transaction ended.
  open_ = false;
  auto done = co_await conn_.simple(command);
  // The connection is released whether or not the command succeeded.
  conn_.release();
  co_return done;
}

boost::asio::awaitable<DbResult<void>> Transaction::commit() {
  // For example, if an INSERT failed earlier, the server answers COMMIT with the tag ROLLBACK.
  // That becomes an error here, even though finish itself succeeded.
  BV_CO_TRY(auto done, co_await finish("COMMIT"));
  // The server ends a failed transaction on COMMIT without an error, reporting ROLLBACK.
  if (done.command() == "ROLLBACK")
    co_return std::unexpected(Error::client(
        "the transaction was rolled back instead of committed, because a statement in it failed"));
  co_return DbResult<void>{};
}

boost::asio::awaitable<DbResult<void>> Transaction::rollback() {
  BV_CO_TRY_VOID(co_await finish("ROLLBACK"));
  co_return DbResult<void>{};
}

}  // namespace brevant_vops::db
