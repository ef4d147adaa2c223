/*
 * Seals and opens secret values with AES-256-GCM through OpenSSL's EVP interface, parses the
 * service key from hex, and builds the associated-data strings that bind each sealed value to its
 * row. seal writes nonce, ciphertext and tag into one buffer, and open splits that same layout
 * apart again. Both refuse lengths that would not fit OpenSSL's int sizes. Key copies and failed
 * outputs are overwritten with OPENSSL_cleanse. SecretStore::encrypt checks a value's limits and
 * then seals it under the store's key.
 */
#include "secrets/key.h"

#include <climits>
#include <memory>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "model/text.h"
#include "secrets/secret_store.h"
#include "model/hex.h"

namespace brevant_vops::secrets {

namespace {

// Frees the cipher context when the unique_ptr leaves scope, on every return path of seal and
// open.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// OpenSSL takes unsigned char pointers; the bytes are only reinterpreted, not copied.
const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The cipher's lengths are ints; nothing the service seals comes near the limit, but a
// larger input must fail rather than wrap.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX) - seal_overhead; }

}  // namespace

ApiError not_configured() {
  return ApiError(503, "SECRETS_NOT_CONFIGURED",
                  "Configure the service's 32-byte VOPS_SECRET_KEY; no secret value was "
                  "returned.");
}

SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Result<SecretKey> SecretKey::from_hex(std::string_view text) {
  // The length is checked first: 64 characters for a 32-byte key.
  if (text.size() != 2 * key_size) return std::unexpected(not_configured());
  std::array<std::uint8_t, key_size> bytes{};
  for (std::size_t i = 0; i < key_size; ++i) {
    const int high = model::hex_digit(text[2 * i]);
    const int low = model::hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return std::unexpected(not_configured());
    }
    // For example, "a7" gives high 10 and low 7, so the byte is 10·16+7 = 167.
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  SecretKey key(bytes);
  // The local array is wiped once the key holds its own copy.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

Result<Sealed> SecretKey::seal(std::string_view associated_data,
                               std::string_view plaintext) const {
  if (!fits_int(plaintext.size()) || !fits_int(associated_data.size()))
    return std::unexpected(ApiError::internal());
  // For example, a 5-byte plaintext gives 12 + 5 + 16 = 33 bytes: the nonce, then the ciphertext,
  // then the tag.
  Sealed out(nonce_size + plaintext.size() + tag_size);
  unsigned char* nonce = out.data();
  if (RAND_bytes(nonce, int(nonce_size)) != 1) return std::unexpected(ApiError::internal());
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // The first EncryptUpdate has no output buffer, so it only feeds the associated data, which GCM
  // authenticates without encrypting. The length check confirms one ciphertext byte per plaintext
  // byte before the tag is written after them.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(associated_data),
                        int(associated_data.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + nonce_size, &len, bytes_of(plaintext),
                        int(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + nonce_size + len, &tail) != 1 ||
      std::size_t(len + tail) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(tag_size),
                          out.data() + nonce_size + plaintext.size()) != 1) {
    // A partly written buffer is wiped before the error is returned.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(ApiError::internal());
  }
  return out;
}

Result<std::string> SecretKey::open(std::string_view associated_data,
                                    std::span<const std::uint8_t> sealed) const {
  // Anything shorter than nonce plus tag (28 bytes) has no room for a tag and is refused before
  // any decryption.
  if (sealed.size() < seal_overhead || !fits_int(sealed.size()) ||
      !fits_int(associated_data.size()))
    return std::unexpected(ApiError::internal());
  // For example, 33 sealed bytes leave text_size 33 − 28 = 5.
  const std::size_t text_size = sealed.size() - seal_overhead;
  const unsigned char* nonce = sealed.data();
  const unsigned char* ciphertext = sealed.data() + nonce_size;
  // OpenSSL takes the expected tag through a non-const pointer; it only reads it.
  std::array<unsigned char, tag_size> tag{};
  std::copy_n(sealed.data() + nonce_size + text_size, tag_size, tag.begin());
  std::string plain(text_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // The expected tag is set before DecryptFinal_ex, which is where GCM checks it; until that call
  // succeeds the bytes in `plain` are unauthenticated.
  const bool opened =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(associated_data),
                        int(associated_data.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, ciphertext, int(text_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(tag_size), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) == 1 &&
      std::size_t(len + tail) == text_size;
  // Unauthenticated bytes never leave, and a plaintext that is not text is wiped too.
  if (!opened || !model::text::valid_utf8(plain)) {
    wipe(plain);
    return std::unexpected(ApiError::internal());
  }
  return plain;
}

std::string associated_data(const model::Uuid& org_id, std::string_view scope_kind,
                            const model::Uuid& scope_id, std::string_view name) {
  // For example, org X, scope "group", group Y and name "TOKEN" give "X/group/Y/TOKEN".
  std::string out = org_id.str();
  out += '/';
  out += scope_kind;
  out += '/';
  out += scope_id.str();
  out += '/';
  out += name;
  return out;
}

std::string database_associated_data(const model::Uuid& org_id, const model::Uuid& vop_id) {
  return org_id.str() + "/database/" + vop_id.str();
}

void wipe(std::string& text) {
  // Cleansing is skipped for an empty string; clear runs either way.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

Result<std::reference_wrapper<const SecretKey>> SecretStore::cipher() const {
  // No key loaded means 503 SECRETS_NOT_CONFIGURED for every caller that needs one.
  if (!key) return std::unexpected(not_configured());
  return std::cref(*key);
}

Result<std::optional<Sealed>> SecretStore::encrypt(const model::Uuid& org_id,
                                                   std::string_view scope_kind,
                                                   const model::Uuid& scope_id,
                                                   std::string_view name,
                                                   const std::optional<std::string>& value) const {
  BV_TRY(const SecretKey& sealing, cipher());
  // An absent value means a delete, which needs no sealing; it still passes the key check above.
  if (!value) return std::optional<Sealed>();
  // A NUL byte anywhere refuses the value, and so does a size over max_value_bytes.
  if (value->size() > max_value_bytes || value->find('\0') != std::string::npos)
    return std::unexpected(
        ApiError::invalid("Secret values must be NUL-free and at most 65536 bytes."));
  BV_TRY(auto sealed,
         sealing.seal(associated_data(org_id, scope_kind, scope_id, name), *value));
  return std::optional<Sealed>(std::move(sealed));
}

}  // namespace brevant_vops::secrets
