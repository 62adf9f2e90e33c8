// The fault matrix: the built binary against real agents (snmpsim, snmpd) and a receiver while
// agents, the receiver, the spool and log directories fail and recover, and while SIGTERM
// arrives with a poll, a send or a flush in flight.
//
// Every case checks the same promises: the process stays up and exits 0 on SIGTERM; after the
// first fully successful poll after recovery the device reports exactly a fresh start's values
// with SNMPErrorCounter 0; status messages and spool counters go on (nothing the service
// promises is lost); no pass phrase appears in any output; open files and threads are back
// to their steady count within two send intervals.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fault/rig.h"
#include "tests/fault/udp_proxy.h"
#include "tests/snmp/agent_fixture.h"

namespace varnel::fault {
namespace {

namespace fs = std::filesystem;
using clients::testing::Receiver;
using snmp::testing::AgentKind;
using snmp::testing::AgentOptions;
using snmp::testing::AgentProcess;

constexpr auto kWait = 20s;  // bound of every wait for the service to react
const std::string kSendFailed = "Failed to send content to";
const std::string kSendSucceeded = "success response code";
const std::string kFlushFailed = "Failed to flush Chain Monitoring data";
constexpr char kNewEngineID[] = "800000000199887766";

AgentOptions WithPhrases(std::string engine_id = "") {
  AgentOptions o;
  o.engine_id = std::move(engine_id);
  o.auth_pass = kAuthPhrase;
  o.priv_pass = kPrivPhrase;
  return o;
}

std::unique_ptr<AgentProcess> StartAgent(AgentKind kind) {
  auto agent = AgentProcess::Start(kind, WithPhrases());
  if (!agent) {
    ADD_FAILURE() << agent.error().Text();
    return nullptr;
  }
  return std::move(*agent);
}

// A healthy run: the first fully successful poll's view (checked against a fresh start's
// values), its message index, and the steady counts of open files and threads.
struct Baseline {
  DeviceView view;
  size_t index = 0;
  ResourceCounts counts;
};

Baseline ExpectHealthyStart(Rig& rig) {
  Baseline b;
  auto healthy = rig.WaitForDevice(0, IsHealthy, kWait);
  if (!healthy) {
    ADD_FAILURE() << "no fully successful poll:\n" << rig.Output();
    return b;
  }
  b.index = healthy->first;
  b.view = healthy->second;
  for (const auto& [name, value] : FreshValues()) {
    if (name == "walked" && !rig.options().count_property) continue;
    EXPECT_EQ(b.view.properties[name].first, value) << name << " in " << b.view.Describe();
  }
  b.counts = rig.SteadyCounts(2 * kSendInterval);
  return b;
}

// After recovery: the first fully successful poll from message `from` on reports the baseline
// values; the sender keeps its rhythm; files and threads are back to their steady count (plus
// `extra_fds` where the baseline was measured with the fault already in place).
void ExpectRecovered(Rig& rig, const Baseline& baseline, size_t from, int extra_fds = 0) {
  auto recovered = rig.WaitForDevice(from, IsHealthy, kWait);
  ASSERT_TRUE(recovered) << "no fully successful poll after recovery; last messages end with "
                         << (rig.Messages().empty() ? std::string("nothing")
                                                    : rig.Messages().back().dump());
  EXPECT_EQ(recovered->second.order, baseline.view.order);
  EXPECT_EQ(recovered->second.properties, baseline.view.properties)
      << "after recovery: " << recovered->second.Describe()
      << "\nfresh start:    " << baseline.view.Describe();
  rig.ExpectCountsBack({baseline.counts.fds + extra_fds, baseline.counts.threads});
  // Messages keep coming at the send interval.
  const size_t seen = rig.Messages().size();
  EXPECT_TRUE(rig.WaitForDevice(
      seen, [](const DeviceView&) { return true; }, 4 * kSendInterval))
      << "the sender stopped after recovery";
  EXPECT_TRUE(rig.Running()) << rig.Output();
}

// Every message from `from` on carries the device with its two synthetic entries last: a
// faulty device is reported, never dropped.
void ExpectDeviceInEveryMessage(Rig& rig, size_t from) {
  const std::vector<Json> messages = rig.Messages();
  for (size_t i = from; i < messages.size(); ++i) {
    auto view = FindDevice(messages[i]);
    ASSERT_TRUE(view) << "message " << i << " lacks the device: " << messages[i].dump();
    ASSERT_GE(view->order.size(), 2u);
    EXPECT_EQ(view->order[view->order.size() - 2], "SNMPErrorCounter");
    EXPECT_EQ(view->order.back(), "SNMPStatus");
  }
}

bool NeedsRoot() { return ::geteuid() != 0; }
#define SKIP_UNLESS_ROOT()                                                                      \
  if (NeedsRoot()) {                                                                            \
    GTEST_SKIP() << "needs root (a private mount namespace or running the service as nobody); " \
                    "CI runs these as root";                                                    \
  }

// ---- agents killed, restarted, slow ----

enum class AgentFault {
  kRestart,           // stopped, then started again with the same engine ID
  kRestartNewEngine,  // stopped, then started with another engine ID
  kSlow,              // answers later than the time-out, then on time again
};

struct AgentCase {
  const char* name;
  AgentKind kind;
  bool v3;
  AgentFault fault;
};
void PrintTo(const AgentCase& c, std::ostream* os) { *os << c.name; }

class AgentFaultTest : public ::testing::TestWithParam<AgentCase> {};

TEST_P(AgentFaultTest, RecoversToFreshValues) {
  const AgentCase& c = GetParam();
  auto agent = StartAgent(c.kind);
  ASSERT_TRUE(agent);
  std::unique_ptr<UdpProxy> proxy;
  RigOptions options;
  options.v3 = c.v3;
  options.device_address = agent->Address();
  if (c.fault == AgentFault::kSlow) {
    auto started = UdpProxy::Start(agent->Port());
    ASSERT_TRUE(started) << started.error().Text();
    proxy = std::move(*started);
    options.device_address = proxy->Address();
  }
  Rig rig(options);
  ASSERT_TRUE(rig.Start());
  const Baseline baseline = ExpectHealthyStart(rig);
  ASSERT_FALSE(HasFailure());

  // The fault lasts until the device has failed its polls up to an error count of 3.
  switch (c.fault) {
    case AgentFault::kRestart:
    case AgentFault::kRestartNewEngine:
      agent->Stop();
      break;
    case AgentFault::kSlow:
      proxy->Delay(
          std::chrono::milliseconds(static_cast<int64_t>(2000 * options.snmp_timeout_seconds)));
      break;
  }
  auto failed = rig.WaitForDevice(
      baseline.index + 1, [](const DeviceView& d) { return d.ErrorCounter() == "3"; }, kWait);
  ASSERT_TRUE(failed) << "the fault never showed in the messages";
  EXPECT_EQ(failed->second.properties["SNMPStatus"].first, "0");
  EXPECT_EQ(failed->second.properties["integer"], (std::pair<std::string, bool>{"none", false}));

  switch (c.fault) {
    case AgentFault::kRestart:
      ASSERT_TRUE(agent->Restart(WithPhrases()));
      break;
    case AgentFault::kRestartNewEngine:
      ASSERT_TRUE(agent->Restart(WithPhrases(kNewEngineID)));
      break;
    case AgentFault::kSlow:
      proxy->Pass();
      break;
  }
  ExpectRecovered(rig, baseline, failed->first + 1);
  ExpectDeviceInEveryMessage(rig, baseline.index);
  rig.ExpectStopsCleanly();
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, AgentFaultTest,
    ::testing::Values(
        AgentCase{"v2c_snmpsim_restart", AgentKind::kSnmpsim, false, AgentFault::kRestart},
        AgentCase{"v3_snmpd_restart_same_engine", AgentKind::kSnmpd, true, AgentFault::kRestart},
        AgentCase{"v3_snmpd_restart_new_engine", AgentKind::kSnmpd, true,
                  AgentFault::kRestartNewEngine},
        AgentCase{"v3_snmpsim_restart_same_engine", AgentKind::kSnmpsim, true,
                  AgentFault::kRestart},
        AgentCase{"v3_snmpsim_restart_new_engine", AgentKind::kSnmpsim, true,
                  AgentFault::kRestartNewEngine},
        AgentCase{"v2c_snmpsim_slow", AgentKind::kSnmpsim, false, AgentFault::kSlow},
        AgentCase{"v3_snmpd_slow", AgentKind::kSnmpd, true, AgentFault::kSlow}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- devices that share one SNMPv3 engine ID ----

// Units cloned from one image carry one engine ID. Three agents share it: two with the rig's
// pass phrases, the third with other pass phrases under a credential set of its own. Then the
// first reboots (snmpd keeps its boot count, so it comes back with boots + 1). Each phase is
// watched for FAULT_SHARED_ENGINE_SECONDS (default 20): in every message every device is
// available and never reaches an error count of 3, apart from the rebooted one while it is
// away; all three end healthy.
constexpr char kSharedEngineID[] = "80000000cc0001";
constexpr char kOtherAuthPhrase[] = "Other-Auth-Phrase-5127";
constexpr char kOtherPrivPhrase[] = "Other-Priv-Phrase-6093";

std::chrono::seconds WatchSpan() {
  const char* text = std::getenv("FAULT_SHARED_ENGINE_SECONDS");
  const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 20;
  return std::chrono::seconds(std::clamp(seconds, 5L, 3600L));
}

// The first message at index >= `from` in which every named device is healthy.
std::optional<size_t> WaitForAllHealthy(Rig& rig, size_t from,
                                        const std::vector<std::string>& names) {
  return rig.WaitForMessage(
      from,
      [&](const Json& message) {
        return std::ranges::all_of(names, [&](const std::string& name) {
          auto view = FindDevice(message, name);
          return view && IsHealthy(*view);
        });
      },
      kWait);
}

// Watches `span` of messages from `from` on: every named device in each, available, with an
// error count below 3. Returns the index after the last message seen.
size_t ExpectAvailableFor(Rig& rig, size_t from, const std::vector<std::string>& names,
                          std::chrono::seconds span) {
  std::this_thread::sleep_for(span);
  const std::vector<Json> messages = rig.Messages();
  EXPECT_GE(messages.size(), from + static_cast<size_t>(span / kSendInterval) / 2)
      << "the sender fell behind";
  int worst = 0;
  for (size_t i = from; i < messages.size(); ++i) {
    for (const std::string& name : names) {
      auto view = FindDevice(messages[i], name);
      if (!view) {
        ADD_FAILURE() << "message " << i << " lacks " << name;
        continue;
      }
      EXPECT_TRUE(view->available) << name << " in message " << i << ": " << view->Describe();
      const int errors = std::atoi(view->ErrorCounter().c_str());
      EXPECT_LT(errors, 3) << name << " in message " << i << ": " << view->Describe();
      worst = std::max(worst, errors);
    }
  }
  // A device that failed: what the service logged about it, for the cause.
  if (::testing::Test::HasFailure()) {
    std::istringstream out(rig.Output());
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) {
      for (const std::string& name : names) {
        if (line.find("\"" + name + "\"") != std::string::npos &&
            line.find("\"debug\"") == std::string::npos) {
          lines.push_back(line);
          break;
        }
      }
    }
    const size_t first = lines.size() > 20 ? lines.size() - 20 : 0;
    for (size_t i = first; i < lines.size(); ++i) std::printf("  %s\n", lines[i].c_str());
  }
  std::printf("[ shared   ] %zu messages over %llds, highest error count %d\n",
              messages.size() - from, static_cast<long long>(span.count()), worst);
  return messages.size();
}

struct SharedEngineCase {
  const char* name;
  AgentKind kind;
};
void PrintTo(const SharedEngineCase& c, std::ostream* os) { *os << c.name; }

class SharedEngineTest : public ::testing::TestWithParam<SharedEngineCase> {};

TEST_P(SharedEngineTest, EveryDeviceStaysAvailable) {
  const std::chrono::seconds span = WatchSpan();
  std::vector<std::unique_ptr<AgentProcess>> agents;
  for (int i = 0; i < 3; ++i) {
    AgentOptions o = WithPhrases(kSharedEngineID);
    if (i == 2) {
      o.auth_pass = kOtherAuthPhrase;
      o.priv_pass = kOtherPrivPhrase;
    }
    auto agent = AgentProcess::Start(GetParam().kind, o);
    ASSERT_TRUE(agent) << agent.error().Text();
    agents.push_back(std::move(*agent));
  }
  RigOptions options;
  options.v3 = true;
  options.snmp_timeout_seconds = 1.0;
  options.device_address = agents[0]->Address();
  options.extra_devices = {{"twin", agents[1]->Address(), ""},
                           {"other", agents[2]->Address(), "other"}};
  options.extra_credentials = std::string("    other: {version: \"3\", user: ") + kV3User +
                              ", security_level: authPriv, auth_protocol: SHA, "
                              "priv_protocol: AES}\n";
  options.extra_env = {{"VARNEL__SNMP__CREDENTIALS__OTHER__AUTH_PASS", kOtherAuthPhrase},
                       {"VARNEL__SNMP__CREDENTIALS__OTHER__PRIV_PASS", kOtherPrivPhrase}};
  const std::vector<std::string> names{kDevice, "twin", "other"};
  Rig rig(options);
  ASSERT_TRUE(rig.Start());
  auto healthy = WaitForAllHealthy(rig, 0, names);
  ASSERT_TRUE(healthy) << "not every device became healthy:\n"
                       << (rig.Messages().empty() ? std::string() : rig.Messages().back().dump());
  const size_t watched = ExpectAvailableFor(rig, *healthy, names, span);

  // The first agent reboots; the other two stay available meanwhile.
  agents[0]->Stop();
  ASSERT_TRUE(agents[0]->Restart(WithPhrases(kSharedEngineID)));
  auto back = WaitForAllHealthy(rig, watched, names);
  ASSERT_TRUE(back) << "not every device healthy after the reboot";
  for (size_t i = watched; i < *back; ++i) {
    for (const char* name : {"twin", "other"}) {
      auto view = FindDevice(rig.Messages()[i], name);
      ASSERT_TRUE(view);
      EXPECT_TRUE(view->available) << name << " during the reboot: " << view->Describe();
    }
  }
  ExpectAvailableFor(rig, *back, names, span);
  rig.ExpectStopsCleanly();
}

INSTANTIATE_TEST_SUITE_P(Matrix, SharedEngineTest,
                         ::testing::Values(SharedEngineCase{"snmpsim", AgentKind::kSnmpsim},
                                           SharedEngineCase{"snmpd", AgentKind::kSnmpd}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- receivers that refuse, hang, fail or misbehave ----

struct ReceiverCase {
  const char* name;
  Receiver::Mode mode;
  int status;          // for Mode::kAnswer
  bool send_succeeds;  // the send's outcome while the fault lasts
};
void PrintTo(const ReceiverCase& c, std::ostream* os) { *os << c.name; }

class ReceiverFaultTest : public ::testing::TestWithParam<ReceiverCase> {};

TEST_P(ReceiverFaultTest, PollsGoOnAndSendsRecover) {
  const ReceiverCase& c = GetParam();
  auto agent = StartAgent(AgentKind::kSnmpsim);
  ASSERT_TRUE(agent);
  RigOptions options;
  options.device_address = agent->Address();
  Rig rig(options);
  ASSERT_TRUE(rig.Start());
  const Baseline baseline = ExpectHealthyStart(rig);
  ASSERT_FALSE(HasFailure());

  const size_t failures_before = rig.Count(kSendFailed);
  const size_t successes_before = rig.Count(kSendSucceeded);
  const int polls_before = rig.OkPolls();
  const auto spool_before = SpoolValues(ReadFile(rig.spool_dir() + "/varnel.txt"));
  rig.receiver().set_status(c.status);
  rig.receiver().set_mode(c.mode);
  // Three send intervals of fault, at least (a hanging receiver holds each send for the
  // client's time-out).
  std::this_thread::sleep_for(3 * kSendInterval + kClientTimeout);
  if (c.send_succeeds) {
    EXPECT_TRUE(rig.WaitForCount(kSendSucceeded, successes_before + 2, kWait));
    EXPECT_EQ(rig.Count(kSendFailed), failures_before) << rig.Output();
  } else {
    EXPECT_TRUE(rig.WaitForCount(kSendFailed, failures_before + 2, kWait)) << rig.Output();
  }
  // Polls keep their rhythm whatever the receiver does.
  EXPECT_GE(rig.OkPolls() - polls_before, 3);
  EXPECT_TRUE(rig.Running());
  // A redirect is not followed.
  for (const auto& request : rig.receiver().requests()) {
    EXPECT_EQ(request.target, "/api/v1/devicestatus");
  }

  if (c.send_succeeds) {
    // The outcome is the status code: counted under it, and the trace ends when the response
    // head arrives, long before the client's time-out.
    std::this_thread::sleep_for(2 * kFlushInterval);
    const std::string spool_text = ReadFile(rig.spool_dir() + "/varnel.txt");
    const auto spool = SpoolValues(spool_text);
    // The send counter's subtitle is "<path>_PUT_<status>"; its path part is not at issue here.
    const auto sends = [](const std::map<std::string, double>& values, const std::string& status) {
      double n = 0;
      for (const auto& [key, v] : values) {
        if (key.starts_with("ToQUMA_HTTP,") && key.ends_with("_PUT_" + status)) n += v;
      }
      return n;
    };
    EXPECT_GT(sends(spool, "200"), sends(spool_before, "200")) << spool_text;
    EXPECT_EQ(sends(spool, "418"), 0.0) << spool_text;
    const auto value = [](const std::map<std::string, double>& values, const std::string& key) {
      auto it = values.find(key);
      return it == values.end() ? 0.0 : it->second;
    };
    EXPECT_LT(value(spool, "ToQUMA_DeviceStatus_2xx,Max"),
              static_cast<double>(std::chrono::milliseconds(kClientTimeout).count()));
  }

  rig.receiver().set_status(204);
  rig.receiver().set_mode(Receiver::Mode::kAnswer);
  ExpectRecovered(rig, baseline, rig.Messages().size());
  ExpectDeviceInEveryMessage(rig, baseline.index);
  rig.ExpectStopsCleanly();
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, ReceiverFaultTest,
    ::testing::Values(
        ReceiverCase{"refusing", Receiver::Mode::kRefuse, 204, false},
        ReceiverCase{"hanging", Receiver::Mode::kHang, 204, false},
        ReceiverCase{"answering_503", Receiver::Mode::kAnswer, 503, false},
        ReceiverCase{"closing_mid_request", Receiver::Mode::kCloseMidRequest, 204, false},
        ReceiverCase{"closing_mid_response", Receiver::Mode::kCloseMidAnswer, 204, false},
        ReceiverCase{"redirecting_302", Receiver::Mode::kAnswer, 302, false},
        ReceiverCase{"answering_200_stalled_body", Receiver::Mode::kShortBody, 200, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- spool and log directories ----

class FileFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = StartAgent(AgentKind::kSnmpsim);
    ASSERT_TRUE(agent_);
  }
  RigOptions Options() const {
    RigOptions o;
    o.device_address = agent_->Address();
    return o;
  }
  // The device's ok-rate as the spool file at `path` counts it (-1 without one).
  static double SpooledPolls(const std::string& path) {
    const auto values = SpoolValues(ReadFile(path));
    auto it =
        values.find(std::string("FromRS_SNMP_") + kDevice + ",device_snmp_properties_fetched_ok");
    return it == values.end() ? -1 : it->second;
  }
  // Waits until the spool file at `path` counts more than `above` polls; returns the count.
  static double WaitSpooledAbove(const std::string& path, double above) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    double n = SpooledPolls(path);
    while (n <= above && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      n = SpooledPolls(path);
    }
    return n;
  }
  // A complete spool file: the header first, whole lines only.
  static void ExpectCompleteSpoolFile(const std::string& text) {
    EXPECT_TRUE(text.starts_with("<<<vq_generic_metrics>>>\n")) << text;
    EXPECT_TRUE(text.ends_with("\n")) << text;
  }
  // Remounts `dir` in the service's mount namespace. Turning a mount read-only fails with
  // EBUSY while a file on it is open for writing (a flush in progress), so it is retried.
  static bool Remount(const Rig& rig, const std::string& flags, const std::string& dir) {
    const std::string command = "nsenter -t " + std::to_string(rig.pid()) +
                                " -m mount -o remount," + flags + " " + dir + " 2>/dev/null";
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (Shell(command)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(FileFaultTest, SpoolDirectoryRemovedThenRecreated) {
  SKIP_UNLESS_ROOT();
  RigOptions options = Options();
  options.isolation = Isolation::kMountNamespace;  // a private default spool directory
  Rig rig(options);
  ASSERT_TRUE(rig.Start());
  const Baseline baseline = ExpectHealthyStart(rig);
  const std::string spool = rig.spool_dir() + "/varnel.txt";
  const double before = WaitSpooledAbove(spool, 0);
  ASSERT_GT(before, 0) << ReadFile(spool);

  fs::remove_all(rig.spool_dir());
  // While it is missing the default directory takes the files, counting on from before.
  const std::string fallback = rig.Seen(std::string(kDefaultSpoolDirectory) + "/varnel.txt");
  const double in_fallback = WaitSpooledAbove(fallback, before);
  EXPECT_GT(in_fallback, before) << ReadFile(fallback);
  ExpectCompleteSpoolFile(ReadFile(fallback));
  const size_t fault_messages = rig.Messages().size();

  fs::create_directories(rig.spool_dir());
  const double back = WaitSpooledAbove(spool, in_fallback);
  EXPECT_GT(back, in_fallback) << "the recreated directory gets no spool file";
  ExpectCompleteSpoolFile(ReadFile(spool));
  ExpectRecovered(rig, baseline, fault_messages);
  rig.ExpectStopsCleanly();
}

TEST_F(FileFaultTest, SpoolDirectoryReadOnlyThenWritable) {
  SKIP_UNLESS_ROOT();
  RigOptions options = Options();
  options.isolation = Isolation::kMountNamespace;
  // A mount point of its own, so it can turn read-only and back.
  options.namespace_setup = {"mount --bind @ROOT@/spool @ROOT@/spool"};
  Rig rig(options);
  ASSERT_TRUE(rig.Start());
  const Baseline baseline = ExpectHealthyStart(rig);
  const std::string spool = rig.Seen(rig.spool_dir() + "/varnel.txt");
  ASSERT_GT(WaitSpooledAbove(spool, 0), 0);

  ASSERT_TRUE(Remount(rig, "bind,ro", rig.spool_dir()));
  ASSERT_TRUE(rig.WaitForCount(kFlushFailed, 1, kWait)) << rig.Output();
  const double frozen = SpooledPolls(spool);
  std::this_thread::sleep_for(4 * kFlushInterval);
  // The last complete file stays; the repeated failure is logged once at error level.
  ExpectCompleteSpoolFile(ReadFile(spool));
  EXPECT_EQ(SpooledPolls(spool), frozen);
  EXPECT_EQ(rig.Count(kFlushFailed), 1u);
  const size_t fault_messages = rig.Messages().size();
  EXPECT_TRUE(rig.WaitForDevice(fault_messages, IsHealthy, kWait)) << "sends stopped";

  ASSERT_TRUE(Remount(rig, "bind,rw", rig.spool_dir()));
  EXPECT_GT(WaitSpooledAbove(spool, frozen), frozen) << "the spool file never moved on";
  ExpectCompleteSpoolFile(ReadFile(spool));
  ExpectRecovered(rig, baseline, fault_messages);
  rig.ExpectStopsCleanly();
}

// The agent's spool directory belongs to another user while the spool files are the
// service's: no temporary file can be made beside them, yet they can be rewritten in place.
TEST_F(FileFaultTest, SpoolDirectoryNotWritableButItsFilesAre) {
  SKIP_UNLESS_ROOT();
  RigOptions options = Options();
  options.isolation = Isolation::kNobody;
  options.prepare = [](const std::string& root) {
    for (const char* name : {"/spool/varnel.txt", "/spool/varnel_stats.txt"}) {
      const std::string path = root + name;
      std::ofstream(path) << "stale\n";
      ASSERT_EQ(::chown(path.c_str(), NobodyUid(), static_cast<gid_t>(-1)), 0);
    }
    fs::permissions(root + "/spool", fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
  };
  Rig rig(options);
  ASSERT_TRUE(rig.Start());
  const Baseline baseline = ExpectHealthyStart(rig);
  const std::string spool = rig.spool_dir() + "/varnel.txt";
  EXPECT_GT(WaitSpooledAbove(spool, 0), 0) << "spool file not rewritten: " << ReadFile(spool);
  ExpectCompleteSpoolFile(ReadFile(spool));
  EXPECT_EQ(ReadFile(rig.spool_dir() + "/varnel_stats.txt"), "<<<stats>>>\nFORMAT=MLF1\n");
  EXPECT_EQ(rig.Count(kFlushFailed), 0u);
  ExpectRecovered(rig, baseline, baseline.index + 1);
  rig.ExpectStopsCleanly();
}

// Every line of a log file is one whole JSON entry.
void ExpectWholeJsonLines(const std::string& text) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    EXPECT_FALSE(Json::parse(line, nullptr, false).is_discarded()) << "line " << n << ": " << line;
  }
  EXPECT_TRUE(text.empty() || text.ends_with("\n"));
}

TEST_F(FileFaultTest, LogDirectoryReadOnlyThenWritable) {
  SKIP_UNLESS_ROOT();
  RigOptions options = Options();
  options.isolation = Isolation::kMountNamespace;
  options.namespace_setup = {"mount --bind @ROOT@/logs @ROOT@/logs",
                             "mount -o remount,bind,ro @ROOT@/logs"};
  Rig rig(options);
  ASSERT_TRUE(rig.Start());  // a log file that cannot be made does not stop the start
  const Baseline baseline = ExpectHealthyStart(rig);
  EXPECT_FALSE(fs::exists(rig.log_file()));
  const size_t fault_messages = rig.Messages().size();

  ASSERT_TRUE(Remount(rig, "bind,rw", rig.log_dir()));
  const size_t successes = rig.Count(kSendSucceeded);
  ASSERT_TRUE(rig.WaitForCount(kSendSucceeded, successes + 2, kWait));
  const std::string log = ReadFile(rig.Seen(rig.log_file()));
  EXPECT_NE(log.find(kSendSucceeded), std::string::npos)
      << "the log file never started after its directory became writable";
  ExpectWholeJsonLines(log);
  // The steady count was taken before the log file could be opened; now it is open.
  ExpectRecovered(rig, baseline, fault_messages, /*extra_fds=*/1);
  rig.ExpectStopsCleanly();
}

TEST_F(FileFaultTest, LogFileOnFullFileSystem) {
  SKIP_UNLESS_ROOT();
  RigOptions options = Options();
  options.isolation = Isolation::kMountNamespace;
  options.namespace_setup = {"mount -t tmpfs -o size=256k fault-logs @ROOT@/logs",
                             "dd if=/dev/zero of=@ROOT@/logs/filler bs=4k 2>/dev/null || true"};
  Rig rig(options);
  ASSERT_TRUE(rig.Start());
  const Baseline baseline = ExpectHealthyStart(rig);
  const std::string log = rig.Seen(rig.log_file());
  ExpectWholeJsonLines(ReadFile(log));
  const size_t fault_messages = rig.Messages().size();

  ASSERT_TRUE(fs::remove(rig.Seen(rig.log_dir() + "/filler")));
  const size_t successes = rig.Count(kSendSucceeded);
  ASSERT_TRUE(rig.WaitForCount(kSendSucceeded, successes + 2, kWait));
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find(kSendSucceeded), std::string::npos)
      << "nothing logged to the file after space came back";
  ExpectWholeJsonLines(text);
  ExpectRecovered(rig, baseline, fault_messages);
  rig.ExpectStopsCleanly();
}

// ---- SIGTERM with work in flight ----

// A poll's request is held by the proxy when SIGTERM arrives. A GET in flight ends with its
// time-out at the latest; a walk in flight ends at the shutdown and drops its poll, so the GET
// that would follow it is never sent. Either way the service stops in order within one
// time-out (plus the shutdown itself).
struct PollCase {
  const char* name;
  bool walk;  // the held request belongs to a walk (count property) or to the GET
};
void PrintTo(const PollCase& c, std::ostream* os) { *os << c.name; }

class SigtermDuringPollTest : public ::testing::TestWithParam<PollCase> {};

TEST_P(SigtermDuringPollTest, StopsWithinOneTimeout) {
  constexpr double kTimeoutSeconds = 5;  // long beside the shutdown, so a second one shows
  constexpr auto kShutdownGrace = 4s;
  auto agent = StartAgent(AgentKind::kSnmpsim);
  ASSERT_TRUE(agent);
  auto proxy = UdpProxy::Start(agent->Port());
  ASSERT_TRUE(proxy) << proxy.error().Text();
  RigOptions options;
  options.device_address = (*proxy)->Address();
  options.snmp_timeout_seconds = kTimeoutSeconds;
  options.count_property = GetParam().walk;  // a poll walks before its GET
  Rig rig(options);
  ASSERT_TRUE(rig.Start());
  ExpectHealthyStart(rig);

  (*proxy)->Hold();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while ((*proxy)->held() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT((*proxy)->held(), 0) << "no poll reached the agent";
  rig.ExpectStopsCleanly(std::chrono::milliseconds(static_cast<int64_t>(1000 * kTimeoutSeconds)) +
                         kShutdownGrace);
}

INSTANTIATE_TEST_SUITE_P(Matrix, SigtermDuringPollTest,
                         ::testing::Values(PollCase{"get_in_flight", false},
                                           PollCase{"walk_in_flight", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The receiver holds the status PUT when SIGTERM arrives; the send ends with the client's
// time-out at the latest.
TEST(SigtermTest, DuringSend) {
  auto agent = StartAgent(AgentKind::kSnmpsim);
  ASSERT_TRUE(agent);
  RigOptions options;
  options.device_address = agent->Address();
  Rig rig(options);
  ASSERT_TRUE(rig.Start());
  ExpectHealthyStart(rig);

  rig.receiver().set_mode(Receiver::Mode::kHang);
  const size_t before = rig.receiver().requests().size();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (rig.receiver().requests().size() == before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(rig.receiver().requests().size(), before) << "no send reached the receiver";
  rig.ExpectStopsCleanly(kClientTimeout + 5s);
}

// A spool file is being moved into place (held by the rename gate) when SIGTERM arrives: the
// shutdown waits for the flush, which completes; the spool file is whole and no temporary
// file is left.
TEST(SigtermTest, DuringFlush) {
  auto agent = StartAgent(AgentKind::kSnmpsim);
  ASSERT_TRUE(agent);
  RigOptions options;
  options.device_address = agent->Address();
  options.rename_gate = true;
  Rig rig(options);
  ASSERT_TRUE(rig.Start());
  ExpectHealthyStart(rig);

  const std::string closed = rig.gate_dir() + "/closed";
  const std::string entered = rig.gate_dir() + "/entered";
  std::ofstream(closed).put('\n');
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!fs::exists(entered) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(fs::exists(entered)) << "no flush reached the spool directory";
  rig.process().Signal(SIGTERM);
  std::this_thread::sleep_for(3 * kFlushInterval);
  EXPECT_TRUE(rig.Running()) << "the process ended with a flush in flight";
  fs::remove(closed);
  rig.ExpectStopsCleanly();
  const std::string spool = ReadFile(rig.spool_dir() + "/varnel.txt");
  EXPECT_TRUE(spool.starts_with("<<<vq_generic_metrics>>>\n")) << spool;
  EXPECT_NE(spool.find(std::string("FromRS_SNMP_") + kDevice), std::string::npos) << spool;
}

}  // namespace
}  // namespace varnel::fault
