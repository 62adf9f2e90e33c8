// Starts the binary against snmpsim agents and a local receiver and checks its work from
// outside: status messages, property values of every kind, the unreachable device, the spool
// files, /metrics and a clean SIGTERM.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "varnel/testing/train_config.h"

#include "tests/common/process.h"
#include "tests/common/simulator.h"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// One simulated train for a test: its directory, agents, ports and configuration. The member
// initializers pick the ports before the constructor body runs, so the body can write them into
// the files. Members are destroyed in reverse order, so the agents go before the directory they
// work in. The receiver and the service are not members; a test starts them itself.
struct Train {
  TempDir dir;
  std::unique_ptr<SimulatorAgents> agents;
  int receiver_port = FreeTcpPort();
  int service_port = FreeTcpPort();
  int metrics_port = FreeTcpPort();
  // No process of these tests is started on this port, so the door controller that is given it
  // stands for the unreachable device.
  int dead_port = FreeTcpPort();
  std::string record;
  std::string config;

  Train() {
    // The agents come first because the device file below needs their port numbers.
    agents = std::make_unique<SimulatorAgents>(dir.path() + "/agents");
    record = dir.path() + "/received.jsonl";
    dir.Write("devices/" + std::string(ServiceFile::kDeviceFile),
              DeviceFileYaml({SimulatedRouter("127.0.0.1:" + std::to_string(agents->router_port)),
                              SimulatedSwitch("127.0.0.1:" + std::to_string(agents->switch_port)),
                              SimulatedDisplay("127.0.0.1:" + std::to_string(agents->display_port)),
                              DoorController("127.0.0.1:" + std::to_string(dead_port))}));
    ServiceFile service;
    service.service_port = service_port;
    service.receiver_port = receiver_port;
    service.devices_directory = dir.path() + "/devices";
    // The spool files go to the top of the directory, where SimulatedTrain looks for them.
    service.spool_directory = dir.path();
    service.metrics_port = metrics_port;
    service.stdout_level = "debug";
    // JSON output is what lets a test search for a level as the text level":"fatal.
    service.stdout_formatter = "json";
    config = dir.Write("varnel.yml", service.Yaml());
  }

  std::map<std::string, std::string> Env() const { return TrainEnv(); }

  ChildProcess StartReceiver(const std::vector<std::string>& extra) const {
    std::vector<std::string> args{VARNEL_SOURCE_DIR "/examples/simulator/receiver.py",
                                  std::to_string(receiver_port), "--quiet", "--record", record};
    // Extra arguments follow the fixed ones, for example "--mode" and "hang" after the record
    // path.
    args.insert(args.end(), extra.begin(), extra.end());
    ChildProcess p = ChildProcess::Start("/usr/bin/python3", args, {});
    p.WaitForOutput("listening", 10s);
    return p;
  }

  // The recorded messages, in order.
  std::vector<Json> Messages() const {
    // Rereads the whole record on each call, so a later call also returns the messages that have
    // arrived since.
    std::vector<Json> out;
    std::istringstream in(ReadAll(record));
    for (std::string line; std::getline(in, line);) {
      // The JSON starts after the first space; what stands before it is dropped, and a line
      // without a space is skipped.
      const size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      // With exceptions turned off, a bad text gives a discarded value instead of a throw, so a
      // line read while the receiver is still writing it is left out.
      Json j = Json::parse(line.substr(space + 1), nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
};

// The router's successful polls as /metrics counts them (snmp_calls), or -1.
int RouterPolls(int metrics_port) {
  // The time limit keeps a silent endpoint from blocking the test; a failed request leaves no
  // matching line and ends in -1.
  const std::string cmd =
      "curl -s --max-time 2 http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
  pclose(pipe);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Each label is searched for on its own, so their order within the braces does not matter.
    if (line.starts_with("snmp_calls{") && line.find("device=\"router\"") != std::string::npos &&
        line.find("result=\"ok\"") != std::string::npos) {
      // The value follows the last space: a line ending in "} 12" gives 12. It is read as a double
      // because the metrics text format allows forms such as 1.2e+01.
      return static_cast<int>(std::stod(line.substr(line.rfind(' ') + 1)));
    }
  }
  return -1;
}

// The result points into `message`, so it is valid only while that object lives and is unchanged;
// null means no device has the name.
const Json* FindDevice(const Json& message, const std::string& name) {
  for (const Json& d : message["Device"]) {
    if (d["deviceIdentification"] == name) return &d;
  }
  return nullptr;
}

// Copies the properties by name; of two with the same name the later one wins. Looking up an
// absent name in the returned map adds a null value, so a comparison with text fails instead of
// throwing.
std::map<std::string, Json> Properties(const Json& device) {
  std::map<std::string, Json> out;
  for (const Json& p : device["DeviceProperty"]) out[p["propertyName"].get<std::string>()] = p;
  return out;
}

TEST(EndToEndTest, SimulatedTrain) {
  Train train;
  ASSERT_TRUE(train.agents->ok());
  // The receiver is up before the service starts, so the first status message already finds a
  // listener.
  ChildProcess receiver = train.StartReceiver({});
  ChildProcess varnel = ChildProcess::Start(VarnelBinary(), {"-config", train.config}, train.Env());
  ASSERT_TRUE(varnel.WaitForOutput("Started varnel(", 20s)) << varnel.Output();

  // Wait until the unreachable device has failed three polls.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Stays null until a message arrives, which the assertion after the loop relies on.
  Json last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto messages = train.Messages();
    if (!messages.empty()) {
      last = messages.back();
      const Json* door = FindDevice(last, "door-controller");
      // On a timeout the loop just ends with the newest message in `last`, and the checks below
      // report what is wrong.
      if (door != nullptr && Properties(*door)["SNMPErrorCounter"]["propertyValue"] == "3") break;
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(last.is_null()) << varnel.Output();
  const auto messages = train.Messages();
  EXPECT_GE(messages.size(), 3u);
  EXPECT_EQ(last["KZV-Header"]["rollingStockNumber"], "4711");

  // These pointers refer into `last`, which must not be assigned again from here on.
  const Json* router = FindDevice(last, "router");
  const Json* sw = FindDevice(last, "switch");
  const Json* display = FindDevice(last, "passenger-display");
  const Json* door = FindDevice(last, "door-controller");
  ASSERT_TRUE(router && sw && display && door) << last.dump();

  auto r = Properties(*router);
  EXPECT_EQ(r["sysName"]["propertyValue"], "tvar-4711-router");
  EXPECT_EQ(r["reachable"]["propertyValue"], "online");
  EXPECT_EQ(r["interfacesUp"]["propertyValue"], "3");
  EXPECT_EQ(r["firmware"]["propertyValue"], "7.12.1");
  EXPECT_EQ((*router)["deviceIsAvailable"], true) << varnel.Output();
  EXPECT_EQ(r["SNMPErrorCounter"]["propertyValue"], "0");
  EXPECT_EQ(r["SNMPStatus"]["propertyValue"], "1");

  auto s = Properties(*sw);
  EXPECT_EQ(s["temperaturecpu"]["propertyValue"], "54");
  EXPECT_EQ(s["temperatureboard"]["propertyValue"], "41");
  EXPECT_EQ(s["portStatus"]["propertyValue"], "ok");
  EXPECT_EQ(s["sysUpTime"]["propertyValue"], "98765");

  auto d = Properties(*display);
  // The text holds <, > and &, so any escaping left in the received value would show.
  EXPECT_EQ(d["displayText"]["propertyValue"], "Next stop: Utrecht Centraal <platform 5 & 6>");
  EXPECT_EQ(d["brightness"]["propertyValue"], "80");

  auto x = Properties(*door);
  EXPECT_EQ((*door)["deviceIsAvailable"], false);
  EXPECT_EQ(x["doorState"]["propertyValue"], "unknown");
  EXPECT_EQ(x["doorState"]["propertyIsAvailable"], false);
  EXPECT_EQ(x["SNMPErrorCounter"]["propertyValue"], "3");
  EXPECT_EQ(x["SNMPStatus"]["propertyValue"], "0");
  // The synthetic entries come last, in this order.
  const Json& props = (*door)["DeviceProperty"];
  EXPECT_EQ(props[props.size() - 2]["propertyName"], "SNMPErrorCounter");
  EXPECT_EQ(props[props.size() - 1]["propertyName"], "SNMPStatus");

  // Spool files of the chain monitoring.
  std::this_thread::sleep_for(1500ms);
  std::string spool;
  // The iterator does not descend, so the device files and the agents' directory are not read.
  for (const auto& entry : std::filesystem::directory_iterator(train.dir.path())) {
    if (entry.path().filename().string().starts_with("varnel")) spool += ReadAll(entry.path());
  }
  EXPECT_NE(spool.find("FromRS_SNMP_router"), std::string::npos) << spool;
  EXPECT_NE(spool.find("ToQUMA_DeviceStatus_2xx"), std::string::npos) << spool;

  varnel.Signal(SIGTERM);
  ExitResult exit = varnel.Wait(30s);
  // The exit status means something only once the process has ended by itself, hence the order of
  // these checks.
  ASSERT_FALSE(exit.timed_out);
  EXPECT_TRUE(exit.exited) << exit.signal;
  EXPECT_EQ(exit.status, 0) << varnel.Output();
  EXPECT_NE(varnel.Output().find("varnel service shutdown gracefully"), std::string::npos);
  // Stdout is set to debug level, so this search for the password covers debug messages too.
  EXPECT_EQ(varnel.Output().find("demo-priv-pass"), std::string::npos);
}

TEST(EndToEndTest, BadReceiversDelayNoPollAndCrashNothing) {
  for (const char* mode : {"hang", "close"}) {
    SCOPED_TRACE(mode);
    // A new train for each mode keeps ports, records and spool files of the two runs apart.
    Train train;
    ASSERT_TRUE(train.agents->ok());
    ChildProcess receiver = train.StartReceiver({"--mode", mode});
    ChildProcess varnel =
        ChildProcess::Start(VarnelBinary(), {"-config", train.config}, train.Env());
    ASSERT_TRUE(varnel.WaitForOutput("Started varnel(", 20s)) << varnel.Output();
    // Polls go on at their interval while every send fails: the router's rate keeps rising in
    // the spool file, and each failure is logged.
    ASSERT_TRUE(varnel.WaitForOutput("Failed to send content to http://127.0.0.1:", 15s))
        << varnel.Output();
    // The router keeps its one-second rhythm while the sender waits on the receiver.
    const int before = RouterPolls(train.metrics_port);
    std::this_thread::sleep_for(4s);
    const int after = RouterPolls(train.metrics_port);
    // Four seconds at one poll a second give about four polls, say 5 -> 9; asking for three leaves
    // room for timing. A failed second reading is -1 and fails the check.
    EXPECT_GE(after - before, 3) << before << " -> " << after;
    EXPECT_EQ(varnel.Output().find("level\":\"fatal"), std::string::npos);
    varnel.Signal(SIGTERM);
    ExitResult exit = varnel.Wait(30s);
    ASSERT_FALSE(exit.timed_out);
    EXPECT_TRUE(exit.exited) << exit.signal;
    EXPECT_EQ(exit.status, 0) << varnel.Output();
  }
}

}  // namespace
}  // namespace varnel::testing
