// Malformed answers end the request with an error or are ignored; they never crash the
// engine or deliver a wrong value.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "varnel/snmp/client.h"
#include "varnel/snmp/engine.h"
#include "varnel/snmp/value.h"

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
    Value want;    // the value of each binding, when answered
  } rows[] = {
      {"valid", Mode::kValid, true, Value(int64_t{7})},
      {"garbage bytes", Mode::kGarbage, false, {}},
      {"truncated packet", Mode::kTruncated, false, {}},
      {"wrong request id", Mode::kWrongRequestID, false, {}},
      {"wrong request id, then the right one", Mode::kWrongThenValid, true, Value(int64_t{7})},
      {"the right request id from another port, then the answer", Mode::kOtherPortThenValid, true,
       Value(int64_t{7})},
      {"boolean value", Mode::kBoolean, true, Value(true)},
      // A name whose last sub-identifier is 2^64 does not wrap into another OID: the answer is
      // dropped as malformed.
      {"sub-identifier above 2^64", Mode::kWrappedName, false, {}},
      // A Report is no answer to an SNMPv2c request.
      {"notInTimeWindows report", Mode::kNotInTimeWindow, false, {}},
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
        EXPECT_EQ(r->variables[1].name, ".1.3.6.1.2.1.1.3.0");
        EXPECT_EQ(r->variables[0].value, row.want);
        EXPECT_EQ(r->variables[1].value, row.want);
      } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(kErrRequestTimeout)) << r.error().Text();
      }
    }
    EXPECT_EQ((*agent)->Requests(), 2);
  }
}

// Numbers wider than 32 bits keep their value; an error-status outside its range fails the
// batch as an agent error at once, rather than reading as noError.
TEST(BadInput, WideNumbersAndBadErrorStatus) {
  Config cfg;
  cfg.credentials["default"].version = "2";
  {
    auto agent = testing::FakeAgent::Start(Mode::kWideNumbers);
    ASSERT_TRUE(agent);
    auto conn = GetConn(cfg, "default", (*agent)->Address(), 300ms, 50);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Connect());
    auto r = (*conn)->Get({".1.3.6.1.2.1.1.1.0", ".1.3.6.1.2.1.1.3.0"});
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->variables.size(), 2u);
    EXPECT_EQ(r->variables[0].value, Value(int64_t{-(int64_t{1} << 32)}));
    EXPECT_EQ(r->variables[1].type, kTagCounter32);
    EXPECT_EQ(r->variables[1].value, Value(uint64_t{(uint64_t{1} << 32) + 5}));
  }
  {
    auto agent = testing::FakeAgent::Start(Mode::kNegativeErrorStatus);
    ASSERT_TRUE(agent);
    auto conn = GetConn(cfg, "default", (*agent)->Address(), 2s, 50);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Connect());
    const auto start = std::chrono::steady_clock::now();
    auto r = (*conn)->Get({".1.3.6.1.2.1.1.1.0"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrAgentErrorCode)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "snmp: agent reported an error status: -1");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // not a time-out
  }
}

// A device that floods the engine with datagrams does not hold up another device's answers;
// what it sends beyond its share of a wake is counted and dropped.
TEST(BadInput, FloodingDeviceDoesNotDelayAnother) {
  auto flood = testing::FakeAgent::Start(Mode::kFlood);
  ASSERT_TRUE(flood);
  auto quiet = testing::FakeAgent::Start(Mode::kValid);
  ASSERT_TRUE(quiet);
  Config cfg;
  cfg.credentials["default"].version = "2";
  auto flooding = GetConn(cfg, "default", (*flood)->Address(), 1s, 50);
  auto other = GetConn(cfg, "default", (*quiet)->Address(), 1s, 50);
  ASSERT_TRUE(flooding && other);
  ASSERT_TRUE((*flooding)->Connect());
  ASSERT_TRUE((*other)->Connect());
  const EngineCounters& counters = Engine::Default()->Counters();
  const uint64_t dropped_before =
      counters.flood.load() + counters.no_request.load() + counters.framing.load();
  std::atomic<bool> done{false};
  std::jthread flooder([&] {
    for (int i = 0; i < 20 && !done; ++i) (void)(*flooding)->Get({".1.3.6.1.2.1.1.1.0"});
  });
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = (*other)->Get({".1.3.6.1.2.1.1.1.0"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->variables.at(0).value, Value(int64_t{7}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  }
  done = true;
  flooder.join();
  // The copies that came after the flooding device's last answer are read at the loop's next
  // wake: wait for them (bounded) rather than race it.
  const auto dropped = [&] {
    return counters.flood.load() + counters.no_request.load() + counters.framing.load();
  };
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (dropped() <= dropped_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(dropped(), dropped_before);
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

// A connection to `agent` made directly, so that a test can lower the walk's step cap.
std::unique_ptr<Client> Direct(const testing::FakeAgent& agent, Duration timeout,
                               int64_t max_walk_steps = kMaxWalkSteps) {
  auto tp = getAddressAndPort(agent.Address());
  EXPECT_TRUE(tp);
  ClientSettings s;
  s.target = tp->target;
  s.port = tp->port;
  s.community = testing::kCommunity;
  s.timeout = timeout;
  s.max_walk_steps = max_walk_steps;
  auto client = std::make_unique<Client>(std::move(s));
  EXPECT_TRUE(client->Connect());
  return client;
}

// More callbacks than this means the walk ran away: the test fails instead of hanging.
constexpr int kRunaway = 1000;

struct Walked {
  Result<> result;
  std::vector<std::string> names;
};

Walked WalkAll(Conn& conn, std::stop_token stop, const std::string& root,
               const std::function<void(int)>& on_binding = nullptr) {
  static constexpr Sentinel kRanAway{"test: walk ran away"};
  Walked w;
  w.result = conn.Walk(std::move(stop), root, [&](const VarBind& vb) -> Result<> {
    w.names.push_back(vb.name);
    if (on_binding) on_binding(static_cast<int>(w.names.size()));
    if (std::ssize(w.names) > kRunaway) return Fail(kRanAway);
    return {};
  });
  return w;
}

// An agent whose GETNEXT answers do not advance ends the walk with an error; OIDs compare as
// numbers, sub-identifier by sub-identifier, not as text.
TEST(BadInput, WalkEndsWhenTheAgentDoesNotAdvance) {
  const std::string root = testing::kWalkRootOID;
  auto at = [&](const char* tail) { return root + tail; };
  struct Row {
    const char* name;
    std::vector<std::string> answers;  // the n-th GETNEXT gets answers[n % size]
    std::vector<std::string> want;     // bindings passed on
    std::string error;                 // empty: the walk succeeds
  } rows[] = {
      {"an earlier oid",
       {at(".5"), at(".3")},
       {at(".5")},
       "snmp: walk: oid not increasing: " + at(".3") + " after " + at(".5")},
      {"the same oid",
       {at(".1")},
       {at(".1")},
       "snmp: walk: oid not increasing: " + at(".1") + " after " + at(".1")},
      {"back out of the subtree",
       {at(".7"), ".1.3.6.1.2.1"},
       {at(".7")},
       "snmp: walk: oid not increasing: .1.3.6.1.2.1 after " + at(".7")},
      {"numbers, not text",
       {at(".9"), at(".10"), at(".100"), ".1.3.6.1.4.1.99999.3"},
       {at(".9"), at(".10"), at(".100")},
       ""},
      {"below the previous oid",
       {at(".5"), at(".5.1"), ".1.3.6.1.4.1.99999.3"},
       {at(".5"), at(".5.1")},
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto agent = testing::FakeAgent::StartWalk(
        [&](int n) { return row.answers[static_cast<size_t>(n) % row.answers.size()]; });
    ASSERT_TRUE(agent);
    auto conn = Direct(**agent, 300ms);
    Walked w = WalkAll(*conn, std::stop_token(), root);
    EXPECT_EQ(w.names, row.want);
    if (row.error.empty()) {
      EXPECT_TRUE(w.result) << w.result.error().Text();
    } else {
      ASSERT_FALSE(w.result);
      EXPECT_TRUE(w.result.error().Is(kErrWalkNotIncreasing)) << w.result.error().Text();
      EXPECT_EQ(w.result.error().Text(), row.error);
    }
    EXPECT_EQ((*agent)->Requests(), std::ssize(row.want) + 1);
  }
}

TEST(BadInput, WalkEndsAtTheStepCap) {
  const std::string root = testing::kWalkRootOID;
  auto agent = testing::FakeAgent::StartWalk([&](int n) { return fmt::format("{}.{}", root, n); });
  ASSERT_TRUE(agent);
  auto conn = Direct(**agent, 300ms, 20);
  Walked w = WalkAll(*conn, std::stop_token(), root);
  ASSERT_FALSE(w.result);
  EXPECT_TRUE(w.result.error().Is(kErrWalkTooLong)) << w.result.error().Text();
  EXPECT_EQ(w.result.error().Text(),
            "snmp: walk: too many steps: more than 20 bindings below " + root);
  EXPECT_EQ(w.names.size(), 20U);
  EXPECT_EQ((*agent)->Requests(), 21);
}

// Shutdown ends a walk between two steps and while it waits for an answer, long before the
// agent or the time-out would.
TEST(BadInput, ShutdownEndsAWalkPromptly) {
  const std::string root = testing::kWalkRootOID;
  {
    SCOPED_TRACE("an endless walk");
    auto agent =
        testing::FakeAgent::StartWalk([&](int n) { return fmt::format("{}.{}", root, n); });
    ASSERT_TRUE(agent);
    auto conn = Direct(**agent, 300ms);
    std::stop_source shutdown;
    Walked w = WalkAll(*conn, shutdown.get_token(), root, [&](int seen) {
      if (seen == 50) shutdown.request_stop();
    });
    ASSERT_FALSE(w.result);
    EXPECT_TRUE(w.result.error().Is(kErrWalkStopped)) << w.result.error().Text();
    EXPECT_EQ(w.names.size(), 50U);
  }
  {
    SCOPED_TRACE("an agent that does not answer");
    auto silent = testing::SilentPort::Open();
    ASSERT_TRUE(silent);
    Config cfg;
    cfg.credentials["default"].version = "2";
    auto conn = GetConn(cfg, "default", (*silent)->Address(), 60s, 50);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Connect());
    std::stop_source shutdown;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(200ms);
      shutdown.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    Walked w = WalkAll(**conn, shutdown.get_token(), root);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // the time-out is 60 s
    ASSERT_FALSE(w.result);
    EXPECT_TRUE(w.result.error().Is(kErrWalkStopped)) << w.result.error().Text();
  }
}

}  // namespace
}  // namespace varnel::snmp
