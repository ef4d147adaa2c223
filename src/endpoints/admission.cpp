/*
 * Decides whether a call to a vop's endpoint carries a valid endpoint secret, either inside the
 * request path or as a signature header over method, target, time and body. admission picks the
 * path form, then the header form, and otherwise returns nullopt for a call without endpoint
 * credentials. It records every refusal except an oversized body. A valid credential must also
 * match what the service key derives for that secret's id. admit and endpoint_bound add a
 * per-minute call count per vop, kept in one upserted row and compared with the organisation's
 * effective limit.
 */
#include "endpoints/admission.h"

#include <algorithm>
#include <array>
#include <utility>

#include "endpoints/refusal_notice.h"
#include "limits/runtime_limits.h"
#include "runtime/runtime.h"
#include "runtime/serve_proxy.h"

namespace brevant_vops::endpoints {

namespace {

// Revoked secrets and bypass tokens are never found by digest.
constexpr db::Kept FIND_BY_DIGEST{
    "SELECT id,name FROM bypass_tokens WHERE org_id=$1 AND vop_id=$2 AND kind='endpoint' AND "
    "token_hash=$3 AND revoked_at IS NULL"};

constexpr db::Kept LIST_LIVE{
    "SELECT id,name,token_hash FROM bypass_tokens WHERE org_id=$1 AND vop_id=$2 AND "
    "kind='endpoint' AND revoked_at IS NULL ORDER BY created_at,id"};

// The counter row is rewritten by the first call of a new database minute, so it never needs
// pruning; the row lock serialises one vop's concurrent calls so each reads its own count.
constexpr db::Kept COUNT_CALL{
    "INSERT INTO endpoint_request_quota(org_id,vop_id,minute,requests_in_minute) "
    "VALUES($1,$2,date_trunc('minute',now()),1) ON CONFLICT (org_id,vop_id) DO UPDATE SET "
    "minute = EXCLUDED.minute, requests_in_minute = CASE WHEN endpoint_request_quota.minute = "
    "EXCLUDED.minute THEN endpoint_request_quota.requests_in_minute + 1 ELSE 1 END RETURNING "
    "requests_in_minute"};

// Accepts tab and bytes 32 to 126. A header containing any other byte is treated as if it carried
// no signature.
bool printable(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

// Constant-time over the whole length, so a stored digest is not compared byte by byte early.
bool same_digest(const db::Bytes& stored, const std::array<std::uint8_t, 32>& derived) {
  // Only the lengths are compared early; once they match, every byte is folded into diff.
  if (stored.size() != derived.size()) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < derived.size(); ++i) diff |= stored[i] ^ derived[i];
  return diff == 0;
}

// Same shape as same_digest, for texts: unequal lengths return at once, and equal lengths are
// compared over every byte.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Hands the buffered body back to the request on every way out of the signed check.
struct KeepBody {
  net::Request& request;
  std::string bytes;
  KeepBody(net::Request& r, std::string b) : request(r), bytes(std::move(b)) {}
  KeepBody(const KeepBody&) = delete;
  KeepBody& operator=(const KeepBody&) = delete;
  // Runs on every co_return of by_signature and rebuilds the request with the buffered body, so
  // the vop receives the bytes that were checked.
  ~KeepBody() { request = net::Request::with_body(std::move(request.head), std::move(bytes)); }
};

// An empty target signs as "/". Otherwise the path (or "/" when it is empty) is signed, plus
// "?query" when there is one: path /a with query b=1 signs as "/a?b=1".
std::string target_of(const net::Head& head) {
  if (head.target.empty()) return "/";
  // An absolute-form target is signed as the path and query it carries.
  std::string target(head.path().empty() ? std::string_view("/") : head.path());
  if (auto query = head.query()) target.append("?").append(*query);
  return target;
}

}  // namespace

// Every live endpoint secret of the vop, oldest first, with its stored digest.
boost::asio::awaitable<db::DbResult<std::vector<Row>>> live(db::Pool pool, model::Uuid org_id,
                                                            model::Uuid vop_id) {
  auto rows = co_await pool.query(LIST_LIVE, org_id, vop_id);
  if (!rows) co_return std::unexpected(std::move(rows).error());
  co_return rows->map([](const db::Row& r) {
    return Row{r.get<model::Uuid>("id"), r.get<std::string>("name"),
               r.get<db::Bytes>("token_hash")};
  });
}

boost::asio::awaitable<Result<Admitted>> by_path(db::Pool pool,
                                                 const std::optional<EndpointKey>& key,
                                                 model::Uuid org_id, model::Uuid vop_id,
                                                 std::string secret, std::string rest) {
  // The secret is looked up by its digest. A missing row and a missing key both give the same
  // refusal.
  const auto presented = digest(secret);
  db::Bytes hash(presented.begin(), presented.end());
  BV_CO_TRY(auto row, co_await pool.query_opt(FIND_BY_DIGEST, org_id, vop_id, std::move(hash)));
  if (!row || !key) co_return std::unexpected(refused());
  BV_CO_TRY(auto found, row->read([](const db::Row& r) {
    return std::pair(r.get<model::Uuid>("id"), r.get<std::string>("name"));
  }));
  // A row found by digest still has to equal the secret the current key derives for that id. If it
  // does not, the key differs from the one that minted the secret, which is logged and refused.
  const std::string derived = key->derive(org_id, vop_id, found.first);
  if (!same_text(derived, secret)) {
    wrong_service_key(org_id, vop_id);
    co_return std::unexpected(refused());
  }
  co_return Admitted{std::move(found.second), std::move(rest)};
}

boost::asio::awaitable<Result<Admitted>> by_signature(db::Pool pool, net::Request& request,
                                                      const std::optional<EndpointKey>& key,
                                                      model::Uuid org_id, model::Uuid vop_id,
                                                      std::int64_t arrival_seconds) {
  // The body is read up to signed_body_limit, and anything longer fails with 413.
  auto body = co_await request.read_body(signed_body_limit);
  if (!body) co_return std::unexpected(runtime::too_large());
  // Whatever the outcome, the request gets back the bytes that were read (moved, not copied):
  // the vop must receive exactly what was verified.
  KeepBody kept(request, std::move(*body));
  const std::string& bytes = kept.bytes;

  const std::string target = target_of(request.head);
  const std::string* header = request.head.header(signature_header);
  std::optional<Signature> signature;
  if (header && printable(*header)) signature = parse(*header);
  // Staleness is checked before the key or the database, so a stale timestamp is reported even
  // when no key is configured.
  if (signature && !fresh(signature->t, arrival_seconds))
    co_return std::unexpected(stale(signature->t, arrival_seconds));
  if (!key) co_return std::unexpected(refused());

  BV_CO_TRY(auto rows, co_await live(pool, org_id, vop_id));

  // An unparsable header costs the same work as a wrong signature before it is refused.
  const std::int64_t t = signature ? signature->t : arrival_seconds;
  const std::array<std::uint8_t, 32> v1 = signature ? signature->v1 : std::array<std::uint8_t, 32>{};
  const auto signed_message =
      message(request.head.method, target, t,
              std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!signed_message) co_return std::unexpected(refused());

  const Row* admitted = nullptr;
  bool mismatch = false;
  // Every row is checked with no early exit, and the first match is kept. Any stored digest that
  // differs from the current derivation flags a key mismatch.
  for (const Row& row : rows) {
    const std::string secret = key->derive(org_id, vop_id, row.id);
    const bool matches = verifies(secret, *signed_message, v1);
    if (!row.token_hash.empty() && !same_digest(row.token_hash, digest(secret))) mismatch = true;
    if (matches && !admitted) admitted = &row;
  }
  if (mismatch) wrong_service_key(org_id, vop_id);
  // The refusal comes only after the full loop, so a missing signature and a wrong signature both
  // do the same work.
  if (!signature || !admitted) co_return std::unexpected(refused());
  // rest is only produced by the path form; a signed call keeps its target unchanged.
  co_return Admitted{admitted->name, std::nullopt};
}

boost::asio::awaitable<std::optional<Result<Admitted>>> admission(
    db::Pool pool, net::Request& request, const triggers::Config& config, model::Uuid org_id,
    model::Uuid vop_id, std::int64_t arrival_seconds) {
  const auto key = EndpointKey::from(config.endpoint_key);
  Result<Admitted> outcome;
  if (auto path = secret_path(request.head.path())) {
    std::string secret(path->secret);
    std::string rest(path->rest);
    outcome = co_await by_path(pool, key, org_id, vop_id, std::move(secret), std::move(rest));
  } else if (request.head.header(signature_header)) {
    outcome = co_await by_signature(pool, request, key, org_id, vop_id, arrival_seconds);
    // An oversized body is returned as 413 without recording a refusal.
    if (!outcome && outcome.error().status == 413) co_return outcome;
  } else {
    // Neither a secret path nor a signature header: there is nothing to admit or refuse here.
    co_return std::nullopt;
  }
  if (!outcome) {
    const ApiError refusal = outcome.error();
    co_await record_refusal(pool, config, org_id, vop_id, refusal, arrival_seconds);
  }
  co_return outcome;
}

boost::asio::awaitable<db::DbResult<std::int64_t>> admit(db::Pool pool, model::Uuid org_id,
                                                         model::Uuid vop_id) {
  // The upsert counts this call in the current database minute. A new minute resets the count to
  // 1.
  auto row = co_await pool.query_one(COUNT_CALL, org_id, vop_id);
  if (!row) co_return std::unexpected(std::move(row).error());
  co_return row->try_get<std::int64_t>("requests_in_minute");
}

std::int64_t retry_after(std::int64_t arrival_seconds) {
  // Seconds left until the next minute: 125 is 5 seconds in, so 55. For a negative input, -5 % 60
  // is -5 in C++, +60 gives 55, so the result is 5.
  std::int64_t into_minute = arrival_seconds % 60;
  if (into_minute < 0) into_minute += 60;
  return 60 - into_minute;
}

}  // namespace brevant_vops::endpoints

namespace brevant_vops {

boost::asio::awaitable<Result<void>> endpoint_bound(const runtime::Runtime& runtime, db::Pool pool,
                                                    model::Uuid org_id, model::Uuid vop_id,
                                                    std::int64_t arrival_seconds) {
  const limits::RuntimeLimits* base = runtime.limits();
  // Without runtime limits, calls are neither counted nor bounded.
  if (!base) co_return Result<void>{};
  BV_CO_TRY(auto limits, co_await limits::RuntimeLimits::effective(*base, pool, org_id));
  BV_CO_TRY(auto count, co_await endpoints::admit(pool, org_id, vop_id));
  // The count includes this call, so with a limit of 100 the 100th call in a minute passes and the
  // 101st is refused.
  if (count <= limits.endpoint_requests_per_minute) co_return Result<void>{};
  co_return std::unexpected(limits::RuntimeLimits::endpoint_rate_refusal(
      limits, count, endpoints::retry_after(arrival_seconds)));
}

}  // namespace brevant_vops
