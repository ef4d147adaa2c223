// `VopStore::copy_schema`: a remix's database starts as a relocated dump of its source's.
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "model/text.h"
#include "store/dump_tool.h"
#include "store/query.h"
#include "store/relocate_dump.h"
#include "store/vop_store.h"

namespace brevant_vops::store {

namespace asio = boost::asio;

namespace {

// A source vop that has no store database has nothing to dump, so the remix is only marked as
// copied.
constexpr std::string_view SOURCE_HAS_DATABASE =
    "SELECT EXISTS(SELECT 1 FROM vop_store_databases WHERE org_id=$1 AND vop_id=$2)";
// Runs only when the source has no database or after the target's transaction commits, so any
// earlier failure leaves `schema_copied` unset.
constexpr std::string_view MARK_COPIED =
    "UPDATE vop_remixes SET schema_copied=true WHERE org_id=$1 AND vop_id=$2";
// True when any relation, type or function already lives in the target schema, which is bound as
// $1.
constexpr std::string_view TARGET_HAS_OBJECTS =
    "SELECT EXISTS(SELECT 1 FROM pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace WHERE "
    "n.nspname=$1) OR EXISTS(SELECT 1 FROM pg_type t JOIN pg_namespace n ON "
    "n.oid=t.typnamespace WHERE n.nspname=$1) OR EXISTS(SELECT 1 FROM pg_proc p JOIN "
    "pg_namespace n ON n.oid=p.pronamespace WHERE n.nspname=$1)";

constexpr auto copy_deadline = std::chrono::seconds(60);

ApiError copy_failed(std::string_view message) {
  return ApiError(503, "SCHEMA_COPY_FAILED", message);
}

// Reads the tool's output until its end or until one byte more than `max_bytes`.
asio::awaitable<std::error_code> read_output(boundary::ChildProcess& child, std::string& output,
                                             std::size_t max_bytes) {
  std::string chunk(65'536, '\0');
  while (output.size() <= max_bytes) {
    // Never asks for more than one byte past the limit: with `max_bytes` 100 and 90 bytes read,
    // `want` is 11, so the output can reach 101 at most, and the loop stops there.
    const std::size_t want = std::min(chunk.size(), max_bytes + 1 - output.size());
    auto read = co_await child.read_some(chunk.data(), want);
    if (!read) co_return read.error();
    // A read of zero bytes is the end of the tool's output, and it counts as success.
    if (*read == 0) co_return std::error_code();
    output.append(chunk, 0, *read);
  }
  co_return std::error_code();
}

}  // namespace

asio::awaitable<Result<void>> VopStore::copy_schema(model::Uuid source_org, model::Uuid source_vop,
                                                    model::Uuid target_org, model::Uuid target_vop,
                                                    bool include_rows) const {
  // The production limits; `copy_schema_within` takes them as arguments.
  co_return co_await copy_schema_within(source_org, source_vop, target_org, target_vop,
                                        include_rows, max_dump_bytes,
                                        std::chrono::milliseconds(copy_deadline));
}

asio::awaitable<Result<void>> VopStore::copy_schema_within(
    model::Uuid source_org, model::Uuid source_vop, model::Uuid target_org,
    model::Uuid target_vop, bool include_rows, std::size_t max_bytes,
    std::chrono::milliseconds deadline) const {
  using namespace asio::experimental::awaitable_operators;
  // Rows are data of one organisation; definitions may travel further.
  if (include_rows && source_org != target_org) co_return std::unexpected(ApiError::forbidden());

  db::Pool pool = secrets_.pool;
  BV_CO_TRY(db::Row found, co_await pool.query_one(SOURCE_HAS_DATABASE, source_org, source_vop));
  // Unpacks the single boolean from the existence query; a row that cannot be read as a bool is
  // returned as an error.
  BV_CO_TRY(bool has_database, found.try_get<bool>(0));
  if (!has_database) {
    BV_CO_TRY(auto marked, co_await pool.execute(MARK_COPIED, target_org, target_vop));
    (void)marked;
    co_return ok();
  }

  // `database` returns STORE_NOT_READY for a vop without an active version, and it creates the
  // schema and role on first use, so the target's are made here if they are missing.
  BV_CO_TRY(Database source, co_await database(source_org, source_vop));
  BV_CO_TRY(Database target, co_await database(target_org, target_vop));
  BV_CO_TRY(db::ConnectOptions source_options, options(source));
  BV_CO_TRY(std::vector<std::string> env, dump_environment(source_options, source));
  // The dump names no owners or grants of the source's role and covers only the source's schema.
  std::vector<std::string> args = {"--no-owner", "--no-privileges", "--quote-all-identifiers",
                                   "--schema", source.schema_name};
  if (include_rows) {
    // Rows come out as INSERT statements with column lists, which the one simple-query load below
    // can run.
    args.push_back("--inserts");
    args.push_back("--column-inserts");
  } else {
    args.push_back("--schema-only");
  }

  auto executor = co_await asio::this_coro::executor;
  auto started = start_dump(executor, args, env);
  // The environment holds the source login's password; it is wiped whether or not the start
  // succeeded.
  for (auto& entry : env) secrets::wipe(entry);
  if (!started)
    co_return std::unexpected(ApiError(
        503, "SCHEMA_COPY_UNAVAILABLE",
        "Install pg_dump matching PostgreSQL, then retry remix initialization."));
  // Every return below drops the child, which kills and reaps it if it still runs.
  std::unique_ptr<boundary::ChildProcess> child = std::move(*started);

  std::string output;
  asio::steady_timer timer(executor, deadline);
  // Whichever finishes first wins and the other is cancelled. Index 0 holds the read's error code
  // and index 1 means the deadline passed first.
  auto read = co_await (read_output(*child, output, max_bytes) ||
                        timer.async_wait(asio::use_awaitable));
  if (read.index() == 1)
    co_return std::unexpected(ApiError(503, "SCHEMA_COPY_TIMEOUT",
                                       "The schema export timed out. Retry initialization."));
  if (std::get<0>(read))
    co_return std::unexpected(copy_failed("The schema export failed. Retry initialization."));
  // Reaching one byte over the limit is how an oversized dump shows itself.
  if (output.size() > max_bytes) co_return std::unexpected(transport_limit(max_bytes));

  // The exit status is checked only after all the output was read, so a tool that fails part-way
  // is refused even when its output looks whole.
  auto status = co_await child->wait();
  if (!status) co_return std::unexpected(ApiError::internal());
  if (!status->success())
    co_return std::unexpected(
        copy_failed("PostgreSQL could not export the complete schema. Retry initialization."));
  child.reset();
  if (!model::text::valid_utf8(output)) co_return std::unexpected(ApiError::internal());

  // Rewrites the source schema's name into the target's, so the script creates objects in the
  // remix's schema.
  BV_CO_TRY(std::string script,
            relocate_dump(output, source.schema_name, target.schema_name, false));
  // Frees the raw dump before the script is loaded; only the relocated copy is still needed.
  output.clear();
  output.shrink_to_fit();

  BV_CO_TRY(db::ConnectOptions target_options, options(target));
  auto opened = co_await db::open(std::move(target_options));
  if (!opened) co_return std::unexpected(sql_error(std::move(opened).error()));
  db::Connection connection = std::move(*opened);

  // The emptiness check and the load share one transaction, so the target is either loaded in full
  // or left untouched.
  auto begun = co_await connection.simple("BEGIN");
  if (!begun) co_return std::unexpected(sql_error(std::move(begun).error()));
  auto occupied = co_await connection.query_one(TARGET_HAS_OBJECTS, target.schema_name);
  if (!occupied) co_return std::unexpected(sql_error(std::move(occupied).error()));
  auto has_objects = occupied->try_get<bool>(0);
  if (!has_objects) co_return std::unexpected(sql_error(db::Error::client("emptiness check")));
  if (*has_objects) {
    // Dropping the connection closes it, which ends the transaction without a trace.
    co_return std::unexpected(ApiError(
        503, "SCHEMA_COPY_TARGET_NOT_EMPTY",
        "The remix database already has objects and its previous copy outcome is uncertain. "
        "Inspect the destination or create a new remix; no objects were overwritten."));
  }
  // An empty or whitespace-only script has nothing to run, but the transaction is still committed
  // and the remix marked.
  if (script.find_first_not_of(" \t\r\n\f\v") != std::string::npos) {
    auto loaded = co_await connection.simple(script);
    if (!loaded)
      co_return std::unexpected(
          copy_failed("The destination database refused the complete schema or rows. Nothing "
                      "was copied; inspect its source definitions and retry."));
  }
  auto committed = co_await connection.simple("COMMIT");
  if (!committed) co_return std::unexpected(sql_error(std::move(committed).error()));
  connection.release();

  // If this marking fails after the commit, the target already has objects, so a retry stops at
  // the emptiness check instead of loading twice.
  BV_CO_TRY(auto marked, co_await pool.execute(MARK_COPIED, target_org, target_vop));
  (void)marked;
  co_return ok();
}

}  // namespace brevant_vops::store
