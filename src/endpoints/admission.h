#pragma once
// Admitting a call to a vop's endpoint at its address: by the secret in the path, or by a
// signature over the request made with one of the vop's live secrets; and the per-minute bound
// on admitted calls. Refused credentials are handed to the refusal notices; the 413 of an
// oversized signed body is not (it says nothing about the credential).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/error.h"
#include "db/pool.h"
#include "db/row.h"
#include "endpoints/key.h"
#include "endpoints/signature.h"
#include "error/result.h"
#include "model/uuid.h"
#include "triggers/config.h"
#include "net/request.h"

namespace brevant_vops::runtime {
class Runtime;
}

namespace brevant_vops::endpoints {

// The most bytes of a signed call's body that are read to verify it, this many included.
inline constexpr std::size_t signed_body_limit = 2 * 1024 * 1024;

struct Admitted {
  std::string name;  // the secret's name: the machine the identity statement names
  // For a secret-address call, the path the vop sees (begins with "/"); nothing when signed.
  std::optional<std::string> rest;

  bool operator==(const Admitted&) const = default;
};

// One live endpoint secret of a vop.
struct Row {
  model::Uuid id;
  std::string name;
  db::Bytes token_hash;
};

// Live secrets, oldest first (then by id): the first that verifies names the caller.
boost::asio::awaitable<db::DbResult<std::vector<Row>>> live(db::Pool pool, model::Uuid org_id,
                                                            model::Uuid vop_id);

// A secret-address call; the body is not read. 401 ENDPOINT_CREDENTIAL_REQUIRED for an unknown,
// revoked or not re-derivable secret, or without a key.
boost::asio::awaitable<Result<Admitted>> by_path(db::Pool pool,
                                                 const std::optional<EndpointKey>& key,
                                                 model::Uuid org_id, model::Uuid vop_id,
                                                 std::string secret, std::string rest);

// A signed call. Reads the body (413 REQUEST_BODY_LIMIT past `signed_body_limit`) and leaves it
// in `request`, so the vop receives exactly the bytes that were verified. 401
// ENDPOINT_TIMESTAMP_STALE outside the window; 401 ENDPOINT_CREDENTIAL_REQUIRED otherwise.
// Every live secret is tried, so the work does not reveal which one matched.
boost::asio::awaitable<Result<Admitted>> by_signature(db::Pool pool, net::Request& request,
                                                      const std::optional<EndpointKey>& key,
                                                      model::Uuid org_id, model::Uuid vop_id,
                                                      std::int64_t arrival_seconds);

// The front door's step: nothing when the request is not an endpoint call (no secret-address
// path, no signature header); else the admission or its refusal. Credential refusals and
// database failures are handed to the refusal notices before they are returned.
boost::asio::awaitable<std::optional<Result<Admitted>>> admission(
    db::Pool pool, net::Request& request, const triggers::Config& config, model::Uuid org_id,
    model::Uuid vop_id, std::int64_t arrival_seconds);

// Counts one call against the vop's current database minute; the count, this one included.
boost::asio::awaitable<db::DbResult<std::int64_t>> admit(db::Pool pool, model::Uuid org_id,
                                                         model::Uuid vop_id);

// Seconds until the next clock minute of `arrival_seconds`: 1 to 60.
std::int64_t retry_after(std::int64_t arrival_seconds);

}  // namespace brevant_vops::endpoints

namespace brevant_vops {

// The per-minute bound on admitted endpoint calls, after the switch-off check: nothing lets the
// call through; else 429 ENDPOINT_RATE_LIMIT with retry-after, an organisation-limits error or
// the database conversion. No bound applies when the runtime has no limits.
boost::asio::awaitable<Result<void>> endpoint_bound(const runtime::Runtime& runtime, db::Pool pool,
                                                    model::Uuid org_id, model::Uuid vop_id,
                                                    std::int64_t arrival_seconds);

}  // namespace brevant_vops
