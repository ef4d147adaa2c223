#pragma once
// The service's one secret key and the sealed form of every secret value it keeps (vop and
// group secrets, their recovery copies, the password of each vop's database login).
//
// A sealed value is nonce (12 bytes from the operating system's random source) ‖ AES-256-GCM
// ciphertext ‖ tag (16 bytes). The associated data is not stored: it names the row that holds
// the value, so whoever opens a value rebuilds it from that row's identity, and a value copied
// to any other row fails to open.
//
//   BV_TRY(auto sealed, key.seal(secrets::associated_data(org, secrets::scope_vop, vop, name),
//                                value));
//   BV_TRY(auto plain, key.open(secrets::associated_data(org, secrets::scope_vop, vop, name),
//                               sealed));
//   … use plain …
//   secrets::wipe(plain);
//
// Nothing here logs, and no error carries a value, a key or a sealed byte.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.h"
#include "model/uuid.h"

namespace brevant_vops::secrets {

// The bytes of a `bytea` value column (the same type as db::Bytes).
using Sealed = std::vector<std::uint8_t>;

inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t nonce_size = 12;
inline constexpr std::size_t tag_size = 16;
// An empty plaintext seals to exactly this many bytes.
inline constexpr std::size_t seal_overhead = nonce_size + tag_size;

// The scope words of a secret's associated data, also stored in `secret_recovery.scope_kind`.
inline constexpr std::string_view scope_vop = "vop";
inline constexpr std::string_view scope_group = "group";

// 503 SECRETS_NOT_CONFIGURED: no key, or a VOPS_SECRET_KEY that is not one.
ApiError not_configured();

class SecretKey {
 public:
  explicit SecretKey(const std::array<std::uint8_t, key_size>& bytes) : bytes_(bytes) {}
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  // The source is wiped, so a key's bytes live in one place only.
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  ~SecretKey();

  // Exactly 64 hexadecimal digits, either case, high nibble first; anything else (another
  // length, blanks, a 0x prefix) is 503 SECRETS_NOT_CONFIGURED.
  static Result<SecretKey> from_hex(std::string_view text);

  // A fresh nonce every time, so sealing one value twice gives two different byte strings.
  // When the random source cannot deliver, nothing is sealed (500 INTERNAL_ERROR): a nonce is
  // never reused or made up. A cipher failure is 500 INTERNAL_ERROR as well.
  Result<Sealed> seal(std::string_view associated_data, std::string_view plaintext) const;

  // The plaintext, which the caller wipes (`wipe`) once it is done with it. Every failure
  // (27 bytes or fewer, which are not decrypted at all; a wrong key, associated data or byte;
  // a plaintext that is not UTF-8) is the same 500 INTERNAL_ERROR.
  Result<std::string> open(std::string_view associated_data,
                           std::span<const std::uint8_t> sealed) const;

  // The raw key, for keying an HMAC (the vops' store credentials).
  std::span<const std::uint8_t, key_size> bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, key_size> bytes_{};
};

// The associated data of a vop or group secret: "{org}/{scope}/{scope id}/{name}", ids as
// lowercase hyphenated text, the name exactly as validated.
std::string associated_data(const model::Uuid& org_id, std::string_view scope_kind,
                            const model::Uuid& scope_id, std::string_view name);

// The associated data of a vop's database password: "{org}/database/{vop}". Its shape differs
// from a secret's, so a sealed password never opens as a secret or the other way round.
std::string database_associated_data(const model::Uuid& org_id, const model::Uuid& vop_id);

// Overwrites the text's bytes (in a way the compiler cannot drop) and empties it.
void wipe(std::string& text);

}  // namespace brevant_vops::secrets
