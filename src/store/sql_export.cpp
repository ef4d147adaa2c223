// `VopStore::sql_export`: the dump tool's output streamed to the response as it arrives.
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "log/log.h"
#include "log/targets.h"
#include "store/dump_tool.h"
#include "store/vop_store.h"

namespace brevant_vops::store {

namespace {

// One read of the pipe per chunk; the server writes a chunk before it asks for the next, so
// a slow client slows the tool through the full pipe instead of filling the service's memory.
constexpr std::size_t chunk_bytes = 65'536;

class SqlExportStream final : public net::BodyStream {
 public:
  SqlExportStream(std::unique_ptr<boundary::ChildProcess> child, model::Uuid org_id,
                  model::Uuid vop_id)
      : child_(std::move(child)), org_id_(org_id), vop_id_(vop_id) {}

  // Dropping the stream (the client went away, the server gave up) drops the child, which
  // kills and reaps it.
  boost::asio::awaitable<std::expected<std::string, std::string>> next() override {
    if (!child_) co_return std::string();
    std::string chunk(chunk_bytes, '\0');
    auto read = co_await child_->read_some(chunk.data(), chunk.size());
    if (!read) {
      child_.reset();
      co_return std::unexpected(read.error().message());
    }
    if (*read > 0) {
      chunk.resize(*read);
      co_return chunk;
    }
    auto status = co_await child_->wait();
    child_.reset();
    if (!status) co_return std::unexpected(status.error().message());
    if (status->success()) co_return std::string();
    // The tool's own reason went to its standard error, which nobody reads: it may name
    // objects or rows.
    log::warn(log::target::store, "SQL_EXPORT_FAILED: export stream incomplete; PostgreSQL details withheld",
              {{"org", org_id_.str()}, {"vop", vop_id_.str()}});
    co_return std::unexpected(std::string("SQL_EXPORT_FAILED"));
  }

 private:
  std::unique_ptr<boundary::ChildProcess> child_;
  model::Uuid org_id_;
  model::Uuid vop_id_;
};

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<net::BodyStream>>> VopStore::sql_export(
    model::Uuid org_id, model::Uuid vop_id) const {
  BV_CO_TRY(Database database, co_await this->database(org_id, vop_id));
  BV_CO_TRY(db::ConnectOptions options, this->options(database));
  BV_CO_TRY(std::vector<std::string> env, dump_environment(options, database));
  const std::vector<std::string> args = {"--no-owner", "--no-privileges", "--schema",
                                         database.schema_name};
  auto executor = co_await boost::asio::this_coro::executor;
  auto child = start_dump(executor, args, env);
  for (auto& entry : env) secrets::wipe(entry);
  if (!child)
    co_return std::unexpected(ApiError(503, "SQL_EXPORT_UNAVAILABLE",
                                       "Install pg_dump matching the service's PostgreSQL server."));
  co_return std::make_shared<SqlExportStream>(std::move(*child), org_id, vop_id);
}

}  // namespace brevant_vops::store
