/*
 * Pins the mapping between credential texts and protocol values. Accepted spellings must parse and
 * print back unchanged; near misses must fail with the sentinel of their own side, auth or priv,
 * and with the complete error text.
 */
#include "varnel/snmp/usm/protocols.h"

#include <gtest/gtest.h>

namespace varnel::snmp::usm {
namespace {

TEST(ProtocolsTest, EveryCredentialTextConvertsBothWays) {
  for (auto text : {"NoAuth", "MD5", "SHA", "SHA224", "SHA256", "SHA384"}) {
    auto p = ParseAuthProtocol(text);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(ToString(*p), text);
  }
  for (auto text : {"NoPriv", "DES", "AES", "AES192", "AES256", "AES192C", "AES256C"}) {
    auto p = ParsePrivProtocol(text);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(ToString(*p), text);
  }
}

TEST(ProtocolsTest, OtherTextsFailWithTheCredentialErrors) {
  // Parsing is an exact match: case and surrounding blanks count, so "sha" and " MD5" fail
  // although "SHA" and "MD5" parse.
  for (auto text : {"", "sha", "SHA1", "SHA512", "HMAC-SHA", " MD5"}) {
    auto p = ParseAuthProtocol(text);
    ASSERT_FALSE(p) << text;
    EXPECT_TRUE(p.error().Is(kErrInvalidAuthProtocol));
    EXPECT_EQ(p.error().Text(), fmt::format("snmp: invalid auth protocol: snmp authentication "
                                            "protocol '{}' not supported",
                                            text));
  }
  // "AES256C " differs from an accepted name only by its trailing blank.
  for (auto text : {"", "aes", "AES128", "3DES", "AES192BLMT", "AES256C "}) {
    auto p = ParsePrivProtocol(text);
    ASSERT_FALSE(p) << text;
    EXPECT_TRUE(p.error().Is(kErrInvalidPrivProtocol));
    EXPECT_EQ(
        p.error().Text(),
        fmt::format("snmp: invalid priv protocol: snmp priv protocol '{}' not supported", text));
  }
}

}  // namespace
}  // namespace varnel::snmp::usm
