/*
 * Seals session tokens into cookie values with AES-256-GCM and opens them again. A sealed value is
 * base64 of a 12-byte nonce, the ciphertext and a 16-byte tag. The cookie name is authenticated as
 * associated data, so a value opens only under the name it was sealed for. session_cookie names
 * the cookie from the org slug, seals the token and formats the cookie string with its attributes.
 */
#include "auth/cookie_seal.h"

#include <limits>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "auth/auth.h"
#include "auth/base64.h"

namespace brevant_vops::auth {

namespace {

constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// The AES key is the 32 bytes starting at offset 32 of the key bytes; the bytes before that offset
// are not used in this file.
const unsigned char* aes_key(const CookieKey& key) { return key.bytes.data() + 32; }

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::optional<CookieKey> CookieKey::from_secret(std::string_view secret) {
  CookieKey key;
  // A secret shorter than the key is refused; a longer one contributes only its leading bytes.
  if (secret.size() < key.bytes.size()) return std::nullopt;
  std::copy_n(bytes_of(secret), key.bytes.size(), key.bytes.begin());
  return key;
}

std::string own_cookie_name(std::string_view org_slug) {
  return "__zn2_session_" + std::string(org_slug);
}

Result<std::string> seal_cookie(const CookieKey& key, std::string_view name, std::string_view plaintext) {
  // For example, a 10-byte token gives 12 + 10 + 16 = 38 raw bytes, which base64 turns into 52
  // characters.
  std::string out(nonce_size + plaintext.size() + tag_size, '\0');
  auto* data = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(data, nonce_size) != 1) return std::unexpected(ApiError::internal());
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The first update, which has no output buffer, feeds the name as associated data. GCM
  // ciphertext has the plaintext's length, so the tag is written directly after it.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, aes_key(key), data) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(name), int(name.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), data + nonce_size, &len, bytes_of(plaintext),
                        int(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), data + nonce_size + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size,
                          data + nonce_size + plaintext.size()) != 1) {
    return std::unexpected(ApiError::internal());
  }
  return base64_encode(out);
}

std::optional<std::string> open_cookie(const CookieKey& key, std::string_view name,
                                       std::string_view sealed) {
  auto raw = base64_decode(sealed);
  // Anything shorter than the nonce plus the tag (28 bytes) cannot have been sealed here.
  if (!raw || raw->size() < nonce_size + tag_size) return std::nullopt;
  const auto* data = bytes_of(*raw);
  const std::size_t text_size = raw->size() - nonce_size - tag_size;
  std::string plain(text_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, aes_key(key), data) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(name), int(name.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, data + nonce_size, int(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size,
                          const_cast<unsigned char*>(data + nonce_size + text_size)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) {
    return std::nullopt;
  }
  // Plaintext that is not valid UTF-8 is refused even after the tag checks out.
  if (!valid_utf8(plain)) return std::nullopt;
  return plain;
}

Result<std::string> session_cookie(const CookieKey& key, std::string_view org_slug,
                                   std::string_view session_token, std::uint64_t ttl_seconds) {
  const auto name = own_cookie_name(org_slug);
  BV_TRY(auto sealed, seal_cookie(key, name, session_token));
  // Max-Age is capped at the largest signed 64-bit value, so a larger ttl_seconds is written as
  // that maximum.
  const std::uint64_t cap = std::numeric_limits<std::int64_t>::max();
  return fmt::format("{}={}; HttpOnly; SameSite=Lax; Secure; Path=/; Max-Age={}", name, sealed,
                     std::min(ttl_seconds, cap));
}

}  // namespace brevant_vops::auth
