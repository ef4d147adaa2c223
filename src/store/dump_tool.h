#pragma once
// The PostgreSQL dump tool as a child process, shared by the SQL export and the schema copy.
// The child inherits nothing from the service but its search path: the connection travels in
// the libpq environment variables, the password among them, so no credential ever appears on
// a command line that other users of the machine can read.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "boundary/child_process.h"
#include "db/connection.h"
#include "error/result.h"
#include "store/vop_store.h"

namespace brevant_vops::store {

inline constexpr std::string_view dump_program = "pg_dump";

// "NAME=value" entries: PATH (the service's own, or empty), PGHOST, PGPORT, PGDATABASE,
// PGUSER and PGPASSWORD for `database`'s login, PGCONNECT_TIMEOUT "5", PGSSLMODE always (the
// client's default "prefer" when the URL names none) and PGSSLROOTCERT, PGSSLCERT, PGSSLKEY
// when the URL has them. 500 INTERNAL_ERROR when the URL does not parse or carries a
// connection parameter that the tool would not receive.
Result<std::vector<std::string>> dump_environment(const db::ConnectOptions& options,
                                                  const Database& database);

// Starts the tool found on the service's PATH (none, or an empty one, finds nothing), its
// standard error discarded; the error is the operating system's, for the caller's own refusal.
std::expected<std::unique_ptr<boundary::ChildProcess>, std::error_code> start_dump(
    boost::asio::any_io_executor executor, const std::vector<std::string>& args,
    const std::vector<std::string>& env);

}  // namespace brevant_vops::store
