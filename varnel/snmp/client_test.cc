/*
 * Runs the SNMP client's pieces from address text and credential names up to Connect, mostly as
 * tables of cases walked by one loop. TestConfig fills a Config with credentials built by Make,
 * GetConn turns one of them into a Conn, and SettingsOf reads back what that client was given.
 * Failures are expected at two points: names and addresses are refused by GetConn, while pass
 * phrases are judged only at Connect. Many error texts are compared literally, so rewording one in
 * the library means changing it here too.
 */
#include "varnel/snmp/client.h"

#include <chrono>

#include <gtest/gtest.h>

namespace varnel::snmp {
namespace {

using namespace std::chrono_literals;

// A text without a port gets 161. Brackets come off only when a port follows: "[fe80::1]:162"
// gives the target "fe80::1", while "[fe80::1]" keeps them. The port must be plain digits no
// larger than 65535, so "+1", " 1" and 70000 fail but 0 passes. Several colons without brackets
// count as a bad address, since "fe80::1:161" cannot be split with certainty.
TEST(GetAddressAndPort, SplitsOrFailsWithItsPrefix) {
  struct Case {
    std::string address;
    std::string target;  // empty: an error is expected
    uint16_t port;
    std::string error_prefix;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5", 161, ""},
      {"10.0.0.5:1161", "10.0.0.5", 1161, ""},
      {"[fe80::1]", "[fe80::1]", 161, ""},
      {"[fe80::1]:162", "fe80::1", 162, ""},
      {"switch.local:0", "switch.local", 0, ""},
      {"host:65535", "host", 65535, ""},
      {"10.0.0.5:", "", 0, "error parsing configured port: "},
      {"10.0.0.5:70000", "", 0, "error parsing configured port: "},
      {"10.0.0.5:+1", "", 0, "error parsing configured port: "},
      {"10.0.0.5: 1", "", 0, "error parsing configured port: "},
      {"fe80::1", "", 0, "error parsing configured address: "},
      {"fe80::1:161", "", 0, "error parsing configured address: "},
      {"[fe80::1", "", 0, "error parsing configured address: "},
      {"[fe80::1]::1", "", 0, "error parsing configured address: "},
  };
  for (const auto& c : cases) {
    auto r = getAddressAndPort(c.address);
    if (c.target.empty()) {
      // ASSERT ends the test at once, because the next check reads the error, which only a failed
      // result has.
      ASSERT_FALSE(r) << c.address;
      // Only the prefix is compared here; the GetConn table below pins one port error in full.
      EXPECT_TRUE(r.error().Text().starts_with(c.error_prefix))
          << c.address << ": " << r.error().Text();
    } else {
      ASSERT_TRUE(r) << c.address << ": " << r.error().Text();
      EXPECT_EQ(r->target, c.target) << c.address;
      EXPECT_EQ(r->port, c.port) << c.address;
    }
  }
}

// Names are matched case by case: "authPriv" and "AES" are accepted, "authpriv" and "aes" are not.
TEST(Conversions, AcceptExactNamesAndRejectOthersWithFixedTexts) {
  for (const char* ok : {"2", "3"}) EXPECT_TRUE(ConvertVersion(ok)) << ok;
  EXPECT_EQ(*ConvertSecurityLevel("noAuthNoPriv"), kNoAuthNoPriv);
  EXPECT_EQ(*ConvertSecurityLevel("authNoPriv"), kAuthNoPriv);
  EXPECT_EQ(*ConvertSecurityLevel("authPriv"), kAuthPriv);
  EXPECT_EQ(*ConvertSecurityLevel("reportable"), kReportable);
  for (const char* ok : {"NoAuth", "MD5", "SHA", "SHA224", "SHA256", "SHA384"}) {
    EXPECT_TRUE(ConvertAuthProtocol(ok)) << ok;
  }
  for (const char* ok : {"NoPriv", "DES", "AES", "AES192", "AES256", "AES192C", "AES256C"}) {
    EXPECT_TRUE(ConvertPrivProtocol(ok)) << ok;
  }

  // One row type serves all four converters, whose results hold different value types.
  struct Bad {
    Result<int> r;
    const Sentinel& kind;
    std::string text;
  };
  // Drops the converted value and keeps the error, so that any converter's result fits Bad. The 0
  // is never compared, as each row must fail.
  auto as_int = [](auto r) -> Result<int> {
    if (r) return 0;
    return Fail(r.error());
  };
  Bad bad[] = {
      {as_int(ConvertVersion("1")), kErrInvalidSNMPVersion, "snmp: invalid snmp version: 1"},
      {as_int(ConvertVersion("2c")), kErrInvalidSNMPVersion, "snmp: invalid snmp version: 2c"},
      {as_int(ConvertVersion("")), kErrInvalidSNMPVersion, "snmp: invalid snmp version: "},
      {as_int(ConvertSecurityLevel("authpriv")), kErrInvalidSecurityLevel,
       "snmp: invalid security level: snmp security level 'authpriv' not supported"},
      {as_int(ConvertAuthProtocol("XYZ")), kErrInvalidAuthProtocol,
       "snmp: invalid auth protocol: snmp authentication protocol 'XYZ' not supported"},
      {as_int(ConvertAuthProtocol("SHA512")), kErrInvalidAuthProtocol,
       "snmp: invalid auth protocol: snmp authentication protocol 'SHA512' not supported"},
      {as_int(ConvertPrivProtocol("aes")), kErrInvalidPrivProtocol,
       "snmp: invalid priv protocol: snmp priv protocol 'aes' not supported"},
  };
  for (const auto& b : bad) {
    ASSERT_FALSE(b.r) << b.text;
    // The text is what a reader sees, the kind is what callers match on. Both are checked because
    // the detail added after the sentinel's text must not hide the sentinel from Is.
    EXPECT_EQ(b.r.error().Text(), b.text);
    EXPECT_TRUE(b.r.error().Is(b.kind)) << b.text;
  }
}

// The user and both pass phrases are fixed, so a test that wants a short or missing phrase
// overwrites the field afterwards. Names left empty do no harm to a version 2 set, but make
// GetConn refuse a version 3 one.
Credential Make(std::string version, std::string level = "", std::string auth = "",
                std::string priv = "", std::string community = "") {
  Credential c;
  c.version = std::move(version);
  c.user = "u";
  c.security_level = std::move(level);
  c.auth_protocol = std::move(auth);
  c.auth_pass = "authpass123";
  c.priv_protocol = std::move(priv);
  c.priv_pass = "privpass123";
  c.community = std::move(community);
  return c;
}

Config TestConfig() {
  Config c;
  // No community is given, so this set must end up with kDefaultCommunity, unlike "v2" below.
  c.credentials["default"] = Make("2");
  c.credentials["v2"] = Make("2", "", "", "", "secret-community");
  c.credentials["v3"] = Make("3", "authPriv", "SHA", "AES");
  c.credentials["v3_bad_level"] = Make("3", "high");
  c.credentials["v3_empty"] = Make("3");
  c.credentials["v3_noauth"] = Make("3", "noAuthNoPriv");
  c.credentials["v1"] = Make("1");
  return c;
}

// The cast throws std::bad_cast if GetConn ever returns a Conn that is not a Client. Use the
// result only while `conn` is alive.
const ClientSettings& SettingsOf(const std::unique_ptr<Conn>& conn) {
  return dynamic_cast<const Client&>(*conn).Settings();
}

// The failing rows also fix which check wins when several would fail. "v3_empty" lacks the level
// and both protocols, and the level is reported; "v3_noauth" lacks both protocols, and the auth
// one is reported.
TEST(GetConn, BuildsClientsOrReportsTheFirstFailure) {
  Config cfg = TestConfig();
  struct Case {
    CredentialID id;
    std::string address;
    std::string error;  // empty: success
  } cases[] = {
      {"default", "10.0.0.5", ""},
      {"v3", "[::1]:1161", ""},
      {"missing", "10.0.0.5", "snmp: credential not found"},
      {"v1", "10.0.0.5", "snmp: invalid snmp version: 1"},
      {"v3_empty", "10.0.0.5",
       "snmp: invalid security level: snmp security level '' not supported"},
      // The address is checked before the level.
      {"v3_bad_level", "10.0.0.5:x",
       "error parsing configured port: parsing \"x\": invalid syntax"},
      // Every conversion counts, even where the level makes the protocol irrelevant.
      {"v3_noauth", "10.0.0.5",
       "snmp: invalid auth protocol: snmp authentication protocol '' not supported"},
  };
  for (const auto& c : cases) {
    auto conn = GetConn(cfg, c.id, c.address, 2s, 50);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(conn) << c.id << ": " << conn.error().Text();
    } else {
      ASSERT_FALSE(conn) << c.id;
      EXPECT_EQ(conn.error().Text(), c.error) << c.id;
    }
  }
  // The table compares texts only; this shows that callers can still recognise the sentinel
  // itself.
  EXPECT_TRUE(GetConn(cfg, "missing", "x", 2s, 50).error().Is(kErrCredentialNotFound));
}

TEST(GetConn, AppliesSettingsAndDefaults) {
  Config cfg = TestConfig();
  // A maximum of 0 or less stands for the limit of 50, written out here so that a change of the
  // constant shows up.
  for (int64_t max : {0, -1}) {
    auto conn = GetConn(cfg, "default", "10.0.0.5", 3s, max);
    ASSERT_TRUE(conn);
    EXPECT_EQ(SettingsOf(*conn).max_oids, 50) << max;
  }
  auto v2 = GetConn(cfg, "default", "10.0.0.5:1161", 3s, 7);
  ASSERT_TRUE(v2);
  const auto& s2 = SettingsOf(*v2);
  EXPECT_EQ(s2.version, SnmpVersion::kV2c);
  EXPECT_EQ(s2.community, kDefaultCommunity);
  EXPECT_EQ(s2.port, 1161);
  EXPECT_EQ(s2.max_oids, 7);
  EXPECT_EQ(s2.timeout, 3s);
  // The connection is a temporary that lasts until the end of this statement, so nothing read from
  // it may be kept for later.
  EXPECT_EQ(SettingsOf(*GetConn(cfg, "v2", "h", 1s, 50)).community, "secret-community");

  auto v3 = GetConn(cfg, "v3", "[fe80::1]:162", 1s, 50);
  ASSERT_TRUE(v3);
  const auto& s3 = SettingsOf(*v3);
  EXPECT_EQ(s3.version, SnmpVersion::kV3);
  EXPECT_EQ(s3.target, "fe80::1");
  EXPECT_EQ(s3.flags, kAuthPriv);
  EXPECT_EQ(s3.auth, AuthProtocol::kSHA);
  EXPECT_EQ(s3.priv, PrivProtocol::kAES);
  EXPECT_EQ(s3.user, "u");
}

// Connect is never called, which fixes the order of the two checks. With a maximum of 2, three
// OIDs are refused for their number even though the client is unconnected; a single OID passes
// that check and meets kErrNotConnected.
TEST(Client, RefusesOversizedRequestsAndUnconnectedUse) {
  auto conn = GetConn(TestConfig(), "default", "127.0.0.1:9", 1s, 2);
  ASSERT_TRUE(conn);
  auto big = (*conn)->Get({"1.3.6.1", "1.3.6.2", "1.3.6.3"});
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(kErrTooManyOIDs));
  auto early = (*conn)->Get({"1.3.6.1"});
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(kErrNotConnected));
}

TEST(Client, ShortPassPhraseFailsAtConnectWithoutNamingIt) {
  Config cfg = TestConfig();
  // Three characters are too few for a key, yet GetConn below still succeeds, because keys are
  // first generated in Connect.
  cfg.credentials["v3"].auth_pass = "pw7";
  auto conn = GetConn(cfg, "v3", "127.0.0.1:9", 1s, 50);
  ASSERT_TRUE(conn);
  auto r = (*conn)->Connect();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrKeyGeneration));
  // The error may end up in a log, so it must not quote the secret.
  EXPECT_EQ(r.error().Text().find("pw7"), std::string::npos);
}

// Keys are derived only for what the level uses: protocols named for a level that does not
// use them need no pass phrase.
TEST(Client, PassPhrasesAreNeededOnlyForWhatTheLevelUses) {
  struct Case {
    const char* name;
    Credential credential;
    std::string auth_pass;
    bool connects;
  } cases[] = {
      {"noAuthNoPriv naming both protocols", Make("3", "noAuthNoPriv", "SHA", "AES"), "", true},
      {"reportable naming both protocols", Make("3", "reportable", "MD5", "DES"), "", true},
      {"authNoPriv naming a priv protocol", Make("3", "authNoPriv", "SHA256", "AES256"),
       "authpass123", true},
      {"authNoPriv without its pass phrase", Make("3", "authNoPriv", "SHA", "NoPriv"), "", false},
      {"authPriv without the priv pass phrase", Make("3", "authPriv", "SHA", "AES"), "authpass123",
       false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both phrases set by Make are replaced: auth by the row's own, priv by nothing. The last row
    // therefore has a usable auth phrase and can fail only for want of the priv one.
    c.credential.auth_pass = c.auth_pass;
    c.credential.priv_pass.clear();
    Config cfg;
    cfg.credentials["default"] = c.credential;
    auto conn = GetConn(cfg, "default", "127.0.0.1:9", 1s, 50);
    ASSERT_TRUE(conn);
    auto r = (*conn)->Connect();
    // The test starts no agent, so a successful Connect cannot depend on an answer from the
    // device.
    if (c.connects) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(kErrKeyGeneration)) << r.error().Text();
    }
  }
}

// The rule GenerateKeys applies, as the configuration check reads it.
TEST(Keys, WhichPassPhrasesALevelNeeds) {
  struct Case {
    SnmpVersion version;
    MsgFlags flags;
    AuthProtocol auth;
    PrivProtocol priv;
    bool needs_auth;
    bool needs_priv;
  } cases[] = {
      {SnmpVersion::kV2c, kAuthPriv, AuthProtocol::kSHA, PrivProtocol::kAES, false, false},
      {SnmpVersion::kV3, kNoAuthNoPriv, AuthProtocol::kSHA, PrivProtocol::kAES, false, false},
      {SnmpVersion::kV3, kReportable, AuthProtocol::kMD5, PrivProtocol::kDES, false, false},
      {SnmpVersion::kV3, kAuthNoPriv, AuthProtocol::kSHA, PrivProtocol::kAES, true, false},
      {SnmpVersion::kV3, kAuthPriv, AuthProtocol::kSHA, PrivProtocol::kAES, true, true},
      {SnmpVersion::kV3, kAuthPriv, AuthProtocol::kSHA, PrivProtocol::kNoPriv, true, false},
      {SnmpVersion::kV3, kAuthPriv, AuthProtocol::kNoAuth, PrivProtocol::kAES, false, false},
  };
  for (const Case& c : cases) {
    SessionParams p;
    p.version = c.version;
    p.flags = c.flags;
    p.auth = c.auth;
    p.priv = c.priv;
    SCOPED_TRACE(::testing::Message()
                 << "flags " << int{c.flags} << " auth " << static_cast<int>(c.auth) << " priv "
                 << static_cast<int>(c.priv));
    EXPECT_EQ(NeedsAuthPassPhrase(p), c.needs_auth);
    EXPECT_EQ(NeedsPrivPassPhrase(p), c.needs_priv);
    // GenerateKeys refuses exactly the short pass phrases it needs.
    const std::string short_pass(kMinPassPhraseLength - 1, 'x');
    const std::string long_pass(kMinPassPhraseLength, 'x');
    // Each call shortens one phrase and keeps the other long, so a refusal can come only from the
    // short one. It must succeed exactly when the level has no use for that phrase.
    EXPECT_EQ(GenerateKeys(p, short_pass, long_pass).has_value(), !c.needs_auth);
    EXPECT_EQ(GenerateKeys(p, long_pass, short_pass).has_value(), !c.needs_priv);
    EXPECT_TRUE(GenerateKeys(p, long_pass, long_pass).has_value());
  }
}

TEST(Oids, ValidAreDottedDecimalOfTwoTo128SubIdentifiersOf32Bits) {
  // Starts with one sub-identifier and appends 127 more, which makes the permitted 128; the row
  // that adds another ".1" has 129 and must be refused.
  std::string longest = "1";
  for (int i = 1; i < 128; ++i) longest += ".1";
  // One leading dot is optional and dropped before parsing, so "." is as empty as "". "1" has
  // fewer than two sub-identifiers, and "1..3" and "1.3." each contain an empty one. 4294967295 is
  // the largest 32-bit value, so 4294967296 fails.
  const struct {
    std::string oid;
    bool valid;
  } cases[] = {
      {".1.3.6.1.2.1.1.3.0", true},
      {"1.3.6.1.2.1.1.3.0", true},
      {"1.3", true},
      {".1.3.4294967295", true},
      {longest, true},
      {longest + ".1", false},
      {"1", false},
      {"", false},
      {".", false},
      {"1..3", false},
      {"1.3.", false},
      {".1.3.4294967296", false},
      {"1.3.0000000042", true},  // leading zeros, whatever their number
      {"1.3.00000000042", true},
      {"1.3.6.x", false},
      {"sysUpTime.0", false},
      {"1.3.-6", false},
      {" 1.3.6", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidOid(c.oid), c.valid) << c.oid;
}

}  // namespace
}  // namespace varnel::snmp
