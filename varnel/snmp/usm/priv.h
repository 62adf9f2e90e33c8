// File: varnel/snmp/usm/priv.h
//
// Privacy of the scoped PDU and the salts it needs.
//
//   DES-CBC (RFC 3414 §8.1.1): key = first 8 bytes of the 16-byte privacy key, pre-IV = last
//     8; salt = engine boots (4 bytes) || 32 bits of the salt counter; IV = pre-IV XOR salt;
//     the plaintext is padded to a multiple of 8 (pad bytes carry the pad count, as net-snmp
//     writes them). DES comes from OpenSSL's legacy provider in a private library context.
//   AES-CFB128 with 128, 192 or 256-bit keys (RFC 3826): salt = 64 bits of the salt counter;
//     IV = engine boots || engine time || salt, each big-endian; no padding.
//
// The salt travels as msgPrivacyParameters (8 bytes). NextSalt() is one counter for the whole
// process, started at a random value and advanced atomically, so that no two messages under
// one key share a salt however many devices and threads share that key.
//
// Ciphers are fetched once per process; a Privacy keeps one reusable cipher context.
//
// Thread contract: NextSalt() from any thread. A Privacy is used by one thread at a time (one
// per event loop).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "varnel/base/error.h"
#include "varnel/snmp/usm/protocols.h"

namespace varnel::snmp::usm {

// A message that cannot be decrypted: salt of the wrong length, DES ciphertext not a multiple
// of 8 bytes, a privacy key of the wrong length.
inline constexpr Sentinel kErrDecryption{"snmp: usm: decryption error"};
inline constexpr Sentinel kErrEncryption{"snmp: usm: encryption error"};

// The next value of the process-wide salt counter.
uint64_t NextSalt();

using Salt = std::array<uint8_t, kSaltLength>;

class Privacy {
 public:
  // Fails with kErrCrypto when OpenSSL cannot provide a context.
  static Result<Privacy> Create();

  Privacy(Privacy&&) noexcept = default;
  Privacy& operator=(Privacy&&) noexcept = default;
  ~Privacy();

  // Encrypts `plaintext` into `ciphertext` (resized) under a fresh salt, written to `salt`.
  // `boots` and `time` are the values the message carries. Fails with kErrEncryption:
  //   "snmp: usm: encryption error: AES needs a key of 16 bytes, not 24"
  //   "snmp: usm: encryption error: DES not available from OpenSSL" (no legacy provider)
  //   "snmp: usm: encryption error" (OpenSSL failed)
  Result<> Encrypt(PrivProtocol protocol, std::span<const uint8_t> key, uint32_t boots,
                   uint32_t time, std::span<const uint8_t> plaintext,
                   std::vector<uint8_t>& ciphertext, Salt& salt);

  // Decrypts into `plaintext` (resized; DES leaves its padding, which the BER reader ignores).
  // `salt` is msgPrivacyParameters as received. Fails with kErrDecryption.
  Result<> Decrypt(PrivProtocol protocol, std::span<const uint8_t> key, uint32_t boots,
                   uint32_t time, std::span<const uint8_t> salt,
                   std::span<const uint8_t> ciphertext, std::vector<uint8_t>& plaintext);

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  };
  Privacy() = default;
  // Runs the cipher over `in` into `out` (same length); false on any failure.
  bool Run(PrivProtocol protocol, std::span<const uint8_t> key, std::span<const uint8_t> salt,
           uint32_t boots, uint32_t time, bool encrypt, std::span<const uint8_t> in,
           std::span<uint8_t> out);

  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
};

}  // namespace varnel::snmp::usm
