// Runs the built binary and checks start-up, exit statuses and shut-down from outside.

#include "tests/common/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// Distinctive enough that finding it in the output means a pass-phrase was logged. The tests put
// it in the environment and then search for it.
const char* kSecret = "s3cr3t-pass-phrase-7f3a";

// The SNMP pass-phrases are left out; a test that wants them adds them to the returned map.
Env TrainEnv(const std::string& type, const std::string& sub) {
  return {{"PAAS_ENV", "false"},
          {"QUMA_RSU_TYPE", "tvar"},
          {"QUMA_RSU_KZV_TYPE", type},
          {"QUMA_RSU_KZV_SUBTYPE", sub},
          {"QUMA_RSU_NR", "4711"}};
}

std::string ServiceConfig(const std::string& device_dir, int port) {
  return "designation_file: /etc/quma/designation.yml\n"
         "service: {port: " +
         std::to_string(port) +
         "}\n"
         "params:\n"
         "  module: varnel\n"
         "  device_monitoring_logic_service_url: http://127.0.0.1:1/api\n"
         "  device_reconnect_timeout: 5s\n"
         "  offline_backoff_timeout: 1m\n"
         "  device_config_files:\n"
         "    base_directory: " +
         device_dir +
         "\n"
         "    files:\n"
         "      - {name: device_config_tvar.yml, intervals: {send: 1s, fetch: 1s}}\n"
         "snmp:\n"
         "  credentials:\n"
         "    default: {version: \"3\", user: u, security_level: authPriv, auth_protocol: SHA,\n"
         "              priv_protocol: AES}\n"
         "logging: {stdout_level: trace}\n"
         "chainmonitoring: {service: varnel, spool_directory: " +
         device_dir + ", flush_interval: 1s}\n" +
         "metrics: {chainmonitoring: true, prometheus: {enabled: true, port: " +
         std::to_string(FreeTcpPort()) + "}}\n";
}

const char* kDevices = R"(
tvar:
  router:
    address: 127.0.0.1:9
    snmp_timeout: 1
    properties:
      sysName: {oid: 1.3.6.1.2.1.1.5.0}
)";

// A test may write varnel.yml again through dir: the name is the same, so config still leads to
// the new text.
struct Fixture {
  TempDir dir;
  std::string config;
  Fixture(const std::string& devices = kDevices) {
    dir.Write("device_config_tvar.yml", devices);
    config = dir.Write("varnel.yml", ServiceConfig(dir.path(), FreeTcpPort()));
  }
};

TEST(ProcessTest, ExitStatuses) {
  Fixture f;
  // The set's key matches neither TVAR nor X9, so the train has a device file but no devices in
  // it.
  Fixture other_trains("PLD_4:\n  router: {address: 127.0.0.1}\n");
  const std::string fifo = f.dir.path() + "/never-opened.yml";
  // Opening a FIFO for reading normally blocks until a writer appears, and nothing here ever opens
  // it for writing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    Env env;
    std::vector<std::string> args;
    // 0 covers help and a train with nothing to do, 1 a fatal start-up error, 2 a wrong command
    // line.
    int status;
    // Compared with the log as printed, where newlines and quotes inside a field are escaped: the
    // \\n in the source stands for a backslash and an n in the output. The PLD case also shows
    // that the device file's name uses the train type in lower case.
    const char* output;
  } cases[] = {
      // The configuration file is a FIFO: opening it would block, so a timely exit shows it
      // was never opened.
      {"unsupported train type",
       TrainEnv("ICNG", "X1"),
       {"-config", fifo},
       0,
       "This service is not available for traintype ICNG"},
      {"incomplete environment",
       {{"PAAS_ENV", "1"}},
       {"-config", f.config},
       1,
       "level=fatal msg=\"failed to create service configuration\" error=\"rolling stock type: "
       "environment variable not found\\nrolling stock number: environment variable not found\" "
       "variable=\"QUMA_RSU_TYPE, QUMA_RSU_NR\""},
      {"missing configuration file",
       TrainEnv("TVAR", "X8"),
       {"-config", f.dir.path() + "/nope.yml"},
       1,
       "level=fatal msg=\"failed to load service config\""},
      {"unknown option",
       TrainEnv("TVAR", "X8"),
       {"-bogus"},
       2,
       "flag provided but not defined: -bogus"},
      {"help", TrainEnv("TVAR", "X8"), {"-h"}, 0, "path to the configuration file"},
      {"no device set for the train",
       TrainEnv("TVAR", "X9"),
       {"-config", other_trains.config},
       0,
       "No devices setup for train 'TVAR' or train subtype 'X9'"},
      {"no device file for the train",
       TrainEnv("PLD", "PLD_3"),
       {"-config", f.config},
       1,
       "level=fatal msg=\"failed to initialise device services\" error=\"could not find "
       "device_config_pld.yml\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess p = ChildProcess::Start(VarnelBinary(), c.args, c.env);
    ExitResult r = p.Wait(20s);
    ASSERT_FALSE(r.timed_out) << p.Output();
    // Without this, a process ended by a signal could be mistaken for one that returned the
    // expected status.
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status) << p.Output();
    EXPECT_NE(p.Output().find(c.output), std::string::npos) << p.Output();
  }
}

// Each case breaks one input and leaves the others valid, then looks for both the general message
// and the detail that names the culprit.
TEST(ProcessTest, BadInputNamesWhatFailed) {
  struct Case {
    const char* name;
    std::string service_yaml;  // empty: the valid one
    std::string devices;
    // Variables that override single configuration keys. A double underscore separates the levels
    // and a single one belongs to the name: VARNEL__PARAMS__OFFLINE_BACKOFF_TIMEOUT is
    // params.offline_backoff_timeout.
    Env extra;
    const char* message;
    // The triple backslash before a quote matches the backslash and quote that the log writes for
    // a quote inside a field.
    const char* detail;
  } cases[] = {
      {"malformed service file",
       "service: {port: [\n",
       kDevices,
       {},
       "failed to load service config",
       "varnel.yml: yaml-cpp: error at line"},
      {"non-numeric port",
       "",
       kDevices,
       {{"VARNEL__SERVICE__PORT", "eighty"}},
       "failed to load service config",
       "service.port: cannot parse \\\"eighty\\\" as an integer"},
      {"unparsable duration",
       "",
       kDevices,
       {{"VARNEL__PARAMS__OFFLINE_BACKOFF_TIMEOUT", "soon"}},
       "failed to load service config",
       "params.offline_backoff_timeout: time: invalid duration"},
      {"validation",
       "",
       kDevices,
       {{"VARNEL__PARAMS__MODULE", ""}},
       "failed to load service config",
       "Field validation for 'Module' failed on the 'required' tag"},
      {"address with a NUL",
       "",
       "tvar:\n  router: {address: \"127.0.0.1\\0:16301\", snmp_timeout: 1}\n",
       {},
       "failed to initialise device services",
       "device router: address contains the control character 0x00 at byte 9"},
      {"malformed device file",
       "",
       "tvar: {router: [\n",
       {},
       "failed to initialise device services",
       "device_config_tvar.yml: yaml-cpp: error at line"},
      {"listen address that is no IP address",
       "",
       kDevices,
       {{"VARNEL__SERVICE__LISTEN_ADDRESS", "train.local"}},
       "failed to load service config",
       "invalid configuration service.listen_address: \\\"train.local\\\" is neither an IP "
       "address nor localhost"},
      {"device file is a list",
       "",
       "- router\n- switch\n",
       {},
       "failed to initialise device services",
       "device_config_tvar.yml: expected a mapping, got a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.devices);
    // Replaces the file the Fixture has just written, under the same path, so the command line
    // below stays the same.
    if (!c.service_yaml.empty()) f.dir.Write("varnel.yml", c.service_yaml);

    Env env = TrainEnv("TVAR", "X8");
    // insert keeps entries that are already there, so extra can add variables but cannot change
    // one set by TrainEnv.
    env.insert(c.extra.begin(), c.extra.end());
    env["VAD_SNMP_AUTHPASSPHRASE"] = kSecret;
    env["VAD_SNMP_PRIVPASSPHRASE"] = kSecret;
    ChildProcess p = ChildProcess::Start(VarnelBinary(), {"-config", f.config}, env);
    ExitResult r = p.Wait(20s);
    ASSERT_FALSE(r.timed_out) << p.Output();
    EXPECT_EQ(r.status, 1) << p.Output();
    const std::string out = p.Output();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_NE(out.find(c.detail), std::string::npos) << out;
    // Errors tend to quote their input, so the pass-phrases are looked for on the failure paths
    // too.
    EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
  }
}

// `text` with `from` (which must occur) replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  // Finds the first occurrence, so `from` has to be long enough to be unambiguous in the text.
  const std::size_t at = text.find(from);
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a string. When `from` is missing, the test is marked as failed and the
  // text comes back unchanged.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ProcessTest, MisspeltRequiredKeyNamedAsWrittenWithItsLine) {
  Fixture f;
  // The closing brace is part of the pattern and of its replacement, so the entry remains
  // well-formed YAML and the missing key is what fails.
  f.dir.Write("varnel.yml",
              Replaced(ServiceConfig(f.dir.path(), FreeTcpPort()), "fetch: 1s}", "fetc: 1s}"));
  ChildProcess p =
      ChildProcess::Start(VarnelBinary(), {"-config", f.config}, TrainEnv("TVAR", "X8"));
  ExitResult r = p.Wait(20s);
  ASSERT_FALSE(r.timed_out) << p.Output();
  EXPECT_EQ(r.status, 1) << p.Output();
  const std::string out = p.Output();
  // The validator's report as before, the key as written and its line beside it.
  EXPECT_NE(out.find("Field validation for 'Fetch' failed on the 'required' tag"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("keys=\"params.device_config_files.files[0].intervals.fetch: required key "
                     "\\\"fetch\\\" missing under "
                     "\\\"params.device_config_files.files[0].intervals\\\" (line 11)\""),
            std::string::npos)
      << out;
}

// Unknown keys and implausible or overlong durations do not stop the service: each is one
// warning at start, and the longest intervals are cut to 24 hours, so that nothing overflows
// and no task runs back to back.
TEST(ProcessTest, StartUpWarnsAboutUnknownKeysAndBoundsDurations) {
  const std::string devices =
      "tvar:\n"
      "  router:\n"
      "    address: 127.0.0.1:9\n"
      "    snmp_timeout: 1\n"
      "    interval_overwrite: 2562047h\n"
      "    properties:\n"
      "      sysName: {oid: 1.3.6.1.2.1.1.5.0, defaultValu: x}\n";  // line 7
  Fixture f(devices);
  std::string text = ServiceConfig(f.dir.path(), FreeTcpPort());
  // Numbers without a unit count as nanoseconds. The send value is the 64-bit maximum, reported as
  // 2562047h47m16.854775807s and cut to 24 hours; the fetch value of 5 is 5ns and draws the
  // warning that suggests 5s.
  text = Replaced(text, "{send: 1s, fetch: 1s}", "{send: 9223372036854775807, fetch: 5}");
  text = Replaced(text, "flush_interval: 1s", "flush_interval: 2562047h");
  text = Replaced(text, "  module: varnel\n", "  module: varnel\n  modul: x\n");  // line 5
  f.dir.Write("varnel.yml", text);
  Env env = TrainEnv("TVAR", "X8");
  env["VAD_SNMP_AUTHPASSPHRASE"] = kSecret;
  env["VAD_SNMP_PRIVPASSPHRASE"] = kSecret;
  // A misspelt variable should be reported by its name alone; its value might be a secret, so the
  // output is searched for it below.
  env["VARNEL__SERVICE__PROT"] = "value-never-logged";
  ChildProcess p = ChildProcess::Start(VarnelBinary(), {"-config", f.config}, env);
  ASSERT_TRUE(p.WaitForOutput("Started varnel(", 20s)) << p.Output();
  // A task running back to back would log a run after run; give it time to show.
  std::this_thread::sleep_for(2s);
  // Taken before the signal, so that what the shutdown logs cannot be mistaken for a task that ran
  // too early.
  const std::string running = p.Output();
  p.Signal(SIGTERM);
  ExitResult r = p.Wait(30s);
  ASSERT_FALSE(r.timed_out) << p.Output();
  EXPECT_EQ(r.status, 0) << p.Output();
  const std::string out = p.Output();
  // The text form lists the fields in order of their names.
  for (const std::string& want : {
           "level=warning msg=\"unknown configuration key ignored\" did_you_mean=module file=" +
               f.config + " key=params.modul line=5",
           std::string("level=warning msg=\"unknown configuration key ignored\" "
                       "did_you_mean=port key=service.prot variable=VARNEL__SERVICE__PROT"),
           "level=warning msg=\"unknown configuration key ignored\" did_you_mean=defaultValue "
           "file=" +
               f.dir.path() +
               "/device_config_tvar.yml key=tvar.router.properties.sysName.defaultValu line=7",
           std::string("msg=\"interval or time-out below 1ms: 5 is 5ns; write 5s\""),
           std::string("msg=\"interval too long: 2562047h47m16.854775807s is longer than "
                       "24h0m0s; using 24h0m0s\""),
           std::string("key=chainmonitoring.flush_interval"),
           std::string("interval too long: 2562047h0m0s is longer than 24h0m0s"),
           std::string("key=interval_overwrite"),
       }) {
    // The wanted text is printed first, as all entries of the list fail at this same line.
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  EXPECT_EQ(out.find("value-never-logged"), std::string::npos) << out;
  EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
  // Neither the device nor the sender ran: their first ticks lie 24 hours ahead.
  EXPECT_EQ(running.find("Failed to complete periodic task"), std::string::npos) << running;
  // The message would come from the sender, whose flush interval was cut to 24 hours and so cannot
  // have elapsed within the 2 seconds.
  EXPECT_EQ(running.find("ignoring send"), std::string::npos) << running;
}

TEST(ProcessTest, SigtermAfterBannerShutsDownGracefully) {
  Fixture f;
  Env env = TrainEnv("TVAR", "X8");
  // The configuration asks for authPriv, yet no privacy pass-phrase is given; the test still
  // expects the service to start.
  env["VAD_SNMP_AUTHPASSPHRASE"] = kSecret;
  ChildProcess p = ChildProcess::Start(VarnelBinary(), {"-config", f.config}, env);
  ASSERT_TRUE(p.WaitForOutput("Started varnel(", 20s)) << p.Output();
  EXPECT_NE(p.Output().find("on RSU TVAR 4711 - built on "), std::string::npos) << p.Output();
  // A second signal during the shutdown must not interrupt it.
  p.Signal(SIGTERM);
  p.Signal(SIGTERM);
  // Shorter than the 1m of offline_backoff_timeout, so a shutdown that slept through a full pause
  // would time out here.
  ExitResult r = p.Wait(30s);
  ASSERT_FALSE(r.timed_out) << p.Output();
  EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
  EXPECT_EQ(r.status, 0);
  const std::string out = p.Output();
  EXPECT_NE(out.find("varnel service shutdown gracefully"), std::string::npos) << out;
  // Compares positions in the output, so the banner has to come before the farewell.
  EXPECT_LT(out.find("Started varnel("), out.find("service shutdown gracefully"));
  EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
  // What the shutdown waits for, said when it begins.
  const size_t waiting = out.find("shutting down: waiting for 1 device loops");
  // ASSERT, because the position is used again below: the comparison there means nothing when the
  // text was not found.
  ASSERT_NE(waiting, std::string::npos) << out;
  // 1m0s is how the configured offline_backoff_timeout of 1m is printed.
  EXPECT_NE(out.find("pause ends it first (up to 1m0s)"), std::string::npos) << out;
  EXPECT_LT(waiting, out.find("service shutdown gracefully"));
}

// Whether a TCP connection to host:port is accepted (within a second).
bool Accepts(const std::string& host, int port) {
  // Close-on-exec keeps the descriptor out of any process the test starts later.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // On Linux the send time-out also limits connect, which could otherwise wait much longer for an
  // address that does not answer.
  timeval timeout{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Ports go into the address in network byte order. The host has to be a numeric IPv4 address,
  // since inet_pton resolves no names.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  // The kernel completes the handshake for a listening socket, so this succeeds even before the
  // server calls accept.
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(ProcessTest, ListenAddressBindsBothServersToIt) {
  // 127.0.0.2 is another local address: every interface answers there, 127.0.0.1 does not.
  const struct {
    // Both the literal address and the name localhost must restrict the servers; without a setting
    // they listen on all interfaces.
    const char* listen_address;  // nullptr: not set
    bool on_other_address;
  } cases[] = {{nullptr, true}, {"127.0.0.1", false}, {"localhost", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen_address == nullptr ? "(not set)" : c.listen_address);
    Fixture f;
    const int port = FreeTcpPort();
    // ServiceConfig picks a metrics port it does not report, so the test chooses its own and
    // writes it into the text.
    const int metrics_port = FreeTcpPort();
    std::string yaml = ServiceConfig(f.dir.path(), port);
    const std::string metrics_at = "prometheus: {enabled: true, port: ";
    // Overwrites just the digits: the start is the end of the metrics_at text and the length runs
    // up to the next closing brace. With "port: 40123}}" that is 5 characters. The arguments are
    // all worked out before replace changes the string.
    yaml.replace(yaml.find(metrics_at) + metrics_at.size(),
                 yaml.find('}', yaml.find(metrics_at)) - yaml.find(metrics_at) - metrics_at.size(),
                 std::to_string(metrics_port));
    if (c.listen_address != nullptr) {
      yaml.replace(yaml.find("service: {"), 10,
                   std::string("service: {listen_address: ") + c.listen_address + ", ");
    }
    f.dir.Write("varnel.yml", yaml);
    Env env = TrainEnv("TVAR", "X8");
    env["VAD_SNMP_AUTHPASSPHRASE"] = kSecret;
    env["VAD_SNMP_PRIVPASSPHRASE"] = kSecret;
    ChildProcess p = ChildProcess::Start(VarnelBinary(), {"-config", f.config}, env);
    ASSERT_TRUE(p.WaitForOutput("Started varnel(", 20s)) << p.Output();
    // The setting belongs to the service section but has to hold for the metrics server as well.
    for (const int each : {port, metrics_port}) {
      SCOPED_TRACE(each == port ? "health server" : "metrics server");
      EXPECT_TRUE(Accepts("127.0.0.1", each)) << p.Output();
      // Checked for equality, so it fails both when a restricted server is reachable here and when
      // an unrestricted one is not.
      EXPECT_EQ(Accepts("127.0.0.2", each), c.on_other_address) << p.Output();
    }
    p.Signal(SIGTERM);
    // The process is stopped within the loop, so the next case starts with nothing left running.
    EXPECT_EQ(p.Wait(30s).status, 0) << p.Output();
  }
}

// The body of GET `path` from 127.0.0.1:port (empty when nothing answers).
std::string HttpGet(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // Limits a single wait for data: a server that goes silent ends the reading after 5 seconds,
  // with what has arrived so far.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // Collects the response as received, status line and headers included; the caller searches it
  // for a piece of text, so they do no harm.
  std::string out;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    // With HTTP/1.0 the server closes the connection after its answer, so the end of the stream
    // marks the end of the response and no length has to be parsed.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into an error; otherwise SIGPIPE would
    // end the whole test program. After a short send nothing is read and the result is empty.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[4096];
      // Caps the response at 10000 reads of up to 4096 bytes, about 41 MB, so an endless stream
      // cannot hang the test.
      for (int reads = 0; reads < 10000; ++reads) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // 0 means the server has closed the connection, a negative value an error or the time-out;
        // both end the reading.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  return out;
}

// Of the sets whose key names the train's type or sub type, the first in sorted key order is
// polled, wherever the file writes it; the devices of the others are neither polled nor
// given metrics series.
TEST(ProcessTest, TheTrainsSetIsTheFirstMatchingKeyInSortedOrder) {
  // Both sets match a TVAR X8 train, one by sub type and one by type. They differ in size, 2
  // devices against 3, so the number of loops tells which was taken. Each text ends in a newline,
  // so they can be joined in either order.
  const std::string x8 =
      "x8:\n"
      "  x1: {address: 127.0.0.1:9, snmp_timeout: 1, properties: {p: {oid: 1.3.6.1.2.1.1.5.0}}}\n"
      "  x2: {address: 127.0.0.1:9, snmp_timeout: 1, properties: {p: {oid: 1.3.6.1.2.1.1.5.0}}}\n";
  const std::string tvar =
      "tvar:\n"
      "  t2: {address: 127.0.0.1:9, snmp_timeout: 1, properties: {p: {oid: 1.3.6.1.2.1.1.5.0}}}\n"
      "  t1: {address: 127.0.0.1:9, snmp_timeout: 1, properties: {p: {oid: 1.3.6.1.2.1.1.5.0}}}\n"
      "  t3: {address: 127.0.0.1:9, snmp_timeout: 1, properties: {p: {oid: 1.3.6.1.2.1.1.5.0}}}\n";
  const struct {
    const char* name;
    std::string devices;
    // 0 means the service finds nothing to poll and exits by itself. In that case TVAR sorts
    // before tvar and x8, as capitals come first in byte order, and being empty it is still the
    // set chosen: the search does not go on to the next match.
    int loops;
    std::vector<std::string> polled;
  } cases[] = {
      {"written first", tvar + x8, 3, {"t1", "t2", "t3"}},
      {"written last", x8 + tvar, 3, {"t1", "t2", "t3"}},
      {"an empty set first in order", x8 + tvar + "TVAR: {}\n", 0, {}},
      {"a sub type's set alone", x8 + "pld:\n  p1: {address: 127.0.0.1:9}\n", 2, {"x1", "x2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.devices);
    const int metrics_port = FreeTcpPort();
    std::string yaml = ServiceConfig(f.dir.path(), FreeTcpPort());
    const std::string metrics_at = "prometheus: {enabled: true, port: ";
    yaml.replace(yaml.find(metrics_at) + metrics_at.size(),
                 yaml.find('}', yaml.find(metrics_at)) - yaml.find(metrics_at) - metrics_at.size(),
                 std::to_string(metrics_port));
    f.dir.Write("varnel.yml", yaml);
    Env env = TrainEnv("TVAR", "X8");
    env["VAD_SNMP_AUTHPASSPHRASE"] = kSecret;
    env["VAD_SNMP_PRIVPASSPHRASE"] = kSecret;
    ChildProcess p = ChildProcess::Start(VarnelBinary(), {"-config", f.config}, env);
    if (c.loops == 0) {
      // Nothing to poll: a clean exit.
      ExitResult r = p.Wait(30s);
      ASSERT_FALSE(r.timed_out) << p.Output();
      EXPECT_EQ(r.status, 0) << p.Output();
      EXPECT_NE(p.Output().find("No devices setup for train 'TVAR' or train subtype 'X8'"),
                std::string::npos)
          << p.Output();
      continue;
    }
    ASSERT_TRUE(p.WaitForOutput("Started varnel(", 20s)) << p.Output();
    // Read once, right after the banner, so the series of the polled devices must exist by then.
    const std::string metrics = HttpGet(metrics_port, "/metrics");
    // The names from all cases are tried each time, so a series for a device of an unchosen set,
    // or of another train, is caught.
    for (const char* device : {"t1", "t2", "t3", "x1", "x2", "p1"}) {
      const bool polled = std::find(c.polled.begin(), c.polled.end(), device) != c.polled.end();
      // Looks at whether the series exists and not at its value, since no device is expected to
      // answer on the discard port.
      EXPECT_EQ(
          metrics.find("device_up{device=\"" + std::string(device) + "\"}") != std::string::npos,
          polled)
          << device << "\n"
          << metrics;
    }
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30s).status, 0) << p.Output();
    // The count the shutdown reports confirms how many devices were polled, independently of the
    // metrics.
    EXPECT_NE(p.Output().find("waiting for " + std::to_string(c.loops) + " device loops"),
              std::string::npos)
        << p.Output();
  }
}

// The names in `dir` that the SNMP library's private directory would have.
std::vector<std::string> LibraryDirs(const std::string& dir) {
  std::vector<std::string> found;
  // Looks at the direct entries of dir, which must exist: the iterator throws otherwise.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("varnel-snmp-")) found.push_back(name);
  }
  return found;
}

// The binary started in the working directory `cwd`, through the shell.
ChildProcess StartIn(const std::string& cwd, const std::vector<std::string>& args, const Env& env) {
  // With sh -c the first argument after the script becomes $0, here the directory, and the rest
  // become "$@", so paths with spaces need no quoting. exec replaces the shell, so signals and the
  // exit status belong to the binary itself. A relative path among the arguments would be resolved
  // against cwd.
  std::vector<std::string> sh_args{"-c", "cd \"$0\" && exec \"$@\"", cwd, VarnelBinary()};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  return ChildProcess::Start("/bin/sh", sh_args, env);
}

// No way out of the process leaves the SNMP library's private directory behind, and a TMPDIR
// that does not exist never puts it in the working directory (the root, for a service).
TEST(ProcessTest, LeavesNoTemporaryDirectory) {
  Fixture f;
  // Two separate directories, so that something left behind shows whether it went to TMPDIR or to
  // the working directory.
  const std::string tmp = f.dir.path() + "/tmp";
  const std::string cwd = f.dir.path() + "/cwd";
  ASSERT_TRUE(std::filesystem::create_directory(tmp));
  ASSERT_TRUE(std::filesystem::create_directory(cwd));
  struct Case {
    const char* name;
    std::string tmpdir;
    std::string sub_type;  // PLD_3: no device file, a fatal exit after the SNMP set-up
    bool sigterm;
    int status;
  } cases[] = {
      {"fatal start-up exit", tmp, "PLD_3", false, 1},
      {"SIGTERM", tmp, "X8", true, 0},
      {"TMPDIR that does not exist, fatal exit", f.dir.path() + "/missing", "PLD_3", false, 1},
      {"TMPDIR that does not exist, SIGTERM", f.dir.path() + "/missing", "X8", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The type has to go with the sub type: PLD leads to a device file that the Fixture does not
    // write, TVAR to the one it does.
    Env env = TrainEnv(c.sub_type == "PLD_3" ? "PLD" : "TVAR", c.sub_type);
    env["VAD_SNMP_AUTHPASSPHRASE"] = kSecret;
    env["TMPDIR"] = c.tmpdir;
    ChildProcess p = StartIn(cwd, {"-config", f.config}, env);
    // The signal waits for the banner, so it meets a running service. The other cases end by
    // themselves.
    if (c.sigterm) {
      ASSERT_TRUE(p.WaitForOutput("Started varnel(", 20s)) << p.Output();
      p.Signal(SIGTERM);
    }
    ExitResult r = p.Wait(30s);
    ASSERT_FALSE(r.timed_out) << p.Output();
    EXPECT_EQ(r.status, c.status) << p.Output();
    // Checked after the exit, when the clean-up must be done. The directories are shared by all
    // cases, so something left by one makes the later ones fail too: look at the first failure.
    EXPECT_EQ(LibraryDirs(tmp), std::vector<std::string>{});
    EXPECT_EQ(LibraryDirs(cwd), std::vector<std::string>{});
    // A missing TMPDIR must not be created on the way either.
    EXPECT_FALSE(std::filesystem::exists(f.dir.path() + "/missing"));
  }
}

}  // namespace
}  // namespace varnel::testing
