// Malformed answers end the request with an error or are ignored; they never crash the
// engine or deliver a wrong value.
#include <chrono>

#include <gtest/gtest.h>

#include "varnel/snmp/client.h"

#include "tests/snmp/agent_fixture.h"

namespace varnel::snmp {
namespace {

using namespace std::chrono_literals;
using Mode = testing::FakeAgent::Mode;

TEST(BadInput, MalformedAnswersNeverGiveAValue) {
  struct Row {
    const char* name;
    Mode mode;
    bool answers;  // false: the request times out
  } rows[] = {
      {"valid", Mode::kValid, true},
      {"garbage bytes", Mode::kGarbage, false},
      {"truncated packet", Mode::kTruncated, false},
      {"wrong request id", Mode::kWrongRequestID, false},
      {"wrong request id, then the right one", Mode::kWrongThenValid, true},
      // net-snmp drops a whole response carrying a Boolean: it ends as a time-out.
      {"boolean value", Mode::kBoolean, false},
  };
  Config cfg;
  cfg.credentials["default"].version = "2";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto agent = testing::FakeAgent::Start(row.mode);
    ASSERT_TRUE(agent);
    auto conn = GetConn(cfg, "default", (*agent)->Address(), 300ms, 50);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Connect());
    for (int i = 0; i < 2; ++i) {  // the engine stays usable after a bad answer
      auto r = (*conn)->Get({".1.3.6.1.2.1.1.1.0", ".1.3.6.1.2.1.1.3.0"});
      if (row.answers) {
        ASSERT_TRUE(r) << r.error().Text();
        ASSERT_EQ(r->variables.size(), 2u);
        EXPECT_EQ(r->variables[0].name, ".1.3.6.1.2.1.1.1.0");
        EXPECT_EQ(r->variables[1].value, Value(int64_t{7}));
      } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(kErrRequestTimeout)) << r.error().Text();
      }
    }
    EXPECT_EQ((*agent)->Requests(), 2);
  }
}

// A port nobody listens on (ICMP port unreachable) ends in an error, not a hang or a spin.
TEST(BadInput, ClosedPortFailsInBoundedTime) {
  std::string address;
  {
    auto port = testing::SilentPort::Open();
    ASSERT_TRUE(port);
    address = (*port)->Address();
  }
  Config cfg;
  cfg.credentials["default"].version = "2";
  auto conn = GetConn(cfg, "default", address, 300ms, 50);
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Connect());
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE((*conn)->Get({"1.3.6.1.2.1.1.1.0"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

// "localhost" may resolve to ::1 first; the IPv4 loopback is preferred.
TEST(Connect, ResolvesLocalhost) {
  auto agent = testing::FakeAgent::Start(Mode::kValid);
  ASSERT_TRUE(agent);
  std::string port = (*agent)->Address().substr((*agent)->Address().rfind(':'));
  Config cfg;
  cfg.credentials["default"].version = "2";
  auto conn = GetConn(cfg, "default", "localhost" + port, 300ms, 50);
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Connect());
  EXPECT_TRUE((*conn)->Get({"1.3.6.1.2.1.1.1.0"}));
}

TEST(BadInput, InvalidOIDTextFailsTheRequestOnly) {
  auto agent = testing::FakeAgent::Start(Mode::kValid);
  ASSERT_TRUE(agent);
  Config cfg;
  cfg.credentials["default"].version = "2";
  auto conn = GetConn(cfg, "default", (*agent)->Address(), 300ms, 50);
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Connect());
  for (const char* bad : {"", ".", "1.3.x.1", "1..3", "1.3.99999999999"}) {
    auto r = (*conn)->Get({bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(kErrInvalidOID)) << bad;
  }
  EXPECT_TRUE((*conn)->Get({"1.3.6.1.2.1.1.1.0"}));
}

}  // namespace
}  // namespace varnel::snmp
