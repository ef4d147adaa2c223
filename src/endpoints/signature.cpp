/*
 * Parses and checks the parts of an endpoint call. secret_path splits a secret-address path, parse
 * reads the signature header, message rebuilds the signed text, fresh checks the timestamp window
 * and verifies compares HMACs in constant time. stale and refused build the two 401 refusals, and
 * wrong_service_key logs when no stored secret can be derived again.
 */
#include "endpoints/signature.h"

#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "endpoints/encoding.h"
#include "endpoints/guide.h"
#include "model/decimal.h"
#include "log/log.h"
#include "log/targets.h"
#include "model/hex.h"

namespace brevant_vops::endpoints {

namespace {


// Strips the six ASCII whitespace characters from both ends, so "t=5, v1=…" parses like
// "t=5,v1=…".
std::string_view trim(std::string_view text) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
                                      c == '\f' || c == '\v'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  return text;
}

// Exactly 64 characters that model::hex_digit accepts, or nothing; 63 characters or one rejected
// digit gives nullopt.
std::optional<std::array<std::uint8_t, 32>> hex32(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = model::hex_digit(text[2 * i]), lo = model::hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // hi * 16 + lo is at most 255, so the cast loses nothing.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

// After the prefix, "abc/stripe" gives secret "abc" and rest "/stripe"; "abc" alone gives rest
// "/", and a path ending at the prefix gives an empty secret.
std::optional<SecretPath> secret_path(std::string_view path) {
  if (path.size() < secret_prefix_path.size() || !path.starts_with(secret_prefix_path))
    return std::nullopt;
  std::string_view after = path.substr(secret_prefix_path.size());
  auto slash = after.find('/');
  if (slash == std::string_view::npos) return SecretPath{after, "/"};
  return SecretPath{after.substr(0, slash), after.substr(slash)};
}

std::optional<Signature> parse(std::string_view header) {
  std::optional<std::int64_t> t;
  std::optional<std::array<std::uint8_t, 32>> v1;
  // Splits on commas and skips parts without '=' and unknown keys. Only the first usable t and v1
  // are kept, so a later duplicate cannot replace them, while a first v1 that is not 64 hex digits
  // leaves room for a later valid one.
  while (true) {
    auto comma = header.find(',');
    std::string_view part = trim(header.substr(0, comma));
    if (auto eq = part.find('='); eq != std::string_view::npos) {
      std::string_view key = part.substr(0, eq), value = part.substr(eq + 1);
      if (key == "t" && !t) t = model::parse_decimal<std::int64_t>(value);
      if (key == "v1" && !v1) v1 = hex32(value);
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // Both are required; "t=5" alone, or a v1 with no t, gives nothing.
  if (!t || !v1) return std::nullopt;
  return Signature{*t, *v1};
}

std::optional<std::string> message(std::string_view method, std::string_view target,
                                   std::int64_t t, std::span<const std::uint8_t> body) {
  // A newline in the method or target would let different parts join into the same message, so
  // such a request has no message.
  if (method.find('\n') != std::string_view::npos || target.find('\n') != std::string_view::npos)
    return std::nullopt;
  std::string out;
  // The 24 extra bytes cover the four newlines and t, whose decimal text is at most 20 characters.
  out.reserve(signed_first_line.size() + method.size() + target.size() + body.size() + 24);
  out.append(signed_first_line).append("\n").append(method).append("\n").append(target);
  out.append("\n").append(std::to_string(t)).append("\n");
  out.append(reinterpret_cast<const char*>(body.data()), body.size());
  return out;
}

bool fresh(std::int64_t t, std::int64_t server_time) {
  // Compared in 128 bits: a `t` near either end of the 64-bit range must not overflow.
  const __int128 skew = static_cast<__int128>(server_time) - t;
  // Both bounds are inclusive: with server time 1000, t from 700 through 1300 passes and 1301 does
  // not.
  return skew <= tolerance_seconds && skew >= -tolerance_seconds;
}

bool verifies(std::string_view secret, std::string_view signed_message,
              const std::array<std::uint8_t, 32>& v1) {
  const auto key = std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
  const auto msg = std::span(reinterpret_cast<const std::uint8_t*>(signed_message.data()),
                             signed_message.size());
  const auto expected = hmac_sha256(key, msg);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not reveal how
  // much of v1 matched.
  return CRYPTO_memcmp(expected.data(), v1.data(), v1.size()) == 0;
}

ApiError stale(std::int64_t t, std::int64_t server_time) {
  // skew is server time minus t, so a timestamp from the future gives a negative skew_seconds
  // while the message shows its magnitude.
  const __int128 skew = static_cast<__int128>(server_time) - t;
  const __int128 abs_skew = skew < 0 ? -skew : skew;
  // Out of the window means the skew is at least 301; clamp what cannot be shown in 64 bits.
  auto clamp = [](__int128 v) -> std::int64_t {
    if (v > INT64_MAX) return INT64_MAX;
    if (v < INT64_MIN) return INT64_MIN;
    return static_cast<std::int64_t>(v);
  };
  const std::string abs_text = abs_skew > static_cast<__int128>(UINT64_MAX)
                                   ? std::to_string(UINT64_MAX)
                                   : std::to_string(static_cast<std::uint64_t>(abs_skew));
  return ApiError(401, "ENDPOINT_TIMESTAMP_STALE",
                  "This request was signed " + abs_text +
                      " seconds away from this server's clock, and signatures are only accepted "
                      "within " +
                      std::to_string(tolerance_seconds) +
                      " seconds — send it again with a current timestamp, and check the "
                      "sending machine's clock if this keeps happening.")
      .details({{"action",
                 "Sign a fresh timestamp and send it again; if the skew is constant, correct the "
                 "sender's clock."},
                {"limit", "signature timestamp age"},
                {"sent_at", t},
                {"server_time", server_time},
                {"skew_seconds", clamp(skew)},
                {"window_seconds", tolerance_seconds}});
}

// Takes no inputs, so the body is identical for an unknown secret, a revoked one or a bad
// signature.
ApiError refused() {
  return ApiError(401, "ENDPOINT_CREDENTIAL_REQUIRED",
                  "This vop did not accept the credential in this request. Send it to the vop's "
                  "full secret address, or sign it with the vop's endpoint secret; both are on "
                  "the vop's Triggers screen, and a secret that has been revoked stops working "
                  "immediately.")
      .details({{"action", "Check the secret on the vop's Triggers screen, or mint a new one there."},
                {"scheme", scheme()},
                {"secret_address", "https://{vop}.{org}.{domain}/__vops/e/{secret}"}});
}

// Logs only the org and vop ids, never the key or any secret.
void wrong_service_key(const model::Uuid& org_id, const model::Uuid& vop_id) {
  log::warn(log::target::endpoints,
            "This vop's endpoint secrets were minted under a different VOPS_ENDPOINT_KEY, so "
            "none of them can be accepted. Restore the previous key, or mint new secrets. No "
            "secret value logged.",
            {{"kind", "endpoint_secret_service_key_mismatch"},
             {"org", org_id.str()},
             {"vop", vop_id.str()}});
}

}  // namespace brevant_vops::endpoints
