/*
 * Checks key derivation against fixed vectors, against the oracle helpers and against the expected
 * error texts. The oracle's Kul is computed from the oracle's own Ku, not from the code's, so a
 * mistake in an early step cannot carry over into the expected value of a later one. The tests
 * loop over tables of protocols, phrases and engine IDs, and SCOPED_TRACE names the combination
 * that failed.
 */
#include "varnel/snmp/usm/keys.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "varnel/snmp/usm/oracle_testing.h"

namespace varnel::snmp::usm {
namespace {

using testing::Bytes;
using testing::Hex;

// Copying into a vector lets EXPECT_EQ compare size and content together and print both sides on a
// mismatch.
Bytes ToBytes(const Key& k) { return {k.bytes().begin(), k.bytes().end()}; }

// The digests are 16, 20, 28, 32 and 48 bytes long, so they fall on both sides of the 24- and
// 32-byte AES keys.
constexpr AuthProtocol kAuths[] = {AuthProtocol::kMD5, AuthProtocol::kSHA, AuthProtocol::kSHA224,
                                   AuthProtocol::kSHA256, AuthProtocol::kSHA384};

TEST(KeysTest, Rfc3414Vectors) {
  const Bytes engine = Hex("000000000000000000000002");
  struct Case {
    AuthProtocol hash;
    const char* ku;
    const char* kul;
  } cases[] = {
      {AuthProtocol::kMD5, "9faf3283884e92834ebc9847d8edd963", "526f5eed9fcce26f8964c2930787d82b"},
      {AuthProtocol::kSHA, "9fb5cc0381497b3793528939ff788d5d79145211",
       "6695febc9288e36282235fc7151f128497b38f3f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToString(c.hash));
    // Ku is checked before Kul, so a failure shows which of the two stages went wrong.
    auto ku = PasswordToKey(c.hash, "maplesyrup");
    ASSERT_TRUE(ku) << ku.error().Text();
    EXPECT_EQ(ToBytes(*ku), Hex(c.ku));
    auto kul = Localize(c.hash, *ku, engine);
    ASSERT_TRUE(kul) << kul.error().Text();
    EXPECT_EQ(ToBytes(*kul), Hex(c.kul));
  }
}

TEST(KeysTest, KuAndKulEqualNetSnmpForEveryHash) {
  // The phrases vary how the repetition meets the 64-byte block: 10 characters shift from block to
  // block, 8 fill each block evenly and are the accepted minimum, and 200 do not fit in one block.
  // The last has bytes above 0x7f and a control character, which must pass through the char to
  // uint8_t conversion unchanged.
  const std::vector<std::string> passes = {"maplesyrup", "12345678", std::string(200, 'x'),
                                           "pass phrase with spaces \xc3\xa4\x01"};
  // Lengths of 12, 13, 5 and 32 bytes, as engine IDs vary in size.
  const std::vector<Bytes> engines = {Hex("000000000000000000000002"),
                                      Hex("80001f8880e9630000d61ff449"), Hex("0102030405"),
                                      Bytes(32, 0xab)};
  for (auto hash : kAuths) {
    for (const auto& pass : passes) {
      SCOPED_TRACE(std::string(ToString(hash)) + " " + pass);
      auto ku = PasswordToKey(hash, pass);
      ASSERT_TRUE(ku) << ku.error().Text();
      const Bytes oracle_ku = testing::OracleKu(hash, pass);
      // Without an oracle value the comparisons below would mean nothing, so the test stops here.
      ASSERT_FALSE(oracle_ku.empty());
      EXPECT_EQ(ToBytes(*ku), oracle_ku);
      EXPECT_EQ(ku->size(), DigestLength(hash));
      for (const auto& engine : engines) {
        auto kul = Localize(hash, *ku, engine);
        ASSERT_TRUE(kul);
        EXPECT_EQ(ToBytes(*kul), testing::OracleKul(hash, engine, oracle_ku));
      }
    }
  }
}

// The privacy key of every auth/priv pair equals the one net-snmp's user creation makes:
// localized with the auth hash, extended by the protocol's method, cut to the cipher's length.
TEST(KeysTest, PrivacyKeysEqualNetSnmpForEveryPair) {
  const PrivProtocol privs[] = {PrivProtocol::kDES,     PrivProtocol::kAES,
                                PrivProtocol::kAES192,  PrivProtocol::kAES256,
                                PrivProtocol::kAES192C, PrivProtocol::kAES256C};
  const std::vector<Bytes> engines = {Hex("80001f8880e9630000d61ff449"), Hex("0102030405")};
  for (auto hash : kAuths) {
    for (auto priv : privs) {
      // The two phrases differ, so mixing up the authentication and privacy keys would show.
      auto cred = MakeCredentialKeys(hash, priv, "auth-pass-1", "priv-pass-2");
      ASSERT_TRUE(cred) << cred.error().Text();
      EXPECT_EQ(ToBytes(cred->priv_ku), testing::OracleKu(hash, "priv-pass-2"));
      for (const auto& engine : engines) {
        SCOPED_TRACE(std::string(ToString(hash)) + "/" + std::string(ToString(priv)));
        auto keys = LocalizeKeys(*cred, engine);
        ASSERT_TRUE(keys) << keys.error().Text();
        const Bytes kul = testing::OracleKul(hash, engine, testing::OracleKu(hash, "priv-pass-2"));
        const Bytes want = testing::OracleExtend(hash, priv, engine, kul);
        ASSERT_FALSE(want.empty());
        // Confirms that the expected key has the cipher's length before LocalizeKeys is judged by
        // it.
        ASSERT_EQ(want.size(), PrivKeyLength(priv));
        EXPECT_EQ(ToBytes(keys->priv_key), want);
        EXPECT_EQ(ToBytes(keys->auth_key),
                  testing::OracleKul(hash, engine, testing::OracleKu(hash, "auth-pass-1")));
      }
    }
  }
}

// Where the hash is shorter than the key the two extensions must differ (a mix-up would make
// every AES192C/AES256C device fail against agents that keep them apart), and agree where no
// extension is needed.
TEST(KeysTest, BlumenthalAndReederDifferOnlyWhenExtending) {
  const Bytes engine = Hex("80001f8880e9630000d61ff449");
  // `differ` follows from digest length against key length. SHA224 gives 28 bytes, short of the 32
  // for kAES256 but enough for the 24 of kAES192; SHA256 gives exactly 32, the edge where no
  // extension runs.
  struct Case {
    AuthProtocol hash;
    PrivProtocol blumenthal, reeder;
    bool differ;
  } cases[] = {
      {AuthProtocol::kMD5, PrivProtocol::kAES192, PrivProtocol::kAES192C, true},
      {AuthProtocol::kSHA, PrivProtocol::kAES256, PrivProtocol::kAES256C, true},
      {AuthProtocol::kSHA224, PrivProtocol::kAES256, PrivProtocol::kAES256C, true},
      {AuthProtocol::kSHA224, PrivProtocol::kAES192, PrivProtocol::kAES192C, false},
      {AuthProtocol::kSHA256, PrivProtocol::kAES256, PrivProtocol::kAES256C, false},
      {AuthProtocol::kSHA384, PrivProtocol::kAES256, PrivProtocol::kAES256C, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ToString(c.hash)) + "/" + std::string(ToString(c.blumenthal)));
    auto b =
        LocalizeKeys(*MakeCredentialKeys(c.hash, c.blumenthal, "authpass", "privpass"), engine);
    auto r = LocalizeKeys(*MakeCredentialKeys(c.hash, c.reeder, "authpass", "privpass"), engine);
    ASSERT_TRUE(b && r);
    const std::size_t n = DigestLength(c.hash);
    // Both methods only append to Kul, so the two keys share a prefix: 28 bytes for SHA224 with a
    // 32-byte key, and 32 for SHA384, whose 48 bytes are cut.
    const std::size_t common = std::min(n, b->priv_key.size());
    EXPECT_TRUE(std::equal(b->priv_key.bytes().begin(),
                           b->priv_key.bytes().begin() + static_cast<std::ptrdiff_t>(common),
                           r->priv_key.bytes().begin()));
    // With the prefix known to be equal, a difference here can only lie in the extension.
    EXPECT_EQ(!(b->priv_key == r->priv_key), c.differ);
  }
}

// Rows sit on both sides of the eight-character minimum. The successful rows with an empty phrase
// show that it is ignored when its protocol is kNone, and the last row shows that valid phrases do
// not make up for missing authentication.
TEST(KeysTest, PassPhraseLengthAndProtocolErrors) {
  struct Case {
    const char* name;
    AuthProtocol auth;
    PrivProtocol priv;
    std::string auth_pass, priv_pass;
    const char* error;  // nullptr: succeeds
  } cases[] = {
      {"seven characters", AuthProtocol::kSHA, PrivProtocol::kNone, "1234567", "",
       "snmp: cannot generate keys from the pass phrase: pass phrase shorter than 8 characters"},
      {"eight characters", AuthProtocol::kSHA, PrivProtocol::kNone, "12345678", "", nullptr},
      {"short priv pass", AuthProtocol::kSHA, PrivProtocol::kAES, "12345678", "short",
       "snmp: cannot generate keys from the pass phrase: pass phrase shorter than 8 characters"},
      {"empty auth pass", AuthProtocol::kMD5, PrivProtocol::kDES, "", "12345678",
       "snmp: cannot generate keys from the pass phrase: pass phrase shorter than 8 characters"},
      {"priv pass unused without priv", AuthProtocol::kMD5, PrivProtocol::kNone, "12345678", "",
       nullptr},
      {"no auth, no pass phrases", AuthProtocol::kNone, PrivProtocol::kNone, "", "", nullptr},
      {"priv without auth", AuthProtocol::kNone, PrivProtocol::kAES, "12345678", "12345678",
       "snmp: cannot generate keys from the pass phrase: privacy needs an authentication "
       "protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MakeCredentialKeys(c.auth, c.priv, c.auth_pass, c.priv_pass);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().Text();
      // For the row without authentication this also expects DigestLength(kNone) to be 0, as
      // auth_ku stays empty.
      EXPECT_EQ(r->auth_ku.size(), DigestLength(c.auth));
      EXPECT_EQ(r->priv_ku.empty(), c.priv == PrivProtocol::kNone);
      continue;
    }
    ASSERT_FALSE(r);
    // The failures share one sentinel, so only the exact text tells their causes apart.
    EXPECT_TRUE(r.error().Is(kErrKeyGeneration));
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace varnel::snmp::usm
