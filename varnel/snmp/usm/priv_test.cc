/*
 * Checks Privacy against net-snmp in both directions, then its refusals, the isolation of the
 * legacy provider and the uniqueness of salts. PrivKey derives a real localized key for each
 * protocol, Iv rebuilds the starting IV separately from the code under test, and Plain supplies
 * predictable data. The oracle needs that IV ready-made while Privacy builds its own from boots,
 * time and salt, so equal ciphertexts also confirm the IV layout.
 */
#include "varnel/snmp/usm/priv.h"

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "varnel/snmp/usm/keys.h"
#include "varnel/snmp/usm/oracle_testing.h"

namespace varnel::snmp::usm {
namespace {

using testing::Bytes;
using testing::Hex;

// kNone is left out because Encrypt refuses it.
constexpr PrivProtocol kPrivs[] = {PrivProtocol::kDES,     PrivProtocol::kAES,
                                   PrivProtocol::kAES192,  PrivProtocol::kAES256,
                                   PrivProtocol::kAES192C, PrivProtocol::kAES256C};

// SHA yields 20 bytes, fewer than the 24 and 32 of the longer AES keys, so both extension methods
// come into play. The results are dereferenced unchecked, as these fixed inputs are expected to
// succeed.
Key PrivKey(PrivProtocol priv) {
  auto cred = MakeCredentialKeys(AuthProtocol::kSHA, priv, "authpassword", "privpassword");
  return LocalizeKeys(*cred, Hex("80001f8880e9630000d61ff449"))->priv_key;
}

// The IV the cipher starts from, as RFC 3414 §8.1.1.1 and RFC 3826 §3.1.2.1 build it.
Bytes Iv(PrivProtocol priv, const Key& key, uint32_t boots, uint32_t time, const Salt& salt) {
  if (priv == PrivProtocol::kDES) {
    Bytes iv(8);
    // The pre-IV is the second half of the 16-byte key.
    for (std::size_t i = 0; i < 8; ++i) iv[i] = key.bytes()[8 + i] ^ salt[i];
    return iv;
  }
  Bytes iv = {static_cast<uint8_t>(boots >> 24), static_cast<uint8_t>(boots >> 16),
              static_cast<uint8_t>(boots >> 8),  static_cast<uint8_t>(boots),
              static_cast<uint8_t>(time >> 24),  static_cast<uint8_t>(time >> 16),
              static_cast<uint8_t>(time >> 8),   static_cast<uint8_t>(time)};
  iv.insert(iv.end(), salt.begin(), salt.end());
  return iv;
}

Bytes Plain(std::size_t n) {
  Bytes p(n);
  // Steps by 13 modulo 256: 0x30, 0x3d, 0x4a, and at i = 16 the sum 48 + 208 wraps to 0. As 13 is
  // odd, no byte value repeats within 256 positions, so misplaced blocks show up.
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(0x30 + i * 13);
  return p;
}

// One Privacy serves all protocols and sizes in turn, so its context both keeps a cipher between
// messages and changes to another.
TEST(PrivTest, CiphertextEqualsNetSnmpsAndBothReadEachOther) {
  auto priv = Privacy::Create();
  ASSERT_TRUE(priv);
  const uint32_t boots = 7;
  // Four different bytes, so a wrong byte order in the IV would change the AES ciphertext.
  const uint32_t time = 0x01020304;
  for (auto p : kPrivs) {
    const Key key = PrivKey(p);
    // The sizes lie on and around the 8-byte DES and 16-byte AES blocks. Under DES 1, 7 and 8 all
    // give 8 bytes, 9 gives 16 and 100 gives 104; under AES several end in a partial block.
    for (std::size_t n : std::initializer_list<std::size_t>{1U, 7U, 8U, 9U, 16U, 100U, 1472U}) {
      SCOPED_TRACE(fmt::format("{} {} bytes", ToString(p), n));
      const Bytes plain = Plain(n);
      Bytes cipher;
      Salt salt{};
      ASSERT_TRUE(priv->Encrypt(p, key.bytes(), boots, time, plain, cipher, salt));
      // Can only be built after Encrypt, which picks the salt.
      const Bytes iv = Iv(p, key, boots, time, salt);
      EXPECT_EQ(cipher, testing::OracleEncrypt(p, key.bytes(), iv, plain));
      // DES pads to whole blocks; AES-CFB keeps the length.
      EXPECT_EQ(cipher.size(), p == PrivProtocol::kDES ? (n + 7) / 8 * 8 : n);
      if (p == PrivProtocol::kDES) {
        // The salt is the engine boots and the counter.
        EXPECT_EQ(Bytes(salt.begin(), salt.begin() + 4), Bytes({0, 0, 0, 7}));
      }

      Bytes back;
      ASSERT_TRUE(priv->Decrypt(p, key.bytes(), boots, time, salt, cipher, back));
      // Only the first n bytes are compared, because DES leaves its padding: for n = 9, back holds
      // 16 bytes.
      EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(n)), plain);
      Bytes oracle_back = testing::OracleDecrypt(p, key.bytes(), iv, cipher);
      // The oracle returns an empty vector on failure, and the range below would then run past its
      // end.
      ASSERT_GE(oracle_back.size(), n);
      EXPECT_EQ(Bytes(oracle_back.begin(), oracle_back.begin() + static_cast<std::ptrdiff_t>(n)),
                plain);
    }
  }
}

// Here the salt is fixed and the ciphertext comes from net-snmp, so Decrypt is tested without
// relying on Encrypt.
TEST(PrivTest, DecryptReadsNetSnmpsCiphertext) {
  auto priv = Privacy::Create();
  ASSERT_TRUE(priv);
  const Salt salt = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto p : kPrivs) {
    SCOPED_TRACE(ToString(p));
    const Key key = PrivKey(p);
    // 64 bytes are whole blocks for DES and AES alike, so nothing is padded and back can be
    // compared in full.
    const Bytes plain = Plain(64);
    const Bytes cipher = testing::OracleEncrypt(p, key.bytes(), Iv(p, key, 3, 99, salt), plain);
    Bytes back;
    ASSERT_TRUE(priv->Decrypt(p, key.bytes(), 3, 99, salt, cipher, back));
    EXPECT_EQ(back, plain);
    // The wrong time gives AES another IV, and so other bytes, but no error: the scoped PDU's
    // BER framing is what catches it.
    if (p != PrivProtocol::kDES) {
      // Time 100 instead of 99 changes one IV byte. DES is skipped because time has no part in its
      // IV.
      ASSERT_TRUE(priv->Decrypt(p, key.bytes(), 3, 100, salt, cipher, back));
      EXPECT_NE(back, plain);
    }
  }
}

TEST(PrivTest, MalformedInputsAreDecryptionErrors) {
  auto priv = Privacy::Create();
  ASSERT_TRUE(priv);
  const Key des = PrivKey(PrivProtocol::kDES);
  const Key aes = PrivKey(PrivProtocol::kAES);
  const Salt salt{};
  // Each case spoils one input. The salt and block-length cases are refused in Decrypt itself, the
  // last two when Run checks protocol and key.
  struct Case {
    const char* name;
    PrivProtocol p;
    Bytes key, salt, cipher;
  } cases[] = {
      {"short salt", PrivProtocol::kAES, Bytes(aes.bytes().begin(), aes.bytes().end()), Bytes(7),
       Bytes(16)},
      {"long salt", PrivProtocol::kDES, Bytes(des.bytes().begin(), des.bytes().end()), Bytes(9),
       Bytes(16)},
      {"DES ciphertext not whole blocks", PrivProtocol::kDES,
       Bytes(des.bytes().begin(), des.bytes().end()), Bytes(salt.begin(), salt.end()), Bytes(12)},
      {"key of another cipher", PrivProtocol::kAES256,
       Bytes(aes.bytes().begin(), aes.bytes().end()), Bytes(salt.begin(), salt.end()), Bytes(16)},
      {"no privacy", PrivProtocol::kNone, Bytes(aes.bytes().begin(), aes.bytes().end()),
       Bytes(salt.begin(), salt.end()), Bytes(16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out = {1, 2, 3};
    auto r = priv->Decrypt(c.p, c.key, 0, 0, c.salt, c.cipher, out);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrDecryption));
  }
  Bytes cipher;
  Salt s{};
  // A 16-byte AES key offered where 24 are needed; the text check pins both numbers in the
  // message.
  auto e = priv->Encrypt(PrivProtocol::kAES192, aes.bytes(), 0, 0, Plain(8), cipher, s);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(kErrEncryption));
  EXPECT_EQ(e.error().Text(),
            "snmp: usm: encryption error: AES192 needs a key of 24 bytes, not 16");
  EXPECT_FALSE(priv->Encrypt(PrivProtocol::kNone, aes.bytes(), 0, 0, Plain(8), cipher, s));
}

// DES comes from a private library context: the process's default context stays without the
// legacy provider.
TEST(PrivTest, LegacyProviderStaysPrivate) {
  auto priv = Privacy::Create();
  ASSERT_TRUE(priv);
  Bytes cipher;
  Salt s{};
  // The DES message comes first so that the legacy provider is in use when the default context is
  // examined.
  ASSERT_TRUE(priv->Encrypt(PrivProtocol::kDES, PrivKey(PrivProtocol::kDES).bytes(), 1, 2, Plain(8),
                            cipher, s));
  // A null library context means the process default. The free afterwards accepts null and
  // releases the cipher if the expectation fails.
  EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr);
  EXPECT_EQ(des, nullptr);
  EVP_CIPHER_free(des);
}

TEST(PrivTest, SaltsNeverRepeatAcrossThreadsAndMessages) {
  constexpr int kThreads = 8;
  constexpr int kDraws = 20'000;
  std::vector<std::vector<uint64_t>> drawn(kThreads);
  {
    // The inner scope matters: the jthread destructors join at its end, so drawn is complete and
    // no longer written when it is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it. Each thread writes only its
      // own element of a vector sized beforehand, so no lock is needed.
      threads.emplace_back([&drawn, t] {
        drawn[static_cast<std::size_t>(t)].reserve(kDraws);
        for (int i = 0; i < kDraws; ++i) drawn[static_cast<std::size_t>(t)].push_back(NextSalt());
      });
    }
  }
  std::set<uint64_t> all;
  for (const auto& d : drawn) all.insert(d.begin(), d.end());
  // A set drops duplicates, so it reaches 8 * 20,000 = 160,000 entries only if every draw was
  // different.
  EXPECT_EQ(all.size(), std::size_t{kThreads} * kDraws);

  // Two messages under one key, at the same boots and time, carry different salts and so
  // different ciphertexts.
  auto priv = Privacy::Create();
  ASSERT_TRUE(priv);
  for (auto p : kPrivs) {
    const Key key = PrivKey(p);
    Bytes c1, c2;
    Salt s1{}, s2{};
    ASSERT_TRUE(priv->Encrypt(p, key.bytes(), 1, 2, Plain(32), c1, s1));
    ASSERT_TRUE(priv->Encrypt(p, key.bytes(), 1, 2, Plain(32), c2, s2));
    EXPECT_NE(s1, s2) << ToString(p);
    // With key, boots, time and plaintext equal, only the salt can make the ciphertexts differ.
    EXPECT_NE(c1, c2) << ToString(p);
  }
}

}  // namespace
}  // namespace varnel::snmp::usm
