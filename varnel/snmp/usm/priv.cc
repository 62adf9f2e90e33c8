/*
 * Encrypts and decrypts message payloads with DES-CBC or AES-CFB through one reusable OpenSSL
 * context. Encrypt checks its arguments, draws a salt from the process-wide counter, pads for DES
 * and hands over to Run; Decrypt takes the received salt and uses the same Run in the other
 * direction. Run alone builds the IV and talks to the cipher, so both directions derive it
 * identically. Boots, time and salt must therefore match on both sides, as a difference in an IV
 * input changes the output without raising an error.
 */
#include "varnel/snmp/usm/priv.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <random>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "varnel/snmp/usm/crypto.h"

namespace varnel::snmp::usm {
namespace {

constexpr std::size_t kDesBlock = 8;
constexpr std::size_t kDesKeyLength = 8;
constexpr std::size_t kAesBlock = 16;
// Sized for the larger block; DES uses just the first 8 bytes of the array.
constexpr std::size_t kMaxIvLength = kAesBlock;

uint64_t InitialSalt() {
  uint64_t value = 0;
  std::array<uint8_t, sizeof value> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1) {
    // Folds the bytes in from the top, so the first random byte ends up most significant.
    for (uint8_t b : bytes) value = (value << 8) | b;
    return value;
  }
  // Without OpenSSL's generator the kernel's, through random_device, still gives a start that
  // differs between runs.
  std::random_device rd;
  // The first draw is widened before the shift, as shifting a 32-bit value by 32 is undefined.
  return (uint64_t{rd()} << 32) | rd();
}

void PutBigEndian32(uint32_t v, std::span<uint8_t> out) {
  // For 0x01020304 the shifts 24, 16, 8 and 0 write 01 02 03 04. The span must hold at least four
  // bytes.
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void PutBigEndian64(uint64_t v, std::span<uint8_t> out) {
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

}  // namespace

uint64_t NextSalt() {
  // A function-local static is initialized once, even when several threads arrive together.
  // Relaxed order is enough, since callers need distinct values and no ordering of other memory.
  static std::atomic<uint64_t> counter{InitialSalt()};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

Result<Privacy> Privacy::Create() {
  (void)internal::GetAlgorithms();  // fetch at start-up, not with the first message
  Privacy out;
  out.ctx_.reset(EVP_CIPHER_CTX_new());
  if (!out.ctx_) return Fail(kErrCrypto);
  return out;
}

Privacy::~Privacy() = default;

bool Privacy::Run(PrivProtocol protocol, std::span<const uint8_t> key,
                  std::span<const uint8_t> salt, uint32_t boots, uint32_t time, bool encrypt,
                  std::span<const uint8_t> in, std::span<uint8_t> out) {
  const EVP_CIPHER* cipher = internal::GetAlgorithms().Cipher(protocol);
  // The exact key length makes the DES split below stay in range, and the upper limit exists
  // because EVP_CipherUpdate takes its length as an int. The caller must give out at least as many
  // bytes as in.
  if (cipher == nullptr || key.size() != PrivKeyLength(protocol) || salt.size() != kSaltLength ||
      in.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  std::array<uint8_t, kMaxIvLength> iv{};
  std::span<const uint8_t> cipher_key = key;
  if (protocol == PrivProtocol::kDES) {
    cipher_key = key.first(kDesKeyLength);
    for (std::size_t i = 0; i < kDesBlock; ++i) {
      // Key bytes 8 to 15 are the pre-IV, so only bytes 0 to 7 reach the cipher as its key.
      iv[i] = static_cast<uint8_t>(key[kDesKeyLength + i] ^ salt[i]);
    }
  } else {
    // Boots fill bytes 0 to 3, time 4 to 7 and the salt 8 to 15. Boots 7 and time 0x01020304 start
    // the IV with 00 00 00 07 01 02 03 04.
    PutBigEndian32(boots, std::span(iv).subspan(0, 4));
    PutBigEndian32(time, std::span(iv).subspan(4, 4));
    std::copy(salt.begin(), salt.end(), iv.begin() + 8);
  }
  EVP_CIPHER_CTX* ctx = ctx_.get();
  // With the cipher of the last message the context only takes the new key and IV; naming the
  // cipher again would make OpenSSL rebuild its state.
  const EVP_CIPHER* init_cipher = EVP_CIPHER_CTX_get0_cipher(ctx) == cipher ? nullptr : cipher;
  int len = 0;
  int tail = 0;
  // Padding is switched off because Encrypt pads DES itself and CFB needs none; OpenSSL's own
  // would lengthen the output past out. The final comparison holds the cipher to equal input and
  // output lengths.
  bool ok = EVP_CipherInit_ex2(ctx, init_cipher, cipher_key.data(), iv.data(), encrypt ? 1 : 0,
                               nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + len, &tail) == 1 &&
            static_cast<std::size_t>(len) + static_cast<std::size_t>(tail) == in.size();
  // Runs on failure too: for DES the IV is key material XORed with a salt that travels in the
  // message.
  OPENSSL_cleanse(iv.data(), iv.size());
  return ok;
}

Result<> Privacy::Encrypt(PrivProtocol protocol, std::span<const uint8_t> key, uint32_t boots,
                          uint32_t time, std::span<const uint8_t> plaintext,
                          std::vector<uint8_t>& ciphertext, Salt& salt) {
  // kNone is tested by name because its key length is 0, which an empty key would match. Refusals
  // up to here use up no salt and leave the outputs untouched.
  if (protocol == PrivProtocol::kNone || key.size() != PrivKeyLength(protocol)) {
    return Fail(Errorf("{}: {} needs a key of {} bytes, not {}", kErrEncryption, ToString(protocol),
                       PrivKeyLength(protocol), key.size()));
  }
  if (internal::GetAlgorithms().Cipher(protocol) == nullptr) {
    return Fail(Errorf("{}: {} not available from OpenSSL", kErrEncryption, ToString(protocol)));
  }
  const uint64_t counter = NextSalt();
  if (protocol == PrivProtocol::kDES) {
    PutBigEndian32(boots, std::span(salt).subspan(0, 4));
    // Takes the low 32 bits, so 0x1FFFFFFFF is written as FF FF FF FF and the next value as zeros.
    PutBigEndian32(static_cast<uint32_t>(counter), std::span(salt).subspan(4, 4));
    // For 9 bytes this is (8 - 1) % 8 = 7, giving 16; for 16 bytes the outer modulo turns 8 into
    // 0, so no block is added.
    const std::size_t pad = (kDesBlock - plaintext.size() % kDesBlock) % kDesBlock;
    // The plaintext must not be a view into ciphertext, as the resize may move that storage.
    ciphertext.resize(plaintext.size() + pad);
    // The last partial block is padded in place in the output and encrypted from there.
    std::copy(plaintext.begin(), plaintext.end(), ciphertext.begin());
    std::fill(ciphertext.begin() + static_cast<std::ptrdiff_t>(plaintext.size()), ciphertext.end(),
              static_cast<uint8_t>(pad));
    if (!Run(protocol, key, salt, boots, time, true, ciphertext, ciphertext)) {
      return Fail(kErrEncryption);
    }
    return {};
  }
  PutBigEndian64(counter, salt);
  ciphertext.resize(plaintext.size());
  if (!Run(protocol, key, salt, boots, time, true, plaintext, ciphertext)) {
    return Fail(kErrEncryption);
  }
  return {};
}

Result<> Privacy::Decrypt(PrivProtocol protocol, std::span<const uint8_t> key, uint32_t boots,
                          uint32_t time, std::span<const uint8_t> salt,
                          std::span<const uint8_t> ciphertext, std::vector<uint8_t>& plaintext) {
  if (salt.size() != kSaltLength)
    return Fail(Errorf("{}: salt of {} bytes", kErrDecryption, salt.size()));
  if (protocol == PrivProtocol::kDES && ciphertext.size() % kDesBlock != 0) {
    return Fail(
        Errorf("{}: {} bytes, not a multiple of the block", kErrDecryption, ciphertext.size()));
  }
  plaintext.resize(ciphertext.size());
  if (!Run(protocol, key, salt, boots, time, false, ciphertext, plaintext)) {
    // Drops whatever a failed run wrote. The two earlier refusals return before plaintext is
    // touched.
    plaintext.clear();
    return Fail(kErrDecryption);
  }
  return {};
}

}  // namespace varnel::snmp::usm
