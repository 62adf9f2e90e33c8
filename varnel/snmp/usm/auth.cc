/*
 * Computes and checks HMACs over messages whose MAC field counts as zeros. Create builds one
 * context per hash with its digest already bound, and Sign and Verify both go through Mac, which
 * rekeys the context of the given protocol. Mac reports failure as 0 bytes, which its callers
 * notice as fewer bytes than the field needs. Each call changes a stored context, so calls on one
 * object must not overlap.
 */
#include "varnel/snmp/usm/auth.h"

#include <algorithm>
#include <string>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include "varnel/snmp/usm/crypto.h"

namespace varnel::snmp::usm {
namespace {

// Hashed in place of the MAC field, so the message is neither changed nor copied; its size also
// caps the field length Mac accepts.
constexpr std::array<uint8_t, kMaxKeyLength> kZeros{};

}  // namespace

Result<Authenticator> Authenticator::Create() {
  const auto& algorithms = internal::GetAlgorithms();
  Authenticator out;
  if (algorithms.Hmac() == nullptr) return Fail(kErrCrypto);
  for (auto protocol : {AuthProtocol::kMD5, AuthProtocol::kSHA, AuthProtocol::kSHA224,
                        AuthProtocol::kSHA256, AuthProtocol::kSHA384}) {
    const EVP_MD* md = algorithms.Digest(protocol);
    if (md == nullptr) return Fail(kErrCrypto);
    MacCtx ctx(EVP_MAC_CTX_new(algorithms.Hmac()));
    if (!ctx) return Fail(kErrCrypto);
    // The digest is set once here; per message only the key changes.
    std::string name(EVP_MD_get0_name(md));
    // Length 0 makes OpenSSL measure the string itself. The parameter points into `name`, which
    // must therefore live until the set_params call below.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name.data(), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx.get(), params) != 1) return Fail(kErrCrypto);
    // A protocol the loop leaves out keeps a null context, for which Mac returns 0.
    out.ctx_[static_cast<std::size_t>(protocol)] = std::move(ctx);
  }
  return out;
}

Authenticator::~Authenticator() = default;

std::size_t Authenticator::Mac(AuthProtocol protocol, std::span<const uint8_t> key,
                               std::span<const uint8_t> message, std::size_t offset,
                               std::size_t length, std::span<uint8_t, EVP_MAX_MD_SIZE> out) {
  EVP_MAC_CTX* ctx = ctx_[static_cast<std::size_t>(protocol)].get();
  // An empty key may have a null data pointer, which EVP_MAC_init takes as "no new key", leaving
  // an earlier call's key in use.
  if (ctx == nullptr || key.empty() || length > kZeros.size()) return 0;
  // Written as a subtraction because offset + length could wrap around for a huge offset.
  if (offset > message.size() || length > message.size() - offset) return 0;
  if (EVP_MAC_init(ctx, key.data(), key.size(), nullptr) != 1) return 0;
  // With 120 bytes, offset 40 and length 12, this hashes bytes 0 to 39, 12 zeros, then the last 68
  // bytes.
  if (EVP_MAC_update(ctx, message.data(), offset) != 1 ||
      EVP_MAC_update(ctx, kZeros.data(), length) != 1 ||
      EVP_MAC_update(ctx, message.data() + offset + length, message.size() - offset - length) !=
          1) {
    return 0;
  }
  std::size_t len = 0;
  if (EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1) return 0;
  return len;
}

Result<> Authenticator::Sign(AuthProtocol protocol, std::span<const uint8_t> key,
                             std::span<uint8_t> message, std::size_t offset) {
  const std::size_t length = MacLength(protocol);
  if (length == 0 || offset > message.size() || length > message.size() - offset) {
    return Fail(kErrAuthParams);
  }
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  const std::size_t n = Mac(protocol, key, message, offset, length, mac);
  if (n < length) return Fail(kErrCrypto);
  // Keeps only the leading `length` bytes of the digest. Every failure returns before this write,
  // so a refused message stays as it was.
  std::copy_n(mac.begin(), length, message.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

bool Authenticator::Verify(AuthProtocol protocol, std::span<const uint8_t> key,
                           std::span<const uint8_t> message, std::size_t offset,
                           std::size_t length) {
  if (length == 0 || length != MacLength(protocol)) return false;
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  const std::size_t n = Mac(protocol, key, message, offset, length, mac);
  if (n < length) return false;
  // Reached only when Mac accepted the range, so the field lies inside the message.
  return CRYPTO_memcmp(mac.data(), message.data() + offset, length) == 0;
}

}  // namespace varnel::snmp::usm
