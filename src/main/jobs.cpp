#include <cstdio>

#include "db/migrator.h"
#include "db/pool.h"
#include "identity/signer.h"
#include "main/jobs.h"

namespace brevant_vops::cli {

Outcome print_public_jwk() {
  auto signer = identity::IdentitySigner::from_env();
  if (!signer) return std::unexpected(Failure::from(signer.error()));
  // Members in ascending order, two spaces per level, ": " between name and value; operators
  // hand this text to the platform and to VOPS_IDENTITY_PREVIOUS_PUBLIC_JWK_PATH as it is.
  std::string text = signer->public_jwk().dump(2, ' ', false, json::Value::error_handler_t::replace);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return {};
}

boost::asio::awaitable<Outcome> migrate(const Cli& cli) {
  auto pool = co_await db::connect(*cli.database_url);
  if (!pool) co_return std::unexpected(Failure::from(pool.error()));
  auto applied = co_await db::run_migrations(*pool);
  if (!applied) co_return std::unexpected(Failure::from(applied.error()));
  co_return Outcome{};
}

}  // namespace brevant_vops::cli
