/*
 * Verifies the messaging service's compact HS256 tokens. verified_payload checks the shape and the
 * alg header, recomputes the HMAC over the first two segments, compares it in constant time and
 * decodes the payload. read_colleague and read_service load the payload through Claims, which
 * refuses unknown or mistyped claims. The check functions then apply the issuer, audience, expiry,
 * lifetime and identifier rules. claimed_audience reads the unverified payload only to choose
 * which check runs.
 */
#include "auth/comms_token.h"

#include <limits>
#include <set>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "auth/base64.h"
#include "auth/refusals.h"
#include "json/strict.h"

namespace brevant_vops::auth {

namespace {

struct Segments {
  std::string_view header, payload, signature;
};

// Exactly two dots are required, so "a.b" and "a.b.c.d" are refused; empty segments such as "a..c"
// are left to decoding and the signature comparison.
std::optional<Segments> split(std::string_view token) {
  const auto a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return Segments{token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1)};
}

// A segment is usable only as strict base64url, then strict JSON, then an object; an array or
// number payload is refused.
std::optional<json::Value> decode_object(std::string_view segment) {
  auto bytes = base64url_decode(segment);
  if (!bytes) return std::nullopt;
  auto value = json::parse_strict(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// Reads the claims object member by member: a claim outside `allowed` or of the wrong type
// refuses the whole token. Repeated claims were already refused by the strict reader.
class Claims {
 public:
  explicit Claims(const json::Value& object) : object_(object) {}

  // Checks names only; the readers below check that required claims are present and of the right
  // type.
  bool only(std::initializer_list<std::string_view> allowed) const {
    for (const auto& [name, value] : object_.items()) {
      bool known = false;
      for (auto a : allowed) known = known || name == a;
      if (!known) return false;
    }
    return true;
  }

  bool text(std::string_view name, std::string& out) const {
    auto it = object_.find(name);
    if (it == object_.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  }
  bool uuid(std::string_view name, model::Uuid& out) const {
    auto it = object_.find(name);
    if (it == object_.end() || !it->is_string()) return false;
    auto id = model::Uuid::parse(it->get_ref<const std::string&>());
    if (!id) return false;
    out = *id;
    return true;
  }
  bool integer(std::string_view name, std::int64_t& out) const {
    auto it = object_.find(name);
    if (it == object_.end()) return false;
    auto n = json::as_int64(*it);
    if (!n) return false;
    out = *n;
    return true;
  }
  // Absent and null both mean none.
  template <class T, class Read>
  bool optional(std::string_view name, std::optional<T>& out, Read read) const {
    auto it = object_.find(name);
    if (it == object_.end() || it->is_null()) return true;
    T value{};
    // A present, non-null claim goes through the given reader, so a wrongly typed optional claim
    // refuses the token rather than being ignored.
    if (!(this->*read)(name, value)) return false;
    out = std::move(value);
    return true;
  }

 private:
  const json::Value& object_;
};

// Steps common to both kinds: three segments, HS256 header, signature, payload object. The
// registered claims are checked by the caller once the payload is read into its record.
std::optional<json::Value> verified_payload(std::string_view token, const CommsKey& key) {
  auto parts = split(token);
  if (!parts) return std::nullopt;
  auto header = decode_object(parts->header);
  if (!header) return std::nullopt;
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || *alg != "HS256") return std::nullopt;

  // The signed input is taken straight from the token text rather than re-encoded, so the MAC
  // covers exactly the bytes received.
  const auto signed_part = token.substr(0, parts->header.size() + 1 + parts->payload.size());
  const auto expected = base64url_encode(hmac_sha256(key.bytes, signed_part));
  // The length test comes first so that CRYPTO_memcmp never reads past either string; it compares
  // in time that does not depend on where the bytes differ.
  if (expected.size() != parts->signature.size() ||
      CRYPTO_memcmp(expected.data(), parts->signature.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  return decode_object(parts->payload);
}

bool registered_claims_hold(std::int64_t exp, const std::string& iss, const std::string& aud,
                            std::string_view audience, std::int64_t now) {
  // An exp equal to now passes here but fails the now < exp test in lifetime_holds, so a colleague
  // token with a bad label still gets the label refusal.
  return exp >= now && iss == COMMS_ISSUER && aud == audience;
}

// exp − iat, saturating instead of overflowing.
std::int64_t lifetime(std::int64_t iat, std::int64_t exp) {
  std::int64_t d;
  // For example, exp = INT64_MAX and iat = -1 overflows, saturates to the maximum and then exceeds
  // the 60-second limit.
  if (__builtin_sub_overflow(exp, iat, &d)) {
    return exp > iat ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
  }
  return d;
}

bool lifetime_holds(std::int64_t iat, std::int64_t exp, std::int64_t now) {
  // With iat=100, exp=160 and now=130, the token was issued in the past, lives 60 seconds and has
  // not expired, so it holds; exp=161 gives 61 seconds and fails.
  return iat <= now && lifetime(iat, exp) <= LONGEST_TOKEN_LIFETIME && iat < exp && now < exp;
}

std::optional<Colleague> read_colleague(const json::Value& payload) {
  Claims c(payload);
  Colleague out;
  std::optional<std::string> label;
  // Claims are read in a fixed order and the first failure stops the read; the label is stored raw
  // and trimmed later.
  if (!c.only({"iss", "aud", "colleague_id", "org_id", "run_id", "room_id", "autonomy", "iat",
               "exp", "jti", "approved_handle", "asked_by_member_id", "colleague_label"}) ||
      !c.text("iss", out.iss) || !c.text("aud", out.aud) ||
      !c.uuid("colleague_id", out.colleague_id) || !c.uuid("org_id", out.org_id) ||
      !c.uuid("run_id", out.run_id) || !c.uuid("room_id", out.room_id) ||
      !c.text("autonomy", out.autonomy) || !c.integer("iat", out.iat) ||
      !c.integer("exp", out.exp) || !c.uuid("jti", out.jti) ||
      !c.optional("approved_handle", out.approved_handle, &Claims::uuid) ||
      !c.optional("asked_by_member_id", out.asked_by_member_id, &Claims::uuid) ||
      !c.optional("colleague_label", out.colleague_label, &Claims::text)) {
    return std::nullopt;
  }
  return out;
}

std::optional<ServiceCap> read_service(const json::Value& payload) {
  Claims c(payload);
  ServiceCap out;
  if (!c.only({"iss", "aud", "org_id", "purpose", "iat", "exp", "jti"}) ||
      !c.text("iss", out.iss) || !c.text("aud", out.aud) || !c.uuid("org_id", out.org_id) ||
      !c.text("purpose", out.purpose) || !c.integer("iat", out.iat) ||
      !c.integer("exp", out.exp) || !c.uuid("jti", out.jti)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

Result<CommsKey> CommsKey::from_hex(std::string_view text) {
  auto digit = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  // Odd length and non-hex characters are refused before the minimum length is checked, so "abc"
  // reports the hex error.
  if (text.size() % 2 != 0 || !std::all_of(text.begin(), text.end(), digit)) {
    return std::unexpected(ApiError::invalid("COMMS_VOPS_SIGNING_KEY_HEX must be hex."));
  }
  if (text.size() < 64) {
    return std::unexpected(
        ApiError::invalid("COMMS_VOPS_SIGNING_KEY_HEX requires at least 32 random bytes."));
  }
  auto value = [](char c) {
    // For a letter, OR-ing with 0x20 folds upper case to lower case, so 'F' and 'f' both give 15.
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
  };
  CommsKey key;
  key.bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    key.bytes += char(value(text[i]) * 16 + value(text[i + 1]));
  }
  return key;
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // mac is sized for the largest digest; size receives the 32 bytes that SHA-256 writes.
  HMAC(EVP_sha256(), key.data(), int(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &size);
  return std::string(reinterpret_cast<const char*>(mac), size);
}

// Takes the text between the first dot and the next dot (or the end) without checking the segment
// count or the signature; a malformed token with a matching aud is still routed to its check,
// which refuses it.
std::optional<std::string> claimed_audience(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = token.substr(first + 1);
  auto payload = decode_object(rest.substr(0, rest.find('.')));
  if (!payload) return std::nullopt;
  auto aud = payload->find("aud");
  if (aud == payload->end() || !aud->is_string()) return std::nullopt;
  return aud->get<std::string>();
}

Result<Colleague> check_colleague_token(std::string_view token, const CommsKey& key,
                                        std::int64_t now) {
  auto payload = verified_payload(token, key);
  if (!payload) return std::unexpected(colleague_token_invalid());
  auto claims = read_colleague(*payload);
  if (!claims ||
      !registered_claims_hold(claims->exp, claims->iss, claims->aud, COLLEAGUE_AUDIENCE, now)) {
    return std::unexpected(colleague_token_invalid());
  }
  // A name that cannot be recorded is the messaging service's fault to fix, not an expired
  // credential, so it answers before the lifetime checks.
  if (claims->colleague_label) {
    // The trimmed label replaces the claimed one, so the returned record holds the stored form.
    BV_TRY(claims->colleague_label, colleague_label(*claims->colleague_label));
  }
  // A nil UUID in any required id, or in asked_by_member_id when it is present, refuses the token;
  // an absent asked_by_member_id is accepted.
  const bool ids = !claims->colleague_id.is_nil() && !claims->org_id.is_nil() &&
                   !claims->run_id.is_nil() && !claims->room_id.is_nil() &&
                   !claims->jti.is_nil() &&
                   !(claims->asked_by_member_id && claims->asked_by_member_id->is_nil());
  const bool autonomy = claims->autonomy == "observe" || claims->autonomy == "draft" ||
                        claims->autonomy == "act";
  if (!lifetime_holds(claims->iat, claims->exp, now) || !ids || !autonomy) {
    return std::unexpected(colleague_token_invalid());
  }
  return std::move(*claims);
}

Result<ServiceCap> check_service_token(std::string_view token, const CommsKey& key,
                                       std::int64_t now) {
  auto payload = verified_payload(token, key);
  if (!payload) return std::unexpected(service_capability_invalid());
  auto claims = read_service(*payload);
  // Unlike the colleague check, every condition here leads to the same single refusal.
  if (!claims ||
      !registered_claims_hold(claims->exp, claims->iss, claims->aud, SERVICE_AUDIENCE, now) ||
      !lifetime_holds(claims->iat, claims->exp, now) || claims->org_id.is_nil() ||
      claims->jti.is_nil() || claims->purpose != SERVICE_PURPOSE) {
    return std::unexpected(service_capability_invalid());
  }
  return std::move(*claims);
}

}  // namespace brevant_vops::auth
