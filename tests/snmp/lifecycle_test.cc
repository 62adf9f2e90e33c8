// Agent restarts, changed engine ids and pass phrases, closing with requests in flight, and
// many devices at once.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "varnel/snmp/client.h"
#include "varnel/snmp/engine.h"
#include "varnel/snmp/value.h"

#include "tests/snmp/agent_fixture.h"

namespace varnel::snmp {
namespace {

using namespace std::chrono_literals;
using testing::AgentKind;
using testing::AgentOptions;
using testing::AgentProcess;

const std::string kOID = ".1.3.6.1.4.1.99999.1.1.0";

std::unique_ptr<Conn> V3Conn(const AgentProcess& agent, const std::string& auth_pass) {
  Config cfg;
  Credential& c = cfg.credentials["default"];
  c.version = "3";
  c.user = testing::V3UserName("SHA", "AES");
  c.security_level = "authPriv";
  c.auth_protocol = "SHA";
  c.auth_pass = auth_pass;
  c.priv_protocol = "AES";
  c.priv_pass = testing::kPrivPass;
  auto conn = GetConn(cfg, "default", agent.Address(), 1s, 50);
  EXPECT_TRUE(conn);
  EXPECT_TRUE((*conn)->Connect());
  return std::move(*conn);
}

AgentOptions Options(std::string engine_id, std::string auth_pass = testing::kAuthPass) {
  AgentOptions o;
  o.engine_id = std::move(engine_id);
  o.auth_pass = std::move(auth_pass);
  return o;
}

TEST(Lifecycle, AgentRestartKeepsOrRediscoversTheEngine) {
  auto agent = AgentProcess::Start(AgentKind::kSnmpd, Options("80000000aa01"));
  ASSERT_TRUE(agent) << agent.error().Text();
  auto conn = V3Conn(**agent, testing::kAuthPass);
  ASSERT_TRUE(conn->Get({kOID}));

  // Same engine id: the next request succeeds.
  ASSERT_TRUE((*agent)->Restart(Options("80000000aa01")));
  auto same = conn->Get({kOID});
  EXPECT_TRUE(same) << same.error().Text();

  // New engine id: the first request may time out; the one after that rediscovers.
  ASSERT_TRUE((*agent)->Restart(Options("80000000bb02")));
  (void)conn->Get({kOID});
  auto after = conn->Get({kOID});
  EXPECT_TRUE(after) << after.error().Text();
}

// A request sent with a boot count the agent no longer has (it rebooted with the same engine
// id) gets an authentic notInTimeWindows Report; the engine takes the agent's boots and time
// from it and sends the request again, once, with every binding asked for.
TEST(Lifecycle, RebootWithSameEngineIdResendsEveryBinding) {
  const std::string engine_id = "80000000aa07";
  auto agent = AgentProcess::Start(AgentKind::kSnmpd, Options(engine_id));
  ASSERT_TRUE(agent) << agent.error().Text();
  auto conn = V3Conn(**agent, testing::kAuthPass);
  const std::vector<std::string> oids = {kOID, ".1.3.6.1.2.1.1.3.0", ".1.3.6.1.2.1.1.5.0"};
  auto first = conn->Get(oids);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->variables.size(), oids.size());

  ASSERT_TRUE((*agent)->Restart(Options(engine_id)));
  auto again = conn->Get(oids);
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_EQ(again->variables.size(), oids.size());
  for (size_t i = 0; i < oids.size(); ++i) {
    EXPECT_EQ(again->variables[i].name, oids[i]);
    EXPECT_EQ(again->variables[i].type, first->variables[i].type) << oids[i];
  }
}

// Devices cloned from one image share an engine ID. Each session keeps its own security
// state, so three agents with one engine ID (two with the same pass phrases, one with others)
// all answer, poll after poll, whatever order their sessions discover in.
TEST(Lifecycle, DevicesSharingAnEngineIdEachAnswer) {
  const std::string engine_id = "80000000dd0001";
  std::vector<std::unique_ptr<AgentProcess>> agents;
  for (const char* pass : {testing::kAuthPass, testing::kAuthPass, "otherauth123"}) {
    auto agent = AgentProcess::Start(AgentKind::kSnmpsim, Options(engine_id, pass));
    ASSERT_TRUE(agent) << agent.error().Text();
    agents.push_back(std::move(*agent));
  }
  std::vector<std::unique_ptr<Conn>> conns;
  conns.push_back(V3Conn(*agents[0], testing::kAuthPass));
  conns.push_back(V3Conn(*agents[1], testing::kAuthPass));
  conns.push_back(V3Conn(*agents[2], "otherauth123"));
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < conns.size(); ++i) {
      auto r = conns[i]->Get({kOID});
      ASSERT_TRUE(r) << "round " << round << ", device " << i << ": " << r.error().Text();
      EXPECT_EQ(r->variables.at(0).value, Value(int64_t{-42}));
    }
  }
}

TEST(Lifecycle, ChangedPassPhraseTakesEffect) {
  auto agent = AgentProcess::Start(AgentKind::kSnmpd, Options("80000000cc03"));
  ASSERT_TRUE(agent) << agent.error().Text();
  auto old_conn = V3Conn(**agent, testing::kAuthPass);
  ASSERT_TRUE(old_conn->Get({kOID}));

  ASSERT_TRUE((*agent)->Restart(Options("80000000cc03", "newauthpass456")));
  EXPECT_FALSE(old_conn->Get({kOID}));
  // A connection with the new pass phrase replaces the cached user of the old one.
  auto new_conn = V3Conn(**agent, "newauthpass456");
  auto r = new_conn->Get({kOID});
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(old_conn->Get({kOID}));
}

TEST(Lifecycle, CloseCompletesRequestsInFlightOnce) {
  auto silent = testing::SilentPort::Open();
  ASSERT_TRUE(silent);
  auto engine = Engine::Default();
  SessionParams params;
  params.peer = "udp:" + (*silent)->Address();
  params.community = "public";
  std::promise<Result<SessionId>> opened;
  engine->Open(params, [&](Result<SessionId> r) { opened.set_value(std::move(r)); });
  auto id = opened.get_future().get();
  ASSERT_TRUE(id);

  constexpr int kRequests = 4;
  std::atomic<int> calls{0};
  std::vector<std::promise<Result<Response>>> results(kRequests);
  for (auto& p : results) {
    engine->Submit(*id, Request{PduKind::kGet, {"1.3.6.1.2.1.1.1.0"}, 10s},
                   [&calls, &p](Result<Response> r) {
                     ++calls;
                     p.set_value(std::move(r));
                   });
  }
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  engine->Close(*id);
  for (auto& p : results) {
    auto r = p.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrConnClosed)) << r.error().Text();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Requests for a closed session end at once too.
  std::promise<Result<Response>> late;
  engine->Submit(*id, Request{PduKind::kGet, {"1.3.6.1"}, 1s},
                 [&](Result<Response> r) { late.set_value(std::move(r)); });
  EXPECT_TRUE(late.get_future().get().error().Is(kErrConnClosed));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), kRequests);
}

// Stopping the engine ends what is pending and refuses later requests. Runs in a child
// process, since the engine is process-wide.
TEST(Lifecycle, ShutdownEndsPendingRequests) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto silent = testing::SilentPort::Open();
  ASSERT_TRUE(silent);
  std::string address = (*silent)->Address();
  EXPECT_EXIT(
      {
        Config cfg;
        cfg.credentials["default"].version = "2";
        auto conn = GetConn(cfg, "default", address, 10s, 50);
        if (!conn || !(*conn)->Connect()) std::_Exit(1);
        std::promise<Result<Response>> result;
        std::thread poller([&] { result.set_value((*conn)->Get({"1.3.6.1.2.1.1.1.0"})); });
        std::this_thread::sleep_for(100ms);
        auto start = std::chrono::steady_clock::now();
        ShutdownEngine();
        auto r = result.get_future().get();
        poller.join();
        bool prompt = std::chrono::steady_clock::now() - start < 2s;
        auto later = (*conn)->Get({"1.3.6.1.2.1.1.1.0"});
        bool ok = !r && r.error().Is(kErrEngineStopped) && prompt && !later &&
                  later.error().Is(kErrEngineStopped);
        std::_Exit(ok ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// Device threads poll v2c and v3 devices at once; every answer is the right one.
TEST(Lifecycle, ManyDevicesAtOnce) {
  auto agent = AgentProcess::Start(AgentKind::kSnmpsim);
  ASSERT_TRUE(agent) << agent.error().Text();
  constexpr int kDevices = 8;
  constexpr int kPolls = 20;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int d = 0; d < kDevices; ++d) {
    threads.emplace_back([&, d] {
      const auto& user = testing::V3Users()[static_cast<size_t>(d) * 4 % testing::V3Users().size()];
      Config cfg;
      Credential& c = cfg.credentials["default"];
      if (d % 2 == 0) {
        c.version = "2";
        c.community = testing::kCommunity;
      } else {
        c = Credential{"3",
                       user.name,
                       user.security_level,
                       user.auth_protocol,
                       testing::kAuthPass,
                       user.priv_protocol,
                       testing::kPrivPass,
                       ""};
      }
      auto conn = GetConn(cfg, "default", (*agent)->Address(), 2s, 50);
      if (!conn || !(*conn)->Connect()) return;
      for (int i = 0; i < kPolls; ++i) {
        const auto& v = testing::FixtureValues()[static_cast<size_t>(i) % 8];
        auto r = (*conn)->Get({v.oid});
        if (r && r->variables.size() == 1 && r->variables[0].name == v.oid &&
            r->variables[0].type == v.type)
          ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kDevices * kPolls);
}

}  // namespace
}  // namespace varnel::snmp
