/*
 * Makes test signers by generating a 2048-bit RSA key with OpenSSL, writing it out as PEM in
 * memory and loading that text through the signer's PEM parser; test_signer keeps one such signer
 * for the whole process.
 */
#include "test_key.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace brevant_vops::testing {

identity::IdentitySigner fresh_signer() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher or passphrase, the PEM is unencrypted, so from_pem can read it without a
  // password.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  EVP_PKEY_free(key);
  auto loaded = identity::IdentitySigner::from_pem(pem);
  if (!loaded) throw std::runtime_error(loaded.error().display());
  return std::move(*loaded);
}

std::shared_ptr<const identity::IdentitySigner> test_signer() {
  // A function-local static, so the costly key generation runs once, on the first call, and every
  // caller shares the same signer.
  static const auto signer = std::make_shared<const identity::IdentitySigner>(fresh_signer());
  return signer;
}

}  // namespace brevant_vops::testing
