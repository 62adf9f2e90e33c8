// File: varnel/snmp/usm/crypto.h
//
// The OpenSSL algorithms this room uses, fetched once per process: the hashes of the auth
// protocols, HMAC, AES-CFB128 and DES-CBC. DES lives in OpenSSL's legacy provider, which is
// loaded into a private library context so that the rest of the process (TLS of the HTTP
// clients) keeps the default provider set. Internal to varnel/snmp/usm.
//
// Thread contract: Algorithms() may be called from any thread; the first call fetches, the
// returned object is immutable and lives until the process ends. The EVP objects it hands out
// are shared, read-only, and safe to use from many threads with per-thread contexts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include <openssl/evp.h>

#include "varnel/base/error.h"
#include "varnel/snmp/usm/protocols.h"

namespace varnel::snmp::usm {

inline constexpr Sentinel kErrCrypto{"snmp: usm: crypto library failure"};

namespace internal {

class Algorithms {
 public:
  // The hash of `protocol`; nullptr for kNone or when OpenSSL could not provide it.
  [[nodiscard]] const EVP_MD* Digest(AuthProtocol protocol) const;
  // The cipher of `protocol`; nullptr for kNone or when OpenSSL could not provide it (DES
  // without the legacy provider).
  [[nodiscard]] const EVP_CIPHER* Cipher(PrivProtocol protocol) const;
  [[nodiscard]] EVP_MAC* Hmac() const { return hmac_; }

  Algorithms(const Algorithms&) = delete;
  Algorithms& operator=(const Algorithms&) = delete;
  ~Algorithms();

 private:
  friend const Algorithms& GetAlgorithms();
  Algorithms();

  OSSL_LIB_CTX* legacy_ctx_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
  EVP_MD* md5_ = nullptr;
  EVP_MD* sha1_ = nullptr;
  EVP_MD* sha224_ = nullptr;
  EVP_MD* sha256_ = nullptr;
  EVP_MD* sha384_ = nullptr;
  EVP_MAC* hmac_ = nullptr;
  EVP_CIPHER* aes128_ = nullptr;
  EVP_CIPHER* aes192_ = nullptr;
  EVP_CIPHER* aes256_ = nullptr;
  EVP_CIPHER* des_ = nullptr;
};

const Algorithms& GetAlgorithms();

// One-shot hash of the concatenation of `parts` with `ctx` (reset first). Returns the digest
// length, 0 on failure.
std::size_t HashInto(EVP_MD_CTX* ctx, const EVP_MD* md,
                     std::initializer_list<std::span<const uint8_t>> parts,
                     std::span<uint8_t, EVP_MAX_MD_SIZE> out);

}  // namespace internal
}  // namespace varnel::snmp::usm
