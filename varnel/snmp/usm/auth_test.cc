/*
 * Checks signing and verification against an independent oracle, then against damaged input. The
 * tests share a flow: derive a key from a password, build a patterned message with a zeroed field,
 * sign it in place and verify the result. Refusals are tested on both sides, with ranges that miss
 * by one byte and offsets large enough to wrap.
 */
#include "varnel/snmp/usm/auth.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "varnel/snmp/usm/keys.h"
#include "varnel/snmp/usm/oracle_testing.h"

namespace varnel::snmp::usm {
namespace {

using testing::Bytes;
using testing::Hex;

constexpr AuthProtocol kAuths[] = {AuthProtocol::kMD5, AuthProtocol::kSHA, AuthProtocol::kSHA224,
                                   AuthProtocol::kSHA256, AuthProtocol::kSHA384};

// Every key is localized with the same bytes, so two keys differ only by hash and password.
Key LocalKey(AuthProtocol hash, const char* pass) {
  return *Localize(hash, *PasswordToKey(hash, pass), Hex("800b92f9a4439f7612b5dafe19"));
}

// A message-shaped byte string with a zeroed placeholder of `mac` bytes at `offset`.
Bytes Message(std::size_t size, std::size_t offset, std::size_t mac) {
  Bytes m(size);
  // Since 7 is odd, any 256 consecutive bytes are all distinct (3, 10, 17, ...), so a skipped or
  // shifted piece changes the hashed input. The caller must keep offset + mac within size.
  for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<uint8_t>(i * 7 + 3);
  std::fill_n(m.begin() + static_cast<std::ptrdiff_t>(offset), mac, 0);
  return m;
}

TEST(AuthTest, SignWritesNetSnmpsMacAndVerifyAcceptsIt) {
  auto auth = Authenticator::Create();
  ASSERT_TRUE(auth);
  for (auto hash : kAuths) {
    const Key key = LocalKey(hash, "maplesyrup");
    const std::size_t mac = MacLength(hash);
    // The smallest size is a message that is all placeholder, where the three offsets are all 0.
    // For 60 bytes and a 12-byte MAC they are 0, 24 and 48: field first, in the middle and last.
    for (std::size_t size : {mac, std::size_t{60}, std::size_t{1500}}) {
      for (std::size_t offset : {std::size_t{0}, (size - mac) / 2, size - mac}) {
        SCOPED_TRACE(fmt::format("{} size {} offset {}", ToString(hash), size, offset));
        Bytes m = Message(size, offset, mac);
        // Copied before Sign overwrites the field, because the oracle is given the message with
        // zeros in it.
        const Bytes zeroed = m;
        ASSERT_TRUE(auth->Sign(hash, key.bytes(), m, offset));
        const Bytes written(m.begin() + static_cast<std::ptrdiff_t>(offset),
                            m.begin() + static_cast<std::ptrdiff_t>(offset + mac));
        EXPECT_EQ(written, testing::OracleMac(hash, key.bytes(), zeroed));
        EXPECT_TRUE(testing::OracleCheckMac(hash, key.bytes(), zeroed, written));
        EXPECT_TRUE(auth->Verify(hash, key.bytes(), m, offset, mac));
      }
    }
  }
}

TEST(AuthTest, VerifyRefusesEveryAlteration) {
  auto auth = Authenticator::Create();
  ASSERT_TRUE(auth);
  for (auto hash : kAuths) {
    SCOPED_TRACE(ToString(hash));
    const Key key = LocalKey(hash, "maplesyrup");
    // One letter differs from the signing password, which must be enough to make verification
    // fail.
    const Key other = LocalKey(hash, "maplesyrop");
    const std::size_t mac = MacLength(hash);
    const std::size_t offset = 40;
    Bytes m = Message(120, offset, mac);
    ASSERT_TRUE(auth->Sign(hash, key.bytes(), m, offset));
    // Any flipped bit, in the body or in the MAC itself, fails.
    for (std::size_t i = 0; i < m.size(); ++i) {
      // Each round flips the lowest bit of one byte. From byte 40 on, for `mac` bytes, that alters
      // the stored MAC; elsewhere it alters the hashed input.
      Bytes bad = m;
      bad[i] ^= 0x01;
      EXPECT_FALSE(auth->Verify(hash, key.bytes(), bad, offset, mac)) << "byte " << i;
    }
    EXPECT_FALSE(auth->Verify(hash, other.bytes(), m, offset, mac));
    // The MAC length is the protocol's, nothing else; the range stays inside the message.
    EXPECT_FALSE(auth->Verify(hash, key.bytes(), m, offset, mac - 1));
    EXPECT_FALSE(auth->Verify(hash, key.bytes(), m, offset, mac + 1));
    // One byte too far: with a 12-byte MAC the offset is 109, and 109 + 12 exceeds 120. The next
    // call would wrap if offset and length were added.
    EXPECT_FALSE(auth->Verify(hash, key.bytes(), m, m.size() - mac + 1, mac));
    EXPECT_FALSE(auth->Verify(hash, key.bytes(), m, SIZE_MAX, mac));
    // Needs Verify's explicit zero-length test: Mac returns 0 here, 0 < 0 is false, and comparing
    // no bytes would succeed.
    EXPECT_FALSE(auth->Verify(AuthProtocol::kNone, key.bytes(), m, offset, 0));
    // Another protocol's MAC over the same bytes is not accepted.
    for (auto other_hash : kAuths) {
      // Only MD5 and SHA share a length, 12 bytes. Other pairs would be refused for their length
      // before any hashing.
      if (other_hash != hash && MacLength(other_hash) == mac) {
        EXPECT_FALSE(auth->Verify(other_hash, key.bytes(), m, offset, mac));
      }
    }
  }
}

TEST(AuthTest, SignRefusesPlaceholdersOutsideTheMessage) {
  auto auth = Authenticator::Create();
  ASSERT_TRUE(auth);
  const Key key = LocalKey(AuthProtocol::kSHA, "maplesyrup");
  Bytes m(20);
  // A 12-byte field at 9 would end at 21, past the 20 bytes; at 8, in the last check, it ends
  // exactly at 20.
  auto r = auth->Sign(AuthProtocol::kSHA, key.bytes(), m, 9);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrAuthParams));
  EXPECT_FALSE(auth->Sign(AuthProtocol::kSHA, key.bytes(), m, SIZE_MAX));
  EXPECT_FALSE(auth->Sign(AuthProtocol::kNone, key.bytes(), m, 0));
  EXPECT_EQ(m, Bytes(20));  // untouched
  EXPECT_TRUE(auth->Sign(AuthProtocol::kSHA, key.bytes(), m, 8));
}

// A placeholder that still holds an old MAC is signed as if it were zero, so re-signing a
// message gives the same bytes.
TEST(AuthTest, SignIgnoresWhatThePlaceholderHolds) {
  auto auth = Authenticator::Create();
  ASSERT_TRUE(auth);
  const Key key = LocalKey(AuthProtocol::kSHA256, "maplesyrup");
  Bytes m = Message(100, 10, 24);
  ASSERT_TRUE(auth->Sign(AuthProtocol::kSHA256, key.bytes(), m, 10));
  const Bytes first = m;
  // The field now holds the first MAC, so hashing it instead of zeros would give a different
  // result.
  ASSERT_TRUE(auth->Sign(AuthProtocol::kSHA256, key.bytes(), m, 10));
  EXPECT_EQ(m, first);
}

}  // namespace
}  // namespace varnel::snmp::usm
