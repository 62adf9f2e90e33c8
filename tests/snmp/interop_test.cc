// The connection against real agents: values of every type, every v3 protocol combination
// for GET and walk, key-extension variants, and failures in bounded time.
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include "varnel/snmp/client.h"

#include "tests/snmp/agent_fixture.h"

namespace varnel::snmp {
namespace {

using namespace std::chrono_literals;
using testing::AgentKind;
using testing::AgentProcess;

class InteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (AgentKind kind : {AgentKind::kSnmpsim, AgentKind::kSnmpd}) {
      auto agent = AgentProcess::Start(kind);
      ASSERT_TRUE(agent) << agent.error().Text();
      agents_.push_back(std::move(*agent));
    }
  }
  static void TearDownTestSuite() { agents_.clear(); }

  static std::unique_ptr<Conn> Connect(const AgentProcess& agent, const Credential& credential,
                                       Duration timeout = 2s) {
    Config cfg;
    cfg.credentials["default"] = credential;
    auto conn = GetConn(cfg, "default", agent.Address(), timeout, 50);
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return nullptr;
    auto r = (*conn)->Connect();
    EXPECT_TRUE(r) << r.error().Text();
    return std::move(*conn);
  }

  static Credential V3(const std::string& user, const std::string& level, const std::string& auth,
                       const std::string& priv, const std::string& auth_pass = testing::kAuthPass,
                       const std::string& priv_pass = testing::kPrivPass) {
    return Credential{.version = "3",
                      .user = user,
                      .security_level = level,
                      .auth_protocol = auth,
                      .auth_pass = auth_pass,
                      .priv_protocol = priv,
                      .priv_pass = priv_pass,
                      .community = ""};
  }

  static Credential V2(const std::string& community) {
    Credential c;
    c.version = "2";
    c.community = community;
    return c;
  }

  static std::string Name(const AgentProcess& a) {
    return a.Kind() == AgentKind::kSnmpd ? "snmpd" : "snmpsim";
  }

  static inline std::vector<std::unique_ptr<AgentProcess>> agents_;
};

TEST_F(InteropTest, V2cDeliversEveryValueType) {
  for (const auto& agent : agents_) {
    auto conn = Connect(*agent, V2(testing::kCommunity));
    ASSERT_TRUE(conn);
    std::vector<std::string> oids;
    for (const auto& v : testing::FixtureValues()) oids.push_back(v.oid);
    oids.push_back(testing::kMissingOID);
    auto r = conn->Get(oids);
    ASSERT_TRUE(r) << Name(*agent) << ": " << r.error().Text();
    ASSERT_EQ(r->error_status, 0);
    ASSERT_EQ(r->variables.size(), oids.size());
    std::map<std::string, VarBind> got;
    for (const auto& vb : r->variables) got[vb.name] = vb;
    const std::string base = ".1.3.6.1.4.1.99999.1.";
    struct Expect {
      std::string oid;
      uint8_t type;
      Value value;
    } expected[] = {
        {base + "1.0", 0x02, int64_t{-42}},
        {base + "2.0", 0x04, Bytes{'h', 'e', 'l', 'l', 'o'}},
        {base + "3.0", 0x40, std::string("10.1.2.3")},
        {base + "4.0", 0x41, uint64_t{4294967295}},
        {base + "5.0", 0x42, uint64_t{123456}},
        {base + "6.0", 0x43, uint64_t{8640000}},
        {base + "7.0", 0x46, uint64_t{18446744073709551615ULL}},
        {base + "8.0", 0x06, std::string(".1.3.6.1.4.1.99999.42")},
        {base + "9.0", 0x78, 10.0f},
        {base + "10.0", 0x79, std::numbers::pi},
        {base + "11.0", 0x04, Bytes{0x00, 0x01, 0xfe, 0xff}},
        {base + "12.0", 0x04, Bytes{0x61, 0xff, 0x62, 0xc3, 0x28}},
    };
    for (const auto& e : expected) {
      ASSERT_TRUE(got.contains(e.oid)) << Name(*agent) << " " << e.oid;
      EXPECT_EQ(got[e.oid].type, e.type) << Name(*agent) << " " << e.oid;
      EXPECT_EQ(got[e.oid].value, e.value) << Name(*agent) << " " << e.oid;
    }
    if (agent->Kind() == AgentKind::kSnmpsim) {
      EXPECT_EQ(got[base + "13.0"].type, 0x05);
    }
    uint8_t missing = got[testing::kMissingOID].type;
    EXPECT_TRUE(missing == 0x80 || missing == 0x81) << Name(*agent) << " " << int{missing};
    EXPECT_TRUE(std::holds_alternative<std::monostate>(got[testing::kMissingOID].value));
  }
}

// The answer says its names are the ones asked for only when they are, in the texts asked;
// OIDs written otherwise come back in the usual form.
TEST_F(InteropTest, V2cAnswerNamesAsAskedOnlyInTheSameTexts) {
  const std::string base = ".1.3.6.1.4.1.99999.1.";
  const std::vector<std::string> usual = {base + "1.0", base + "4.0", base + "6.0"};
  const struct {
    const char* what;
    std::vector<std::string> oids;
    bool as_asked;
  } cases[] = {
      {"usual texts", usual, true},
      {"without the leading dot", {usual[0].substr(1), usual[1], usual[2]}, false},
      {"with a leading zero", {usual[0], usual[1], base + "06.0"}, false},
  };
  for (const auto& agent : agents_) {
    auto conn = Connect(*agent, V2(testing::kCommunity));
    ASSERT_TRUE(conn);
    for (const auto& c : cases) {
      // Twice: the second request finds the names the first one made.
      for (int round = 0; round < 2; ++round) {
        auto r = conn->Get(c.oids);
        ASSERT_TRUE(r) << Name(*agent) << " " << c.what << ": " << r.error().Text();
        EXPECT_EQ(r->names_as_asked, c.as_asked) << Name(*agent) << " " << c.what;
        ASSERT_EQ(r->variables.size(), usual.size()) << Name(*agent) << " " << c.what;
        for (size_t i = 0; i < usual.size(); ++i) {
          EXPECT_EQ(r->variables[i].name, usual[i]) << Name(*agent) << " " << c.what;
        }
      }
    }
  }
}

// Walks stay inside the subtree, fetch a leaf root by itself and stop at a callback error.
TEST_F(InteropTest, V2cWalk) {
  const std::string walk_root = testing::kWalkRootOID;
  struct Row {
    std::string root;
    size_t count;
  } rows[] = {
      {walk_root, static_cast<size_t>(testing::kWalkSize)},
      {walk_root.substr(1), static_cast<size_t>(testing::kWalkSize)},  // without the leading dot
      {walk_root + ".3", 1},                                           // a leaf
      {walk_root + ".9", 0},                                           // nothing there
  };
  for (const auto& agent : agents_) {
    auto conn = Connect(*agent, V2(testing::kCommunity));
    ASSERT_TRUE(conn);
    for (const auto& row : rows) {
      SCOPED_TRACE(Name(*agent) + " " + row.root);
      std::vector<VarBind> got;
      auto w = conn->Walk(std::stop_token(), row.root, [&](const VarBind& vb) -> Result<> {
        got.push_back(vb);
        return {};
      });
      ASSERT_TRUE(w) << w.error().Text();
      ASSERT_EQ(got.size(), row.count);
      for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].name.starts_with(walk_root + "."));
      if (row.count == static_cast<size_t>(testing::kWalkSize)) {
        EXPECT_EQ(got.back().value, Value(int64_t{5}));
      }
    }
    static constexpr Sentinel kStop{"stop here"};
    int calls = 0;
    auto w = conn->Walk(std::stop_token(), walk_root, [&](const VarBind&) -> Result<> {
      ++calls;
      return Fail(kStop);
    });
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(kStop));
    EXPECT_EQ(calls, 1);
  }
}

// Every user of the fixture (each auth protocol x each priv protocol, the three levels) can
// GET and walk on both agents.
TEST_F(InteropTest, V3MatrixGetAndWalk) {
  for (const auto& agent : agents_) {
    for (const auto& u : testing::V3Users()) {
      SCOPED_TRACE(Name(*agent) + " " + u.name);
      auto conn = Connect(*agent, V3(u.name, u.security_level, u.auth_protocol, u.priv_protocol));
      ASSERT_TRUE(conn);
      auto r = conn->Get({testing::FixtureValues()[0].oid});
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_EQ(r->variables.size(), 1u);
      EXPECT_EQ(r->variables[0].value, Value(int64_t{-42}));
      std::vector<std::string> walked;
      auto w =
          conn->Walk(std::stop_token(), testing::kWalkRootOID, [&](const VarBind& vb) -> Result<> {
            walked.push_back(vb.name);
            return {};
          });
      ASSERT_TRUE(w) << w.error().Text();
      ASSERT_EQ(walked.size(), static_cast<size_t>(testing::kWalkSize));
      EXPECT_EQ(walked.front(), std::string(testing::kWalkRootOID) + ".1");
    }
    // "reportable" sends neither authentication nor privacy.
    auto conn = Connect(
        *agent, V3(testing::V3UserName("NoAuth", "NoPriv"), "reportable", "NoAuth", "NoPriv"));
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->Get({testing::FixtureValues()[0].oid}));
  }
}

// Every v3 user gets the same bindings as SNMPv2c, names and values of every type. An answer
// whose values are all of the common types (not the Opaque floats) says its names are the ones
// asked for, also when the decrypted scoped PDU is padded after the PDU (DES; snmpsim pads
// AES too).
TEST_F(InteropTest, V3AnswersEqualV2cAnswers) {
  std::vector<std::string> every, common;
  for (const auto& v : testing::FixtureValues()) {
    every.push_back(v.oid);
    if (v.type != 0x78 && v.type != 0x79) common.push_back(v.oid);
  }
  every.push_back(testing::kMissingOID);
  common.push_back(testing::kMissingOID);
  for (const auto& agent : agents_) {
    auto v2 = Connect(*agent, V2(testing::kCommunity));
    ASSERT_TRUE(v2);
    for (const auto& u : testing::V3Users()) {
      auto conn = Connect(*agent, V3(u.name, u.security_level, u.auth_protocol, u.priv_protocol));
      ASSERT_TRUE(conn);
      for (const auto* oids : {&every, &common}) {
        SCOPED_TRACE(Name(*agent) + " " + u.name + (oids == &every ? " every type" : " common"));
        auto want = v2->Get(*oids);
        ASSERT_TRUE(want) << want.error().Text();
        // Twice: the second request finds the names the first one made.
        for (int round = 0; round < 2; ++round) {
          auto r = conn->Get(*oids);
          ASSERT_TRUE(r) << r.error().Text();
          EXPECT_EQ(r->error_status, want->error_status);
          ASSERT_EQ(r->variables.size(), want->variables.size());
          for (size_t i = 0; i < want->variables.size(); ++i) {
            const VarBind& w = want->variables[i];
            EXPECT_EQ(r->variables[i].name, w.name);
            EXPECT_EQ(r->variables[i].type, w.type) << w.name;
            EXPECT_EQ(r->variables[i].value, w.value) << w.name;
          }
          EXPECT_EQ(r->names_as_asked, want->names_as_asked);
        }
      }
    }
  }
}

// Protocols that the level does not use are ignored, and so are their missing pass phrases.
TEST_F(InteropTest, ProtocolsTheLevelDoesNotUseNeedNoPassPhrase) {
  const struct {
    const char* level;
    std::string user;
    std::string auth_pass;
  } rows[] = {
      {"noAuthNoPriv", testing::V3UserName("NoAuth", "NoPriv"), ""},
      {"reportable", testing::V3UserName("NoAuth", "NoPriv"), ""},
      {"authNoPriv", testing::V3UserName("SHA", "NoPriv"), testing::kAuthPass},
  };
  for (const auto& agent : agents_) {
    for (const auto& row : rows) {
      SCOPED_TRACE(Name(*agent) + " " + row.level);
      auto conn = Connect(*agent, V3(row.user, row.level, "SHA", "AES", row.auth_pass, ""));
      ASSERT_TRUE(conn);
      auto r = conn->Get({testing::FixtureValues()[0].oid});
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_EQ(r->variables.size(), 1u);
      EXPECT_EQ(r->variables[0].value, Value(int64_t{-42}));
    }
  }
}

// AES192/AES256 extend short keys by Blumenthal's method, AES192C/AES256C by Reeder's: each
// works only against the agent user of the same variant, unless the hash is long enough to
// need no extension.
TEST_F(InteropTest, KeyExtensionVariantsMatchTheAgent) {
  struct Row {
    std::string auth, client_priv, agent_priv;
    bool ok;
  } rows[] = {
      {"SHA", "AES192", "AES192C", false},    {"SHA", "AES192C", "AES192", false},
      {"MD5", "AES256", "AES256C", false},    {"MD5", "AES256C", "AES256", false},
      {"SHA224", "AES256", "AES256C", false}, {"SHA224", "AES256C", "AES256", false},
      {"SHA256", "AES256", "AES256C", true},  {"SHA384", "AES192C", "AES192", true},
  };
  for (const auto& agent : agents_) {
    for (const auto& row : rows) {
      SCOPED_TRACE(Name(*agent) + " " + row.auth + " " + row.client_priv + " -> " + row.agent_priv);
      auto conn = Connect(
          *agent,
          V3(testing::V3UserName(row.auth, row.agent_priv), "authPriv", row.auth, row.client_priv),
          500ms);
      ASSERT_TRUE(conn);
      auto r = conn->Get({testing::FixtureValues()[0].oid});
      if (row.ok) {
        EXPECT_TRUE(r) << r.error().Text();
      } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(kErrRequestTimeout)) << r.error().Text();
      }
    }
  }
}

// Wrong keys or an unknown user give an error within the time-out, never a hang.
TEST_F(InteropTest, SecurityFailuresEndInBoundedTime) {
  const std::string user = testing::V3UserName("SHA", "AES");
  struct Row {
    std::string what;
    Credential credential;
  } rows[] = {
      {"wrong auth pass phrase", V3(user, "authPriv", "SHA", "AES", "wrongpass123")},
      {"wrong priv pass phrase",
       V3(user, "authPriv", "SHA", "AES", testing::kAuthPass, "wrongpass123")},
      {"unknown user", V3("nobody_here", "authPriv", "SHA", "AES")},
      {"level above the user's",
       V3(testing::V3UserName("SHA", "NoPriv"), "authPriv", "SHA", "AES")},
  };
  for (const auto& agent : agents_) {
    for (const auto& row : rows) {
      SCOPED_TRACE(Name(*agent) + ": " + row.what);
      auto conn = Connect(*agent, row.credential, 1s);
      ASSERT_TRUE(conn);
      auto start = std::chrono::steady_clock::now();
      auto r = conn->Get({testing::FixtureValues()[0].oid});
      auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(kErrRequestTimeout) || r.error().Is(kErrSecurity))
          << r.error().Text();
      EXPECT_LT(took, 3s);
      EXPECT_EQ(r.error().Text().find("wrongpass"), std::string::npos);
    }
  }
  // A wrong auth pass phrase reads as an authentication failure, not a time-out, on both
  // agents: snmpd sends a Report, snmpsim an answer whose digest does not verify. The right
  // pass phrase works again afterwards.
  for (const auto& agent : agents_) {
    SCOPED_TRACE(Name(*agent));
    auto bad = Connect(*agent, V3(user, "authPriv", "SHA", "AES", "wrongpass123"), 1s);
    auto r = bad->Get({testing::FixtureValues()[0].oid});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrSecurity)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "snmp: security error: authentication failure");
    auto good = Connect(*agent, V3(user, "authPriv", "SHA", "AES"), 1s);
    EXPECT_TRUE(good->Get({testing::FixtureValues()[0].oid}));
  }
}

// A v3 device that never answers does not hold up another device.
TEST_F(InteropTest, DeadV3DeviceDoesNotDelayALiveOne) {
  auto silent = testing::SilentPort::Open();
  ASSERT_TRUE(silent);
  Config cfg;
  cfg.credentials["default"] =
      V3("u", "authPriv", "SHA", "AES", testing::kAuthPass, testing::kPrivPass);
  auto dead = GetConn(cfg, "default", (*silent)->Address(), 3s, 50);
  ASSERT_TRUE(dead);
  ASSERT_TRUE((*dead)->Connect());
  std::thread waiter([&] { EXPECT_FALSE((*dead)->Get({".1.3.6.1.2.1.1.1.0"})); });
  std::this_thread::sleep_for(100ms);
  auto live = Connect(*agents_[1], V3(testing::V3UserName("SHA", "AES"), "authPriv", "SHA", "AES"));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(live->Get({testing::FixtureValues()[0].oid}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  waiter.join();
}

}  // namespace
}  // namespace varnel::snmp
