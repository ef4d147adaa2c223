#pragma once
// A transaction on one connection. Dropped without `commit` or `rollback` (an early return on
// an error, a caller that gave up), it hands its connection back and the pool rolls the work
// back before anyone else gets that connection; a standalone connection is closed instead,
// which rolls back on the server.
#include <boost/asio/awaitable.hpp>

#include "db/connection.h"
#include "db/error.h"
#include "db/query.h"
#include "model/uuid.h"

namespace brevant_vops::db {

class Transaction final : public Queryable {
 public:
  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) noexcept = default;
  ~Transaction() override = default;

  // Plain BEGIN (the server's default isolation) on `conn`.
  static boost::asio::awaitable<DbResult<Transaction>> begin(Connection conn);
  // BEGIN, then SELECT set_config('app.current_org_id', <id>, true): row-level security sees
  // the organisation until the transaction ends, and the setting never outlives it.
  static boost::asio::awaitable<DbResult<Transaction>> begin_org(Connection conn,
                                                                 model::Uuid org_id);

  boost::asio::awaitable<DbResult<Rows>> run(Statement statement) override;
  boost::asio::awaitable<DbResult<BatchResult>> run_batch(
      std::vector<Statement> statements) override;

  // Both end the transaction and give the connection back, also when they fail. A COMMIT the
  // server answers with ROLLBACK (a statement in the transaction had failed) is an error.
  boost::asio::awaitable<DbResult<void>> commit();
  boost::asio::awaitable<DbResult<void>> rollback();

  bool is_open() const { return open_; }
  Connection& connection() { return conn_; }

 private:
  explicit Transaction(Connection conn) : conn_(std::move(conn)) {}

  boost::asio::awaitable<DbResult<Rows>> finish(const char* command);

  Connection conn_;
  bool open_ = true;
};

}  // namespace brevant_vops::db
