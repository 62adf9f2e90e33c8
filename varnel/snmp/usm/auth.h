// File: varnel/snmp/usm/auth.h
//
// Message authentication (RFC 3414 §6-7, RFC 7860): HMAC-MD5-96, HMAC-SHA-96 and
// HMAC-SHA-224/256/384 with MACs of 16/24/32 bytes, computed over the whole serialized
// message with msgAuthenticationParameters zeroed.
//
// The message codec meets this class on byte spans: the encoder leaves a zeroed placeholder of
// MacLength(protocol) bytes at a known offset and Sign fills it in; the decoder reports the
// offset and length of the received parameters and Verify checks them without copying the
// message.
//
//   auto auth = Authenticator::Create();
//   auth->Sign(keys.auth, keys.auth_key.bytes(), message, placeholder_offset);
//   bool ok = auth->Verify(keys.auth, keys.auth_key.bytes(), message, offset, length);
//
// HMAC is fetched once per process; an Authenticator keeps one OpenSSL context per hash and
// rekeys it per message, so no algorithm is looked up per message.
//
// Thread contract: an Authenticator is used by one thread at a time (one per event loop).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <openssl/evp.h>

#include "varnel/base/error.h"
#include "varnel/snmp/usm/protocols.h"

namespace varnel::snmp::usm {

inline constexpr Sentinel kErrAuthParams{"snmp: usm: bad authentication parameters"};

class Authenticator {
 public:
  // Fails with kErrCrypto when OpenSSL cannot provide a context.
  static Result<Authenticator> Create();

  Authenticator(Authenticator&&) noexcept = default;
  Authenticator& operator=(Authenticator&&) noexcept = default;
  ~Authenticator();

  // Writes the MAC of `message` (taken with the placeholder zeroed) into the MacLength(protocol)
  // bytes at `offset`. Fails with kErrAuthParams when the placeholder does not fit in the
  // message or `protocol` is kNone, with kErrCrypto when OpenSSL fails.
  Result<> Sign(AuthProtocol protocol, std::span<const uint8_t> key, std::span<uint8_t> message,
                std::size_t offset);

  // Whether the `length` bytes at `offset` are the MAC of `message` with those bytes zeroed.
  // False as well when `length` is not MacLength(protocol), the range leaves the message or
  // `protocol` is kNone. The comparison takes the same time wherever the bytes differ.
  [[nodiscard]] bool Verify(AuthProtocol protocol, std::span<const uint8_t> key,
                            std::span<const uint8_t> message, std::size_t offset,
                            std::size_t length);

 private:
  struct CtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
  };
  using MacCtx = std::unique_ptr<EVP_MAC_CTX, CtxFree>;
  static constexpr std::size_t kProtocols = 6;  // AuthProtocol, kNone included

  Authenticator() = default;
  // The full HMAC of `message` with [offset, offset + length) read as zeros; 0 on failure.
  std::size_t Mac(AuthProtocol protocol, std::span<const uint8_t> key,
                  std::span<const uint8_t> message, std::size_t offset, std::size_t length,
                  std::span<uint8_t, EVP_MAX_MD_SIZE> out);

  std::array<MacCtx, kProtocols> ctx_{};
};

}  // namespace varnel::snmp::usm
