/*
 * Loads the service's RSA identity key, derives its key id and public JWK, optionally adds a
 * previous public JWK, and signs short-lived RS256 statements. from_env reads the PEM file and
 * hands it to from_pem, which parses, checks and probe-signs the key before storing it. An
 * optional previous JWK then goes through with_previous_public_jwk, which validates it with
 * public_key_kid. sign builds the header and claims, and rs256 signs them through a per-thread
 * cached OpenSSL context; failing OpenSSL paths return through cleared.
 */
#include "identity/signer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "identity/encoding.h"
#include "config/env.h"

namespace brevant_vops::identity {

namespace {

constexpr std::string_view pem_message = "The vops identity key must be a PKCS#1 or PKCS#8 RSA PEM.";
constexpr std::string_view previous_message =
    "VOPS_IDENTITY_PREVIOUS_PUBLIC_JWK_PATH must name one distinct public RS256 JWK exported by "
    "vops identity public-jwk, with no private fields.";

// Binds an OpenSSL free function into the type, so each unique_ptr alias below releases its handle
// with the matching call on every return path.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// OpenSSL keeps failures in a per-thread queue; a stale entry would be read later as the
// failure of an unrelated call (a TLS handshake, say), so every failed call here empties it.
template <class T>
T cleared(T value) {
  ERR_clear_error();
  return value;
}

// An encrypted key would otherwise make OpenSSL ask for a passphrase on the terminal.
int no_passphrase(char*, int, int, void*) { return -1; }

// Reads the whole file in 16 KiB chunks, retrying reads interrupted by a signal; O_CLOEXEC keeps
// the descriptor out of processes started later, and both exit paths close it.
std::optional<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    return cleared(std::optional<std::string>());
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// SHA-256 of the PKCS#1 RSAPublicKey DER, in lowercase hex.
std::optional<std::string> kid_of(const EVP_PKEY* pkey) {
  // The first call with a null buffer only measures the DER; the second writes through out, a copy
  // of the buffer pointer, because i2d_PublicKey advances the pointer it is given.
  int length = i2d_PublicKey(pkey, nullptr);
  if (length <= 0) return cleared(std::optional<std::string>());
  std::string der(static_cast<std::size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_PublicKey(pkey, &out) != length) return cleared(std::optional<std::string>());
  auto digest = sha256(der);
  if (!digest) return std::nullopt;
  return lower_hex(*digest);
}

std::optional<std::string> big_endian(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return cleared(std::optional<std::string>());
  BnPtr bn(raw);
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(bytes.data()));
  return bytes;
}

// RS256 is RSA PKCS#1 v1.5 over the input's SHA-256 digest. Each thread keeps a signing
// context made once for the key: set up per statement, the context fetches its algorithms
// from the provider again every time, which costs a visit more than the digest does. The
// context holds a reference on its key, so a key at the same address is the same key.
struct ThreadSigningContext {
  const EVP_PKEY* key = nullptr;
  PkeyCtxPtr ctx;
};

// Returns this thread's cached context when it was built for pkey; otherwise builds one with
// PKCS#1 v1.5 padding and SHA-256 and replaces the cache, freeing the previous context.
EVP_PKEY_CTX* signing_context(EVP_PKEY* pkey) {
  thread_local ThreadSigningContext cached;
  // One key is cached per thread, so signing alternately with two keys rebuilds the context at
  // each switch; a failed build returns null and leaves the old cache as it was.
  if (cached.key == pkey && cached.ctx) return cached.ctx.get();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
    return nullptr;
  cached.ctx = std::move(ctx);
  cached.key = pkey;
  return cached.ctx.get();
}

std::optional<std::string> rs256(EVP_PKEY* pkey, std::string_view input) {
  EVP_PKEY_CTX* ctx = signing_context(pkey);
  if (!ctx) return cleared(std::optional<std::string>());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The context already names SHA-256, so EVP_PKEY_sign takes this 32-byte digest and applies the
  // PKCS#1 v1.5 encoding itself.
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::size_t length = 0;
  // A null output buffer asks only for the signature size, the modulus length in bytes (256 for a
  // 2048-bit key); the second call writes into a buffer of that size, then resize trims to what it
  // reports.
  if (EVP_PKEY_sign(ctx, nullptr, &length, digest, sizeof digest) != 1)
    return cleared(std::optional<std::string>());
  std::string signature(length, '\0');
  if (EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length, digest,
                    sizeof digest) != 1)
    return cleared(std::optional<std::string>());
  signature.resize(length);
  return signature;
}

// A JWK member that must be minimal unsigned big-endian bytes in strict base64url.
std::optional<std::string> integer_member(const json::Value& jwk, const char* name) {
  auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) return std::nullopt;
  auto bytes = base64url_decode(it->get_ref<const std::string&>());
  // An empty value or a leading zero byte is not minimal: "AQAB" (01 00 01) passes, while "AAEAAQ"
  // (00 01 00 01) names the same number and is refused.
  if (!bytes || bytes->empty() || (*bytes)[0] == '\0') return std::nullopt;
  return bytes;
}

bool string_member_is(const json::Value& jwk, const char* name, std::string_view expected) {
  auto it = jwk.find(name);
  return it != jwk.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// Expects a non-empty value with a nonzero first byte, which integer_member guarantees. A 256-byte
// modulus starting 0x80 gives 255 * 8 + 8 = 2048 bits; starting 0x7F gives 2047, which
// public_key_kid refuses.
int bit_length(const std::string& big_endian_bytes) {
  auto first = static_cast<unsigned char>(big_endian_bytes[0]);
  int bits = 0;
  while (first) {
    ++bits;
    first >>= 1;
  }
  return static_cast<int>(big_endian_bytes.size() - 1) * 8 + bits;
}

// Builds an RSA public key from raw n and e through an OpenSSL parameter list, then returns it
// only if EVP_PKEY_public_check accepts it.
PkeyPtr public_key(const std::string& n, const std::string& e) {
  BnPtr bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr));
  BnPtr bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr));
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !builder) return cleared(PkeyPtr());
  if (OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1)
    return cleared(PkeyPtr());
  ParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return cleared(PkeyPtr());
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return cleared(PkeyPtr());
  PkeyPtr pkey(raw);
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return cleared(PkeyPtr());
  return pkey;
}

}  // namespace

// Holds the OpenSSL key behind a shared const pointer, so copies of a signer share one key and the
// header needs no OpenSSL type.
struct IdentitySigner::Key {
  PkeyPtr pkey;
};

Caller Caller::anonymous() { return Caller{}; }

Caller Caller::member(model::Uuid member_id, std::optional<std::string> email,
                      std::optional<std::string> role) {
  Caller c;
  c.kind = Kind::member;
  c.id = member_id;
  c.email = std::move(email);
  c.role = std::move(role);
  return c;
}

Caller Caller::member(const auth::Member& member) {
  return Caller::member(member.member_id, member.email, member.role);
}

Caller Caller::machine(std::string name) {
  Caller c;
  c.kind = Kind::machine;
  c.name = std::move(name);
  return c;
}

Caller Caller::colleague(model::Uuid colleague_id) {
  Caller c;
  c.kind = Kind::colleague;
  c.id = colleague_id;
  return c;
}

// The kid returned is recomputed from the decoded n and e, never read from the JWK, so callers
// compare it with the JWK's own kid to catch a mismatch.
std::optional<std::string> public_key_kid(const json::Value& jwk) {
  if (!jwk.is_object()) return std::nullopt;
  if (!string_member_is(jwk, "kty", "RSA") || !string_member_is(jwk, "alg", "RS256") ||
      !string_member_is(jwk, "use", "sig"))
    return std::nullopt;
  auto n = integer_member(jwk, "n");
  if (!n) return std::nullopt;
  auto e = integer_member(jwk, "e");
  if (!e) return std::nullopt;
  int bits = bit_length(*n);
  if (bits > 4096 || bits < 2048) return std::nullopt;
  auto pkey = public_key(*n, *e);
  if (!pkey) return std::nullopt;
  return kid_of(pkey.get());
}

// Reads the PEM from the required path, builds the signer with from_pem, then adds the previous
// public JWK only when its variable is set.
Result<IdentitySigner> IdentitySigner::from_env() {
  auto path = config::env_text("VOPS_IDENTITY_PRIV_KEY_PATH");
  if (!path || path->empty())
    return std::unexpected(ApiError(503, "IDENTITY_KEY_CONFIG_INVALID",
                                    "VOPS_IDENTITY_PRIV_KEY_PATH is required; see README.md."));
  auto pem = read_file(*path);
  if (!pem)
    return std::unexpected(
        ApiError(503, "IDENTITY_KEY_CONFIG_INVALID",
                 "Cannot read VOPS_IDENTITY_PRIV_KEY_PATH; check its path and permissions."));
  BV_TRY(auto signer, from_pem(*pem));

  auto previous_refusal = [] {
    return std::unexpected(ApiError(503, "IDENTITY_PREVIOUS_KEY_INVALID", previous_message));
  };
  auto previous_path = config::env_bytes("VOPS_IDENTITY_PREVIOUS_PUBLIC_JWK_PATH");
  // An unset variable means no previous key; one that is set but empty or not valid UTF-8 is
  // refused rather than ignored.
  if (!previous_path) return signer;
  if (previous_path->empty() || !config::valid_utf8(*previous_path)) return previous_refusal();
  auto text = read_file(*previous_path);
  if (!text) return previous_refusal();
  auto jwk = json::parse_strict(*text);
  if (!jwk) return previous_refusal();
  return std::move(signer).with_previous_public_jwk(std::move(*jwk));
}

Result<IdentitySigner> IdentitySigner::from_pem(std::string_view pem) {
  auto not_rsa_pem = [] { return std::unexpected(ApiError::invalid(pem_message)); };
  if (!config::valid_utf8(pem)) return not_rsa_pem();
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return cleared(not_rsa_pem());
  // PEM_read_bio_PrivateKey takes both "PRIVATE KEY" (PKCS#8) and "RSA PRIVATE KEY" (PKCS#1);
  // other key types pass it and are refused just below.
  PkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  if (!pkey || EVP_PKEY_is_a(pkey.get(), "RSA") != 1) return cleared(not_rsa_pem());
  if (EVP_PKEY_get_bits(pkey.get()) < 2048)
    return std::unexpected(ApiError::invalid("The vops identity key must be at least 2048 bits."));

  IdentitySigner signer;
  auto kid = kid_of(pkey.get());
  auto n = big_endian(pkey.get(), OSSL_PKEY_PARAM_RSA_N);
  auto e = big_endian(pkey.get(), OSSL_PKEY_PARAM_RSA_E);
  // These calls read a key that already loaded, so a failure is reported as internal rather than
  // as bad input.
  if (!kid || !n || !e) return std::unexpected(ApiError::internal());
  signer.kid_ = *kid;
  signer.public_jwk_ = json::Value{{"kid", *kid}, {"kty", "RSA"}, {"use", "sig"},
                                   {"alg", "RS256"}, {"n", base64url(*n)}, {"e", base64url(*e)}};
  // A key that loads but cannot sign (a restricted provider, say) must stop start-up rather
  // than fail every forwarded request later.
  if (!rs256(pkey.get(), "probe"))
    return std::unexpected(ApiError::invalid("The vops identity key cannot sign RS256."));
  // The key is stored only after the probe signs. The probe also fills this thread's
  // signing-context cache, and moving the unique_ptr keeps the EVP_PKEY address, so that cache
  // still matches.
  signer.key_ = std::make_shared<const Key>(Key{std::move(pkey)});
  // Written here and again by with_previous_public_jwk, the two places that set keys, so the
  // served text matches the keys held.
  signer.jwks_text_ = std::make_shared<const std::string>(json::write(signer.jwks()));
  return signer;
}

// Accepts exactly the six public members, with a kid equal to the one public_key_kid computes from
// n and e; a JWK that also carries a private member such as "d" has seven members and is refused
// at the size check.
Result<IdentitySigner> IdentitySigner::with_previous_public_jwk(json::Value jwk) && {
  auto refusal = std::unexpected(ApiError(503, "IDENTITY_PREVIOUS_KEY_INVALID", previous_message));
  if (!jwk.is_object() || jwk.size() != 6) return refusal;
  for (const char* name : {"kid", "kty", "use", "alg", "n", "e"})
    if (!jwk.contains(name)) return refusal;
  auto computed = public_key_kid(jwk);
  const auto& kid = jwk["kid"];
  if (!computed || !kid.is_string() || kid.get_ref<const std::string&>() != *computed)
    return refusal;
  // Since the kid is derived from the key material, a previous key equal to the current one is
  // refused here.
  if (*computed == kid_) return refusal;
  previous_ = std::move(jwk);
  jwks_text_ = std::make_shared<const std::string>(json::write(jwks()));
  return std::move(*this);
}

// Builds the header and claims, base64url-encodes both, signs "header.claims" with the current key
// and appends the encoded signature as the third segment.
Result<std::string> IdentitySigner::sign(std::string_view audience, const model::Uuid& org_id,
                                         const model::Uuid& vop_id, const Caller& caller) const {
  // Whole seconds since the epoch on the system clock; iat and nbf take this value and exp adds
  // 60, so iat 1000 gives exp 1060.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::string sub;
  std::string_view caller_kind;
  switch (caller.kind) {
    case Caller::Kind::anonymous:
      sub = "anonymous";
      caller_kind = "anonymous";
      break;
    case Caller::Kind::member:
      sub = caller.id ? caller.id->str() : std::string();
      caller_kind = "member";
      break;
    case Caller::Kind::machine:
      sub = "machine:" + caller.name;
      caller_kind = "machine";
      break;
    case Caller::Kind::colleague:
      sub = caller.id ? caller.id->str() : std::string();
      caller_kind = "colleague";
      break;
  }

  json::Ordered header = {{"typ", "JWT"}, {"alg", "RS256"}, {"kid", kid_}};
  json::Ordered claims;
  claims["iss"] = "brevant-vops";
  claims["aud"] = std::string(audience);
  claims["sub"] = sub;
  claims["org_id"] = org_id.str();
  claims["vop_id"] = vop_id.str();
  claims["iat"] = now;
  claims["nbf"] = now;
  claims["exp"] = now + 60;
  std::string jti;
  // Failure to make a fresh UUID becomes an internal error instead of an exception leaving sign.
  try {
    jti = model::Uuid::v4().str();
  } catch (const std::exception&) {
    return std::unexpected(ApiError::internal());
  }
  claims["jti"] = jti;
  claims["caller_kind"] = std::string(caller_kind);
  // Email and role are emitted only for member callers; on any other kind they are dropped.
  if (caller.kind == Caller::Kind::member) {
    if (caller.email) claims["email"] = *caller.email;
    if (caller.role) claims["role"] = *caller.role;
  }

  std::string claims_text;
  // Anonymous statements are written from a json::Value copy with org_id removed, so they carry no
  // org_id claim; other kinds are written from the claims object as built.
  if (caller.kind == Caller::Kind::anonymous) {
    json::Value sorted(claims);
    sorted.erase("org_id");
    claims_text = json::write(sorted);
  } else {
    claims_text = json::write(claims);
  }
  std::string input = base64url(json::write(header)) + "." + base64url(claims_text);
  // Requires a signer built through from_pem, directly or via from_env, since key_ is dereferenced
  // here; a signing failure becomes an internal error.
  auto signature = rs256(key_->pkey.get(), input);
  if (!signature) return std::unexpected(ApiError::internal());
  return input + "." + base64url(*signature);
}

json::Value IdentitySigner::jwks() const {
  json::Value keys = json::Value::array({public_jwk_});
  if (previous_) keys.push_back(*previous_);
  return json::Value{{"keys", std::move(keys)}};
}

}  // namespace brevant_vops::identity
