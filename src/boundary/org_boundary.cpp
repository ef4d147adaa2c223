/*
 * Implements `Boundary` over the orgs table. `endpoint` reads a supervisor address only for rows
 * in state ready and pairs it with a bearer token derived by HMAC from the supervisor key.
 * `serving_endpoint` puts the AddressBook in front of `endpoint`, and `unreachable` and `progress`
 * drop the cached entry. `ensure` takes a gate permit, opens a transaction holding an advisory
 * lock keyed on the organisation id, reads the state, and then answers, refuses or provisions
 * against a timer. `progress` records each state change.
 */
#include "boundary/org_boundary.h"

#include <span>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/one_strand.h"
#include "endpoints/encoding.h"
#include "identity/encoding.h"

namespace brevant_vops::boundary {

namespace asio = boost::asio;

namespace {

// The lock key is a seeded 64-bit hash of the id text. An xact lock is released only when its
// transaction commits or rolls back.
constexpr std::string_view LOCK_PROVISIONING = "SELECT pg_advisory_xact_lock(hashtextextended($1, 2))";
constexpr std::string_view SELECT_STATE = "SELECT runtime_state FROM orgs WHERE id=$1";
constexpr db::Kept SELECT_READY_ADDRESS{
    "SELECT supervisor_address FROM orgs WHERE id=$1 AND runtime_state='ready'"};
constexpr std::string_view UPDATE_PROGRESS =
    "UPDATE orgs SET runtime_state=$2,runtime_step=$3,runtime_reason=$4,runtime_updated_at=now() "
    "WHERE id=$1";

// Mixed into every organisation's bearer token; a supervisor deployed with this service that
// derives tokens itself must use the same 26 bytes.
constexpr std::string_view token_label = "brevant-vops supervisor v1";
// Guards the label length that a cooperating supervisor relies on.
static_assert(token_label.size() == 26);

// A gate time-out is reported as the same error the pool gives for its own time-out.
ApiError pool_timed_out() { return db::Error::client(std::string(db::pool_timed_out)).api(); }

}  // namespace

// Every boundary refusal shares status 503, the message and the action detail; only the code
// differs.
ApiError boundary_error(std::string_view code) {
  return ApiError(503, code, "The organisation runtime boundary is unavailable.")
      .details({{"action",
                 "Read the organisation runtime progress and repair the named boundary before "
                 "retrying."}});
}

OrgBoundary::OrgBoundary(BoundaryConfig config, db::Pool pool, limits::RuntimeLimits limits,
                         ProvisionOptions options)
    : config_(std::move(config)),
      pool_(std::move(pool)),
      limits_(limits),
      options_(std::move(options)),
      gate_(std::make_shared<db::StoreGate>(options_.concurrent)),
      addresses_(std::make_shared<AddressBook>(options_.serving_address_fresh)) {}

// The HMAC message is the label bytes, one zero byte, then the id bytes. The digest becomes 64
// lowercase hex digits. The same key and organisation always give the same token, so tokens are
// never stored.
std::string OrgBoundary::token(model::Uuid org_id) const {
  std::vector<std::uint8_t> message(token_label.begin(), token_label.end());
  message.push_back(0);
  message.insert(message.end(), org_id.bytes.begin(), org_id.bytes.end());
  const auto digest = endpoints::hmac_sha256(config_.supervisor_key, message);
  return identity::lower_hex(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

asio::awaitable<Result<SupervisorEndpoint>> OrgBoundary::endpoint(model::Uuid org_id) const {
  BV_CO_TRY(auto row, co_await pool_.query_opt(SELECT_READY_ADDRESS, org_id));
  // Both a missing or not-ready row and a ready row with a null address count as not ready.
  if (!row) co_return std::unexpected(boundary_error("ORG_RUNTIME_NOT_READY"));
  BV_CO_TRY(auto address, row->try_get<std::optional<std::string>>("supervisor_address"));
  if (!address) co_return std::unexpected(boundary_error("ORG_RUNTIME_NOT_READY"));
  co_return SupervisorEndpoint{std::move(*address), token(org_id)};
}

asio::awaitable<Result<SupervisorEndpoint>> OrgBoundary::serving_endpoint(
    model::Uuid org_id) const {
  // A cached hit still derives the token again; only the address is cached.
  if (auto address = addresses_->find(org_id))
    co_return SupervisorEndpoint{std::move(*address), token(org_id)};
  BV_CO_TRY(SupervisorEndpoint found, co_await endpoint(org_id));
  // Only addresses that were read successfully are cached.
  addresses_->keep(org_id, found.address);
  co_return found;
}

void OrgBoundary::unreachable(model::Uuid org_id) const { addresses_->forget(org_id); }

asio::awaitable<Result<void>> OrgBoundary::progress(model::Uuid org_id, std::string state,
                                                    std::string step,
                                                    std::optional<std::string> reason) const {
  // The changed-row count is ignored, so a missing org row does not fail here.
  BV_CO_TRY(auto changed, co_await pool_.execute(UPDATE_PROGRESS, org_id, state, step, reason));
  (void)changed;
  // Each state write forgets the cached address, so this process never serves an address from
  // before the change.
  addresses_->forget(org_id);
  co_return ok();
}

asio::awaitable<Result<SupervisorEndpoint>> OrgBoundary::ensure(model::Uuid org_id) const {
  // The permit is taken before the lock's connection, never while holding one.
  auto permit = co_await gate_->enter(options_.bound);
  // The permit wait is bounded by `options_.bound`, and running out is reported as a pool
  // time-out.
  if (!permit) co_return std::unexpected(pool_timed_out());
  // The transaction holds the lock for the whole of provisioning.
  BV_CO_TRY(auto lock, co_await pool_.begin());
  // The lock serialises provisioning across every service process sharing the database; it
  // ends with this transaction, which writes nothing itself.
  BV_CO_TRY(auto locked, co_await lock.query(LOCK_PROVISIONING, org_id.str()));
  (void)locked;
  co_return co_await ensure_locked(org_id, lock);
}

asio::awaitable<Result<SupervisorEndpoint>> OrgBoundary::ensure_locked(
    model::Uuid org_id, db::Transaction& lock) const {
  using namespace asio::experimental::awaitable_operators;
  // Read on another connection, after the lock is held: it shows the previous holder's final
  // write.
  BV_CO_TRY(auto row, co_await pool_.query_one(SELECT_STATE, org_id));
  BV_CO_TRY(auto state, row.try_get<std::string>("runtime_state"));
  // Nothing was written, so rolling back just releases the lock.
  if (state == "ready") {
    auto answer = co_await endpoint(org_id);
    (void)co_await lock.rollback();
    co_return answer;
  }
  // A state left by an earlier attempt is never retried automatically. Every other state, such as
  // one that was never provisioned, goes on to provision.
  if (state == "provisioning" || state == "failed") {
    (void)co_await lock.rollback();
    co_return std::unexpected(boundary_error("BOUNDARY_REPAIR_REQUIRED"));
  }
  // Progress goes through the pool and not through `lock`, so it is written outside the locking
  // transaction.
  BV_CO_TRY_VOID(co_await progress(org_id, "provisioning", "queued", std::nullopt));

  // Losing the race abandons the provisioning, which kills its driver.
  asio::steady_timer bound(co_await asio::this_coro::executor, options_.bound);
  // The operator `||` yields a variant whose index 0 holds provisioning's result and index 1 the
  // timer's.
  auto race = [&] { return provision(org_id) || bound.async_wait(asio::use_awaitable); };
  auto first = co_await db::one_strand(std::move(race));
  // This default stands whenever the timer finished first.
  Result<SupervisorEndpoint> outcome =
      std::unexpected(boundary_error("BOUNDARY_PROVISION_TIMEOUT"));
  if (first.index() == 0) outcome = std::move(std::get<0>(first));

  if (!outcome) {
    // The failing code is stored as the runtime reason, for example BOUNDARY_PROVISION_TIMEOUT.
    const std::string code = outcome.error().body.code;
    auto recorded = co_await progress(org_id, "failed", "failed", code);
    // When the failure cannot be recorded, the recording error is returned in place of the
    // provisioning error.
    if (!recorded) {
      (void)co_await lock.rollback();
      co_return std::unexpected(std::move(recorded).error());
    }
  }
  // Committing releases the lock. A commit failure turns even a successful provisioning into an
  // error.
  auto committed = co_await lock.commit();
  if (!committed) co_return std::unexpected(committed.error().api());
  co_return outcome;
}

}  // namespace brevant_vops::boundary
