// Runs the built binary as systemd runs a Type=notify service: with NOTIFY_SOCKET pointing at
// a datagram socket of the test's own, and with a watchdog interval.

#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "varnel/systemd/test_notify_socket.h"

#include "tests/common/process.h"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;
using systemd::testing::TestNotifySocket;

// type and sub fill the two KZV variables while QUMA_RSU_TYPE stays tvar, so the ICNG case below
// differs from a TVAR train in the KZV values alone.
Env TrainEnv(const std::string& type, const std::string& sub) {
  return {{"PAAS_ENV", "false"},
          {"QUMA_RSU_TYPE", "tvar"},
          {"QUMA_RSU_KZV_TYPE", type},
          {"QUMA_RSU_KZV_SUBTYPE", sub},
          {"QUMA_RSU_NR", "4711"}};
}

// One v2c device on the discard port: nothing answers, the service runs all the same.
constexpr const char* kDevices =
    "tvar:\n"
    "  router:\n"
    "    address: 127.0.0.1:9\n"
    "    snmp_timeout: 1\n"
    "    properties:\n"
    "      sysName: {oid: 1.3.6.1.2.1.1.5.0}\n";

// config is the path of varnel.yml, which points back into dir for the device file and the spool,
// so a Fixture has to outlive the process started with it.
struct Fixture {
  TempDir dir;
  std::string config;
  explicit Fixture(const std::string& devices = kDevices) {
    dir.Write("device_config_tvar.yml", devices);
    config =
        dir.Write("varnel.yml",
                  "designation_file: /etc/quma/designation.yml\n"
                  "service: {port: " +
                      std::to_string(FreeTcpPort()) +
                      "}\n"
                      "params:\n"
                      "  module: varnel\n"
                      "  device_monitoring_logic_service_url: http://127.0.0.1:1/api\n"
                      "  device_reconnect_timeout: 1s\n"
                      "  offline_backoff_timeout: 1s\n"
                      "  device_config_files:\n"
                      "    base_directory: " +
                      dir.path() +
                      "\n"
                      "    files:\n"
                      "      - {name: device_config_tvar.yml, intervals: {send: 1s, fetch: 1s}}\n"
                      "snmp: {credentials: {default: {version: \"2\", community: public}}}\n"
                      "logging: {stdout_level: info}\n"
                      "chainmonitoring: {service: varnel, spool_directory: " +
                      dir.path() +
                      "}\n"
                      "metrics: {chainmonitoring: true, prometheus: {enabled: true, port: " +
                      std::to_string(FreeTcpPort()) + "}}\n");
  }
};

TEST(NotifyProcessTest, ReadyAfterTheBannerWatchdogWhileRunningStoppingAtSigterm) {
  Fixture f;
  // Created before the process starts, since a datagram sent to a path without a socket is not
  // delivered.
  auto socket = TestNotifySocket::AtPath(f.dir.path() + "/notify");
  ASSERT_TRUE(socket.has_value()) << socket.error().Text();
  Env env = TrainEnv("TVAR", "X8");
  env["NOTIFY_SOCKET"] = socket->address();
  env["WATCHDOG_USEC"] = "400000";  // a ping every 200 ms
  ChildProcess p = ChildProcess::Start(VarnelBinary(), {"-config", f.config}, env);

  // This looks at the first datagram, so a watchdog ping sent ahead of READY=1 would fail here.
  ASSERT_EQ(socket->Receive(20s), "READY=1") << p.Output();
  EXPECT_NE(p.Output().find("Started varnel("), std::string::npos) << p.Output();
  for (int i = 0; i < 3; ++i) {
    // The 5 seconds leave slack for a loaded machine: what is checked is that pings keep coming,
    // not their 200 ms spacing.
    ASSERT_EQ(socket->Receive(5s), "WATCHDOG=1") << "ping " << i << "\n" << p.Output();
  }

  p.Signal(SIGTERM);
  std::optional<std::string> m;
  // Pings queued before the signal took effect may still be unread, so they are skipped. An empty
  // result compares unequal to the text, which ends the loop and fails the check after it.
  do {
    m = socket->Receive(10s);
  } while (m == "WATCHDOG=1");
  EXPECT_EQ(m, "STOPPING=1") << p.Output();
  ExitResult r = p.Wait(30s);
  ASSERT_FALSE(r.timed_out) << p.Output();
  EXPECT_EQ(r.status, 0) << p.Output();
  // Drained once the process is gone, so the list is final: a ping racing with the shutdown would
  // show up here.
  EXPECT_EQ(socket->Drain(), std::vector<std::string>{}) << "sent after STOPPING=1";
  const std::string out = p.Output();
  EXPECT_EQ(out.find("cannot notify"), std::string::npos) << out;
}

// A clean exit 0 with nothing to do still reports the start as done, so that the service
// manager does not count it as a failed start.
TEST(NotifyProcessTest, NothingToDoSendsReadyBeforeExitZero) {
  Fixture f("PLD_4:\n  router: {address: 127.0.0.1}\n");  // no devices for a TVAR train
  struct Case {
    const char* name;
    Env train;
    const char* output;
  } cases[] = {
      {"train type not served", TrainEnv("ICNG", "X1"),
       "This service is not available for traintype ICNG"},
      {"no devices for the train", TrainEnv("TVAR", "X9"),
       "No devices setup for train 'TVAR' or train subtype 'X9'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new socket per case keeps the messages of one run out of the other's list.
    auto socket = TestNotifySocket::Abstract();
    ASSERT_TRUE(socket.has_value()) << socket.error().Text();
    Env env = c.train;
    env["NOTIFY_SOCKET"] = socket->address();
    // The watchdog is asked for here too, so the exact list below also shows that no ping is sent
    // on this path.
    env["WATCHDOG_USEC"] = "400000";
    ChildProcess p = ChildProcess::Start(VarnelBinary(), {"-config", f.config}, env);
    // Datagrams stay queued in the socket, so waiting for the exit first loses nothing.
    ExitResult r = p.Wait(20s);
    ASSERT_FALSE(r.timed_out) << p.Output();
    EXPECT_EQ(r.status, 0) << p.Output();
    EXPECT_NE(p.Output().find(c.output), std::string::npos) << p.Output();
    // One READY=1 and nothing else: a second one, or a STOPPING=1, would fail the comparison.
    EXPECT_EQ(socket->Drain(), std::vector<std::string>{"READY=1"}) << p.Output();
  }
}

}  // namespace
}  // namespace varnel::testing
