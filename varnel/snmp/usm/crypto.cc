/*
 * Fetches the OpenSSL algorithms once and lends them out by protocol. A failed fetch does not stop
 * construction: it leaves a null pointer, which the lookups pass on, so users must check for null
 * before use. Borrowed pointers stay owned by the single shared object and must not be freed by
 * callers.
 */
#include "varnel/snmp/usm/crypto.h"

#include <openssl/core_names.h>
#include <openssl/provider.h>

namespace varnel::snmp::usm::internal {

Algorithms::Algorithms() {
  md5_ = EVP_MD_fetch(nullptr, "MD5", nullptr);
  sha1_ = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  sha224_ = EVP_MD_fetch(nullptr, "SHA224", nullptr);
  sha256_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  sha384_ = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  hmac_ = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  aes128_ = EVP_CIPHER_fetch(nullptr, "AES-128-CFB", nullptr);
  aes192_ = EVP_CIPHER_fetch(nullptr, "AES-192-CFB", nullptr);
  aes256_ = EVP_CIPHER_fetch(nullptr, "AES-256-CFB", nullptr);
  legacy_ctx_ = OSSL_LIB_CTX_new();
  // Each step needs the one before, so without the legacy provider only des_ stays null and the
  // other algorithms still work.
  if (legacy_ctx_ != nullptr) legacy_ = OSSL_PROVIDER_load(legacy_ctx_, "legacy");
  if (legacy_ != nullptr) des_ = EVP_CIPHER_fetch(legacy_ctx_, "DES-CBC", nullptr);
}

// DES goes before the provider that implements it, and the library context goes last because both
// came from it. The free functions accept null, so a partly failed construction is cleaned up too.
Algorithms::~Algorithms() {
  EVP_CIPHER_free(des_);
  EVP_CIPHER_free(aes256_);
  EVP_CIPHER_free(aes192_);
  EVP_CIPHER_free(aes128_);
  EVP_MAC_free(hmac_);
  EVP_MD_free(sha384_);
  EVP_MD_free(sha256_);
  EVP_MD_free(sha224_);
  EVP_MD_free(sha1_);
  EVP_MD_free(md5_);
  if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
  OSSL_LIB_CTX_free(legacy_ctx_);
}

const EVP_MD* Algorithms::Digest(AuthProtocol protocol) const {
  switch (protocol) {
    case AuthProtocol::kNone:
      return nullptr;
    case AuthProtocol::kMD5:
      return md5_;
    case AuthProtocol::kSHA:
      return sha1_;
    case AuthProtocol::kSHA224:
      return sha224_;
    case AuthProtocol::kSHA256:
      return sha256_;
    case AuthProtocol::kSHA384:
      return sha384_;
  }
  // Reached only for a value outside the enumerators. With no default label, compilers can warn
  // when a new protocol is missing above.
  return nullptr;
}

const EVP_CIPHER* Algorithms::Cipher(PrivProtocol protocol) const {
  switch (protocol) {
    case PrivProtocol::kNone:
      return nullptr;
    case PrivProtocol::kDES:
      return des_;
    case PrivProtocol::kAES:
      return aes128_;
    case PrivProtocol::kAES192:
    case PrivProtocol::kAES192C:
      return aes192_;
    case PrivProtocol::kAES256:
    case PrivProtocol::kAES256C:
      return aes256_;
  }
  return nullptr;
}

const Algorithms& GetAlgorithms() {
  // Initialized on first use; threads that arrive meanwhile wait for it to finish.
  static const Algorithms algorithms;
  return algorithms;
}

std::size_t HashInto(EVP_MD_CTX* ctx, const EVP_MD* md,
                     std::initializer_list<std::span<const uint8_t>> parts,
                     std::span<uint8_t, EVP_MAX_MD_SIZE> out) {
  // A null `md` must be refused here, since OpenSSL would otherwise reuse the digest the context
  // last had.
  if (ctx == nullptr || md == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) return 0;
  // Parts are joined without separators, so {ab, c} and {a, bc} hash alike.
  for (auto part : parts) {
    if (EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) return 0;
  }
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1) return 0;
  return len;
}

}  // namespace varnel::snmp::usm::internal
