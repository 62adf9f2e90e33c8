// Runs the built binary's one-shot modes against snmpsim agents: -once with its report, its
// exit statuses, its time bound and its -json body beside what the service itself sends, and
// -capture, whose file another agent then serves in place of the device.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "varnel/testing/train_config.h"

#include "tests/common/process.h"
#include "tests/common/simulator.h"
#include "tests/snmp/agent_fixture.h"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The device's data: static values of many types, values that trip each rule, and a table
// to walk (its tenth row sorts after the ninth only when sub-identifiers compare as numbers).
constexpr char kDeviceData[] =
    "1.3.6.1.2.1.1.1.0|4|RouterOS version 7.12.1\n"
    "1.3.6.1.2.1.1.3.0|67|123456\n"
    "1.3.6.1.2.1.1.5.0|4|tvar-4711-router\n"
    "1.3.6.1.2.1.2.2.1.8.1|2|1\n"
    "1.3.6.1.2.1.2.2.1.8.2|2|2\n"
    "1.3.6.1.2.1.2.2.1.8.9|2|1\n"
    "1.3.6.1.2.1.2.2.1.8.10|2|1\n"
    "1.3.6.1.4.1.99999.1.1.0|4|54/41\n"
    "1.3.6.1.4.1.99999.1.2.0|4|error\n"
    "1.3.6.1.4.1.99999.1.3.0|4|unknown\n"
    "1.3.6.1.4.1.99999.1.4.0|4|no digits here\n"
    "1.3.6.1.4.1.99999.1.5.0|4|hot\n"
    "1.3.6.1.4.1.99999.1.6.0|128|\n"
    "1.3.6.1.4.1.99999.1.7.0|4x|0001feff\n"
    "1.3.6.1.4.1.99999.1.8.0|64|10.1.2.3\n"
    "1.3.6.1.4.1.99999.1.9.0|65|4294967295\n"
    "1.3.6.1.4.1.99999.1.10.0|66|123456\n"
    "1.3.6.1.4.1.99999.1.11.0|70|18446744073709551615\n"
    "1.3.6.1.4.1.99999.1.12.0|6|1.3.6.1.4.1.99999.42\n"
    "1.3.6.1.4.1.99999.1.13.0|68x|9f780441200000\n"
    "1.3.6.1.4.1.99999.1.14.0|68x|9f7908400921fb54442d18\n"
    "1.3.6.1.4.1.99999.1.15.0|2|-42\n";

// The device's properties, for an address and a credential set.
std::string DeviceYaml(const std::string& name, const std::string& address) {
  return "  " + name + ":\n    address: " + address +
         "\n"
         "    credentials: v2\n"
         "    snmp_timeout: 0.5\n"
         "    properties:\n"
         "      firmware: {oid: 1.3.6.1.2.1.1.1.0, transformRegex: \"[0-9]+[.][0-9.]+\"}\n"
         "      reachable: {oid: 1.3.6.1.2.1.1.3.0, ping: true}\n"
         "      sysName: {oid: 1.3.6.1.2.1.1.5.0, defaultValue: unknown}\n"
         "      interfacesUp: {oid: 1.3.6.1.2.1.2.2.1.8, countRegex: \"^1$\"}\n"
         "      temperature: {oid: 1.3.6.1.4.1.99999.1.1.0, splitRegex: "
         "\"(?P<cpu>[0-9]+)/(?P<board>[0-9]+)\", splitProperties: [cpu, board]}\n"
         "      portStatus: {oid: 1.3.6.1.4.1.99999.1.2.0, failValues: [error]}\n"
         "      doorState: {oid: 1.3.6.1.4.1.99999.1.3.0, defaultValue: unknown}\n"
         "      speed: {oid: 1.3.6.1.4.1.99999.1.4.0, transformRegex: \"[0-9]+\", "
         "defaultValue: n/a}\n"
         "      fan: {oid: 1.3.6.1.4.1.99999.1.5.0, splitRegex: \"(?P<rpm>[0-9]+)\", "
         "splitProperties: [rpm], defaultValue: n/a}\n"
         "      gone: {oid: 1.3.6.1.4.1.99999.1.6.0, defaultValue: n/a}\n"
         "      absent: {oid: 1.3.6.1.4.1.99999.1.99.0, defaultValue: n/a}\n"
         "      mac: {oid: 1.3.6.1.4.1.99999.1.7.0}\n"
         "      ip: {oid: 1.3.6.1.4.1.99999.1.8.0}\n"
         "      counter: {oid: 1.3.6.1.4.1.99999.1.9.0}\n"
         "      gauge: {oid: 1.3.6.1.4.1.99999.1.10.0}\n"
         "      counter64: {oid: 1.3.6.1.4.1.99999.1.11.0}\n"
         "      objectId: {oid: 1.3.6.1.4.1.99999.1.12.0}\n"
         "      float: {oid: 1.3.6.1.4.1.99999.1.13.0}\n"
         "      double: {oid: 1.3.6.1.4.1.99999.1.14.0}\n"
         "      integer: {oid: 1.3.6.1.4.1.99999.1.15.0}\n";
}

// As root, snmpsim drops to "nobody", which must reach its data: opens `dir`, its parents
// below /tmp and everything in it to all.
void OpenToAll(const std::string& dir) {
  namespace fs = std::filesystem;
  for (fs::path p = dir; p != "/tmp" && p.has_relative_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::all, fs::perm_options::add);
  }
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    fs::permissions(e.path(), fs::perms::all, fs::perm_options::add);
  }
}

// The SNMPv3 user of the v3 agents, as the default credential set of Train has it.
const std::vector<std::string> kV3UserArgs{"--v3-user=varnel", "--v3-auth-proto=SHA",
                                           "--v3-auth-key=demo-auth-pass", "--v3-priv-proto=AES",
                                           "--v3-priv-key=demo-priv-pass"};
constexpr char kV3Probe[] =
    "snmpget -v3 -u varnel -l authPriv -a SHA -A demo-auth-pass -x AES -X demo-priv-pass ";

// An snmpsim agent on a free loopback port serving `data` to community "public", or, with
// `data_dir`, serving that directory's data files (with the SNMPv3 user when `v3`).
class SimAgent {
 public:
  SimAgent(const std::string& dir, const std::string& data) : SimAgent(dir, data, "", false) {}
  SimAgent(const std::string& dir, const std::string& data, const std::string& data_dir, bool v3)
      : port_(FreeTcpPort()) {
    namespace fs = std::filesystem;
    const std::string served = data_dir.empty() ? dir + "/data" : data_dir;
    fs::create_directories(served);
    fs::create_directories(dir + "/cache");
    if (data_dir.empty()) std::ofstream(served + "/public.snmprec") << data;
    OpenToAll(dir);
    OpenToAll(served);
    std::vector<std::string> args{
        "-c",
        // A shell that stops snmpsimd when it is stopped itself.
        "\"$@\" & pid=$!; trap 'kill $pid; wait $pid; exit 0' TERM; wait $pid", "sh",
        "/usr/bin/snmpsimd", "--data-dir=" + served, "--cache-dir=" + dir + "/cache",
        "--logging-method=file:" + dir + "/snmpsim.log",
        "--agent-udpv4-endpoint=127.0.0.1:" + std::to_string(port_)};
    if (v3) args.insert(args.end(), kV3UserArgs.begin(), kV3UserArgs.end());
    if (::geteuid() == 0) {
      args.push_back("--process-user=nobody");
      args.push_back("--process-group=nogroup");
    }
    process_ =
        std::make_unique<ChildProcess>(ChildProcess::Start("/bin/sh", args, {{"HOME", dir}}));
    // snmpsim takes a second or more to start; it answers sysUpTime in every data set here.
    const std::string probe = (v3 ? std::string(kV3Probe) : "snmpget -v2c -c public ") +
                              "-t 1 -r 0 127.0.0.1:" + std::to_string(port_) +
                              " 1.3.6.1.2.1.1.3.0 > /dev/null 2>&1";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(ready_ = std::system(probe.c_str()) == 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
    }
  }
  ~SimAgent() {
    process_->Signal(SIGTERM);
    process_->Wait(10s);
  }
  bool ready() const { return ready_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  bool ready_ = false;
  std::unique_ptr<ChildProcess> process_;
};

// A service configuration and a device file for train "tvar", subtype "x8".
struct Train {
  TempDir dir;
  std::string config;
  int receiver_port = FreeTcpPort();

  explicit Train(const std::string& devices) {
    dir.Write("devices/" + std::string(ServiceFile::kDeviceFile), devices);
    ServiceFile service;
    service.service_port = FreeTcpPort();
    service.receiver_port = receiver_port;
    // Pauses far beyond every bound below: -once must wait neither.
    service.device_reconnect_timeout = "1m";
    service.offline_backoff_timeout = "1m";
    service.devices_directory = dir.path() + "/devices";
    service.spool_directory = dir.path() + "/spool";
    service.metrics_port = FreeTcpPort();
    service.more_credentials = {{"short",
                                 "{version: \"3\", user: varnel, security_level: authPriv, "
                                 "auth_protocol: SHA, auth_pass: short, priv_protocol: AES, "
                                 "priv_pass: short}"}};
    config = dir.Write("varnel.yml", service.Yaml());
  }

  static std::map<std::string, std::string> Env() { return TrainEnv(); }
};

struct Ran {
  ExitResult exit;
  std::string out;     // standard output
  std::string output;  // standard error and output
  std::chrono::milliseconds took{0};
};

Ran RunVarnel(const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = Train::Env()) {
  const auto start = std::chrono::steady_clock::now();
  ChildProcess p = ChildProcess::Start(VarnelBinary(), args, env);
  Ran r;
  r.exit = p.Wait(60s);
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  r.out = p.Stdout();
  r.output = p.Output();
  return r;
}

// The report line of each entry, by entry name.
std::map<std::string, std::string> EntryLines(const std::string& report) {
  std::map<std::string, std::string> out;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("  ")) continue;
    out[line.substr(2, line.find(" = ") - 2)] = line;
  }
  return out;
}

// A status message without its times, which differ from poll to poll.
Json WithoutTimes(Json message) {
  message["KZV-Header"].erase("timeOfGeneration");
  for (Json& device : message["Device"]) {
    for (Json& p : device["DeviceProperty"]) p.erase("timeOfMeasurement");
  }
  return message;
}

// The -once -json report of `live`, times aside, after checking that `copy` (the same devices
// served from captures) reports the same; null when either run failed.
Json SameOnceJson(const Train& live, const Train& copy) {
  const Ran a = RunVarnel({"-config", live.config, "-once", "-json"});
  const Ran b = RunVarnel({"-config", copy.config, "-once", "-json"});
  EXPECT_EQ(a.exit.status, 0) << a.output;
  EXPECT_EQ(b.exit.status, 0) << b.output;
  const Json ja = WithoutTimes(Json::parse(a.out, nullptr, false));
  const Json jb = WithoutTimes(Json::parse(b.out, nullptr, false));
  EXPECT_FALSE(ja.is_discarded()) << a.out;
  EXPECT_EQ(ja.dump(2), jb.dump(2));
  return ja.is_discarded() ? Json() : ja;
}

class Once : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<SimAgent>(agent_dir_.path() + "/agent", kDeviceData);
    ASSERT_TRUE(agent_->ready()) << "snmpsim did not start";
  }
  TempDir agent_dir_;
  std::unique_ptr<SimAgent> agent_;
};

TEST_F(Once, ReportsEachValueWithItsRawAnswerAndWhyItIsUnavailable) {
  Train train("tvar:\n" + DeviceYaml("rig", agent_->Address()));
  const Ran r = RunVarnel({"-config", train.config, "-once"});
  ASSERT_TRUE(r.exit.exited) << r.output;
  // The device answered: it is available although some of its properties are not.
  EXPECT_EQ(r.exit.status, 0) << r.output;
  EXPECT_NE(r.out.find("rig: available, error counter 0, status 1\n"), std::string::npos) << r.out;
  const std::map<std::string, std::string> lines = EntryLines(r.out);
  const struct {
    std::string entry, line;
  } cases[] = {
      {"firmware", "firmware = \"7.12.1\" available; raw: OctetString \"RouterOS version 7.12.1\""},
      {"reachable", "reachable = \"online\" available; raw: TimeTicks 123456"},
      {"interfacesUp", "interfacesUp = \"3\" available; raw: walk 4 bindings"},
      {"temperaturecpu", "temperaturecpu = \"54\" available; raw: OctetString \"54/41\""},
      {"mac", "mac = \"\\x00\\x01\xef\xbf\xbd\" available; raw: OctetString 0x0001feff"},
      {"portStatus", "portStatus = \"error\" unavailable: fail value; raw: OctetString \"error\""},
      {"doorState",
       "doorState = \"unknown\" unavailable: default value; raw: OctetString \"unknown\""},
      {"speed", "speed = \"n/a\" unavailable: transform miss; raw: OctetString \"no digits here\""},
      {"fanrpm", "fanrpm = \"n/a\" unavailable: split miss; raw: OctetString \"hot\""},
      {"gone", "gone = \"n/a\" unavailable: noSuchObject; raw: NoSuchObject -"},
      {"absent", "absent = \"n/a\" unavailable: noSuchInstance; raw: NoSuchInstance -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    ASSERT_TRUE(lines.contains(c.entry)) << r.out;
    EXPECT_EQ(lines.at(c.entry), "  " + c.line);
  }
  // Logs go to standard error only.
  EXPECT_EQ(r.out.find("level="), std::string::npos) << r.out;
  // Nothing written beside the configuration: no spool directory.
  EXPECT_FALSE(std::filesystem::exists(train.dir.path() + "/spool"));
}

TEST_F(Once, DeadDevicesTimeOutWithinTheirBoundAndPauseNever) {
  const std::string dead = "127.0.0.1:" + std::to_string(FreeTcpPort());
  // Per device: the sum of its requests' time-outs (twice for a v3 discovery) plus 1 s.
  //   dead-v2: a GET and a walk of 0.5 s each  -> 1 s + 1 s
  //   dead-v3: the same, each behind a discovery -> 2 s + 1 s
  //   bad-key: its connection fails at once, without the 1 min reconnect pause.
  const auto bound = 3s;
  Train train(
      "tvar:\n"
      "  dead-v2:\n    address: " +
      dead +
      "\n    credentials: v2\n    snmp_timeout: 0.5\n    properties:\n"
      "      doorState: {oid: 1.3.6.1.4.1.99999.4.1.0, defaultValue: unknown}\n"
      "      doors: {oid: 1.3.6.1.4.1.99999.4.2, countRegex: x}\n"
      "  dead-v3:\n    address: " +
      dead +
      "\n    snmp_timeout: 0.5\n    properties:\n"
      "      doorState: {oid: 1.3.6.1.4.1.99999.4.1.0, defaultValue: unknown}\n"
      "      doors: {oid: 1.3.6.1.4.1.99999.4.2, countRegex: x}\n"
      "  bad-key:\n    address: " +
      dead +
      "\n    credentials: short\n    snmp_timeout: 0.5\n    properties:\n"
      "      doorState: {oid: 1.3.6.1.4.1.99999.4.1.0, defaultValue: unknown}\n" +
      DeviceYaml("rig", agent_->Address()));
  const Ran r = RunVarnel({"-config", train.config, "-once"});
  ASSERT_TRUE(r.exit.exited) << r.output;
  EXPECT_EQ(r.exit.status, 3) << r.output;
  EXPECT_LE(r.took, bound) << r.output;
  const std::map<std::string, std::string> lines = EntryLines(r.out);
  for (const char* device : {"dead-v2", "dead-v3", "bad-key"}) {
    EXPECT_NE(r.out.find(std::string(device) + ": unavailable"), std::string::npos) << r.out;
  }
  EXPECT_NE(r.out.find("rig: available"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  doorState = \"unknown\" unavailable: time-out (snmp: request timeout)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  doors = \"\" unavailable: time-out"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  doorState = \"unknown\" unavailable: connect error"), std::string::npos)
      << r.out;

  // One device alone, as -device selects it.
  const Ran one = RunVarnel({"-config", train.config, "-once", "-device", "dead-v2"});
  EXPECT_EQ(one.exit.status, 3) << one.output;
  EXPECT_LE(one.took, 2s) << one.output;
  EXPECT_EQ(one.out.find("rig:"), std::string::npos) << one.out;
}

// A wrong auth pass phrase reads as an authentication failure in the report and in the log,
// never as a time-out: snmpd answers it with a Report, snmpsim with a message whose digest
// does not verify.
TEST(OnceV3, WrongAuthPassPhraseIsAnAuthenticationFailure) {
  for (const auto kind : {snmp::testing::AgentKind::kSnmpsim, snmp::testing::AgentKind::kSnmpd}) {
    auto agent = snmp::testing::AgentProcess::Start(kind);
    ASSERT_TRUE(agent) << agent.error().Text();
    SCOPED_TRACE((*agent)->Address());
    Train train("tvar:\n  unit:\n    address: " + (*agent)->Address() +
                "\n    snmp_timeout: 1\n    properties:\n"
                "      integer: {oid: 1.3.6.1.4.1.99999.1.1.0, defaultValue: none}\n");
    std::map<std::string, std::string> env = Train::Env();
    env["VARNEL__SNMP__CREDENTIALS__DEFAULT__USER"] = "u_sha_aes";
    env["VAD_SNMP_AUTHPASSPHRASE"] = "Wrong-Auth-Phrase-9";
    env["VAD_SNMP_PRIVPASSPHRASE"] = snmp::testing::kPrivPass;
    const Ran r = RunVarnel({"-config", train.config, "-once"}, env);
    ASSERT_TRUE(r.exit.exited) << r.output;
    EXPECT_EQ(r.exit.status, 3) << r.output;
    EXPECT_NE(r.out.find("unit: unavailable"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("authentication failure"), std::string::npos) << r.out;
    EXPECT_EQ(r.output.find("time-out"), std::string::npos) << r.output;
    // The log (standard error) names it too.
    EXPECT_NE(r.output.find("level="), std::string::npos) << r.output;
    bool logged = false;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
      logged = logged || (line.find("level=") != std::string::npos &&
                          line.find("authentication failure") != std::string::npos);
    }
    EXPECT_TRUE(logged) << r.output;
    EXPECT_EQ(r.output.find("Wrong-Auth-Phrase-9"), std::string::npos) << "the pass phrase leaked";
  }
}

TEST(OnceExit, StatusesWithoutPolling) {
  const std::string devices = DeviceYaml("rig", "127.0.0.1:" + std::to_string(FreeTcpPort()));
  const struct {
    std::string name;
    std::string device_file;
    std::vector<std::string> args;
    std::map<std::string, std::string> env_changes;
    int want;
    std::string text;
  } cases[] = {
      {"unknown device", "tvar:\n" + devices, {"-device", "nope"}, {}, 1, "unknown device"},
      {"no devices for this train", "pld:\n" + devices, {}, {}, 0, "no devices to poll"},
      {"no devices, json", "pld:\n" + devices, {"-json"}, {}, 0, "no devices to poll"},
      {"empty device set", "tvar: {}\n", {}, {}, 0, "no devices to poll"},
      {"train not served",
       "tvar:\n" + devices,
       {},
       {{"QUMA_RSU_KZV_TYPE", "xyz"}},
       0,
       "not available for traintype"},
      {"device file unreadable", "tvar: [\n", {}, {}, 1, "device_config_tvar.yml"},
      {"bad rule",
       "tvar:\n  r:\n    address: 127.0.0.1:1\n    properties:\n"
       "      p: {oid: 1.3.1, transformRegex: \"(\"}\n",
       {},
       {},
       1,
       "invalid regex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Train train(c.device_file);
    std::map<std::string, std::string> env = Train::Env();
    for (const auto& [k, v] : c.env_changes) env[k] = v;
    std::vector<std::string> args{"-config", train.config, "-once"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran r = RunVarnel(args, env);
    ASSERT_TRUE(r.exit.exited) << r.output;
    EXPECT_EQ(r.exit.status, c.want) << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
    EXPECT_LE(r.took, 5s);
    // With -json standard output holds a message body or nothing.
    if (std::find(args.begin(), args.end(), "-json") != args.end()) {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(Once, JsonIsTheBodyTheSenderPuts) {
  Train train("tvar:\n" + DeviceYaml("rig", agent_->Address()));
  // What the service itself sends for the same device.
  const std::string record = train.dir.path() + "/received.jsonl";
  ChildProcess receiver =
      ChildProcess::Start("/usr/bin/python3",
                          {VARNEL_SOURCE_DIR "/examples/simulator/receiver.py",
                           std::to_string(train.receiver_port), "--quiet", "--record", record},
                          {});
  ASSERT_TRUE(receiver.WaitForOutput("listening", 10s)) << receiver.Output();
  Json sent;
  {
    ChildProcess service =
        ChildProcess::Start(VarnelBinary(), {"-config", train.config}, Train::Env());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (sent.is_null() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      std::istringstream in(ReadAll(record));
      for (std::string line; std::getline(in, line);) {
        Json j = Json::parse(line.substr(line.find(' ') + 1), nullptr, false);
        if (!j.is_discarded() && j.contains("Device") && !j["Device"].empty()) sent = j;
      }
    }
    service.Signal(SIGTERM);
    service.Wait(15s);
  }
  ASSERT_FALSE(sent.is_null()) << "the service sent nothing";

  const std::string recorded = ReadAll(record);
  const Ran r = RunVarnel({"-config", train.config, "-once", "-json"});
  ASSERT_TRUE(r.exit.exited) << r.output;
  EXPECT_EQ(r.exit.status, 0) << r.output;
  EXPECT_EQ(ReadAll(record), recorded) << "-once sent a message";
  ASSERT_FALSE(r.out.empty());
  ASSERT_EQ(r.out.back(), '\n');
  const Json body = Json::parse(r.out, nullptr, false);
  ASSERT_FALSE(body.is_discarded()) << r.out;
  // The same keys in the same order, the same devices, properties, values and availability.
  EXPECT_EQ(WithoutTimes(body).dump(), WithoutTimes(sent).dump());
  // Times in the sender's form.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))");
  EXPECT_TRUE(std::regex_match(body["KZV-Header"]["timeOfGeneration"].get<std::string>(), rfc3339));
  for (const Json& p : body["Device"][0]["DeviceProperty"]) {
    EXPECT_TRUE(std::regex_match(p["timeOfMeasurement"].get<std::string>(), rfc3339)) << p;
  }
  // The body is the message as the sender encodes it, byte for byte, times aside: compact.
  EXPECT_EQ(r.out.find(": "), std::string::npos);
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
}

TEST_F(Once, CaptureServedByAnotherAgentPollsTheSame) {
  const std::string capture = agent_dir_.path() + "/rig.snmprec";
  Train original("tvar:\n" + DeviceYaml("rig", agent_->Address()));
  const Ran captured = RunVarnel({"-config", original.config, "-capture", "rig", "-out", capture});
  ASSERT_TRUE(captured.exit.exited) << captured.output;
  ASSERT_EQ(captured.exit.status, 0) << captured.output;
  const std::string text = ReadAll(capture);
  // Numeric order, hex where not printable, Opaque floats in their encoding, no exceptions.
  EXPECT_NE(text.find("1.3.6.1.2.1.2.2.1.8.9|2|1\n1.3.6.1.2.1.2.2.1.8.10|2|1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("1.3.6.1.4.1.99999.1.7.0|4x|0001feff\n"), std::string::npos) << text;
  EXPECT_NE(text.find("1.3.6.1.4.1.99999.1.13.0|68x|9f780441200000\n"), std::string::npos);
  EXPECT_NE(text.find("1.3.6.1.4.1.99999.1.14.0|68x|9f7908400921fb54442d18\n"), std::string::npos);
  EXPECT_EQ(text.find("99999.1.6.0"), std::string::npos) << text;
  EXPECT_EQ(text.find("99999.1.99.0"), std::string::npos) << text;

  TempDir replay_dir;
  SimAgent replay(replay_dir.path() + "/agent", text);
  ASSERT_TRUE(replay.ready());
  Train copy("tvar:\n" + DeviceYaml("rig", replay.Address()));
  Json a = SameOnceJson(original, copy);
  EXPECT_GT(a["Device"][0]["DeviceProperty"].size(), 20U);
}

// The example's router (v2c) and switch (v3), with names that are no safe file names.
std::string RouterAndSwitch(const std::string& router, const std::string& sw) {
  return DevicesYaml({SimulatedRouter(router)
                          .Named("\"router/1\"")
                          .Only({"sysName", "reachable", "interfacesUp"})
                          .Timeout("1"),
                      SimulatedSwitch(sw).Named(".switch").Timeout("1")});
}

TEST(CaptureAll, EveryDeviceIntoAFileSnmpsimServes) {
  TempDir dir;
  SimulatorAgents agents(dir.path() + "/agents");
  ASSERT_TRUE(agents.ok()) << "snmpsim did not start";
  const std::string router = "127.0.0.1:" + std::to_string(agents.router_port);
  const std::string sw = "127.0.0.1:" + std::to_string(agents.switch_port);
  const std::string dead = "127.0.0.1:" + std::to_string(FreeTcpPort());
  Train original(
      "tvar:\n" + RouterAndSwitch(router, sw) + "  dead: {address: \"" + dead +
      "\", credentials: v2, snmp_timeout: 0.5, properties: {x: {oid: 1.3.6.1.2.1.1.5.0}}}\n");
  const std::string out = dir.path() + "/capture";
  const Ran captured = RunVarnel({"-config", original.config, "-capture", "-all", out});
  ASSERT_TRUE(captured.exit.exited) << captured.output;
  // The dead device fails the run; the others are written all the same.
  EXPECT_EQ(captured.exit.status, 1) << captured.output;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(out)) {
    files.push_back(std::filesystem::relative(e.path(), out).string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"_switch", "_switch/1.3.6.1.6.1.1.0.snmprec",
                                             "router_1", "router_1/public.snmprec"}))
      << captured.output;
  EXPECT_NE(ReadAll(out + "/router_1/public.snmprec").find("1.3.6.1.2.1.2.2.1.8.1|2|1\n"),
            std::string::npos);
  EXPECT_NE(
      ReadAll(out + "/_switch/1.3.6.1.6.1.1.0.snmprec").find("1.3.6.1.4.1.99999.2.1.0|4|54/41\n"),
      std::string::npos);
  EXPECT_NE(captured.output.find("capture of the train's devices done"), std::string::npos);

  // snmpsim serves each device's directory to the device's own credentials, v2c and v3.
  TempDir replay_dir;
  SimAgent router_copy(replay_dir.path() + "/router", "", out + "/router_1", false);
  SimAgent switch_copy(replay_dir.path() + "/switch", "", out + "/_switch", true);
  ASSERT_TRUE(router_copy.ready());
  ASSERT_TRUE(switch_copy.ready());
  Train from_agents("tvar:\n" + RouterAndSwitch(router, sw));
  Train from_copies("tvar:\n" + RouterAndSwitch(router_copy.Address(), switch_copy.Address()));
  EXPECT_EQ(SameOnceJson(from_agents, from_copies)["Device"].size(), 2U);
}

TEST(CaptureExit, NothingCapturedWritesNoFile) {
  TempDir dir;
  const std::string dead = "127.0.0.1:" + std::to_string(FreeTcpPort());
  Train train("tvar:\n" + DeviceYaml("rig", dead));
  const std::string out = dir.path() + "/rig.snmprec";
  const struct {
    std::string name;
    std::string device;
    std::string text;
  } cases[] = {
      {"dead device", "rig", "nothing captured"},
      {"unknown device", "nope", "unknown device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = RunVarnel({"-config", train.config, "-capture", c.device, "-out", out});
    ASSERT_TRUE(r.exit.exited) << r.output;
    EXPECT_EQ(r.exit.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

// max_oids holds for -once and -capture as for the service, and -check warns about a value
// outside 1..50.
TEST(MaxOIDs, OnceAndCaptureAskNoMoreAndCheckWarnsOutOfRange) {
  auto agent = snmp::testing::FakeAgent::Start(snmp::testing::FakeAgent::Mode::kValid);
  ASSERT_TRUE(agent) << agent.error().Text();
  const auto device = [&](const std::string& max_oids) {
    std::string yaml = "tvar:\n  rig:\n    address: " + (*agent)->Address() +
                       "\n    credentials: v2\n    snmp_timeout: 0.5\n    max_oids: " + max_oids +
                       "\n    properties:\n";
    for (int i = 1; i <= 10; ++i) {
      yaml += "      p" + std::to_string(i) + ": {oid: 1.3.6.1.4.1.99999.1." + std::to_string(i) +
              ".0}\n";
    }
    return yaml;
  };
  Train train(device("4"));
  const Ran once = RunVarnel({"-config", train.config, "-once"});
  ASSERT_TRUE(once.exit.exited) << once.output;
  EXPECT_EQ(once.exit.status, 0) << once.output;
  EXPECT_EQ((*agent)->TakeLargestRequest(), 4);

  const std::string out = train.dir.path() + "/rig.snmprec";
  const Ran capture = RunVarnel({"-config", train.config, "-capture", "rig", "-out", out});
  ASSERT_TRUE(capture.exit.exited) << capture.output;
  EXPECT_EQ(capture.exit.status, 0) << capture.output;
  EXPECT_EQ((*agent)->TakeLargestRequest(), 4);

  for (const auto& [configured, text] :
       {std::pair{"0", "max_oids 0 is outside 1..50; using 1"},
        std::pair{"99", "max_oids 99 is outside 1..50; using 50"}}) {
    SCOPED_TRACE(configured);
    Train clamped(device(configured));
    const Ran check = RunVarnel({"-config", clamped.config, "-check"});
    ASSERT_TRUE(check.exit.exited) << check.output;
    EXPECT_NE(check.output.find(text), std::string::npos) << check.output;
    const Ran clamped_once = RunVarnel({"-config", clamped.config, "-once"});
    EXPECT_NE(clamped_once.output.find(text), std::string::npos) << clamped_once.output;
    EXPECT_EQ((*agent)->TakeLargestRequest(), configured == std::string("0") ? 1 : 10);
  }
}

}  // namespace
}  // namespace varnel::testing
