// File: tests/fault/rig.h
//
// One run of the built binary for the fault matrix: a private directory (configuration, spool,
// logs, TMPDIR), free ports, a receiver standing in for the device monitoring logic service,
// and one polled device "unit" at a given SNMP address. The rig reads everything the process
// puts out: status messages (parsed), /metrics, spool files, logs, and the process's open
// file descriptors and threads.
//
//   RigOptions options;
//   options.device_address = agent->Address();
//   Rig rig(options);
//   rig.Start();
//   auto healthy = rig.WaitForDevice(0, IsHealthy, 20s);    // first fully successful poll
//   ... inject a fault, recover ...
//   rig.ExpectStopsCleanly();
//
// Intervals are short (fetch 400 ms, send 800 ms, flush 500 ms) so a case takes seconds.
// The SNMPv3 pass phrases are kAuthPhrase and kPrivPhrase; they reach the process through
// the environment only, so ScanForSecrets finds them in no output unless the process wrote them.
//
// Isolation: kMountNamespace starts the process in a private mount namespace (as root) where
// a tmpfs hides /var/lib (the default spool directory exists there, privately) and the
// setup commands of the options run first; kNobody runs the process as "nobody". Both need
// root; tests skip without it.
//
// Thread contract: one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/clients/receiver.h"
#include "tests/common/process.h"

namespace varnel::fault {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr char kAuthPhrase[] = "Fault-Auth-Phrase-8391";
inline constexpr char kPrivPhrase[] = "Fault-Priv-Phrase-2764";
inline constexpr char kV3User[] = "u_sha_aes";  // a user of tests/snmp/agent_fixture.h
inline constexpr char kDevice[] = "unit";
inline constexpr char kSpoolName[] = "varnel";
inline constexpr auto kFetchInterval = 400ms;
inline constexpr auto kSendInterval = 800ms;
inline constexpr auto kFlushInterval = 500ms;
inline constexpr auto kClientTimeout = 1s;  // the service's per-request HTTP time-out

// The default spool directory of the service (used while the configured one is missing).
inline constexpr char kDefaultSpoolDirectory[] = "/var/lib/check_mk_agent/spool";

enum class Isolation { kNone, kMountNamespace, kNobody };

// A further polled device beside "unit", with the same properties.
struct ExtraDevice {
  std::string name;
  std::string address;      // "127.0.0.1:<port>"
  std::string credentials;  // a credential set's name; empty: the one "unit" uses
};

struct RigOptions {
  std::string device_address;  // "127.0.0.1:<port>"
  std::vector<ExtraDevice> extra_devices;
  // Further credential sets: YAML entries under snmp.credentials, each on one line indented by
  // four spaces, and environment variables the process gets (their pass phrases).
  std::string extra_credentials;
  std::map<std::string, std::string> extra_env;
  bool v3 = false;
  double snmp_timeout_seconds = 0.4;
  bool count_property = true;  // the device has a count property (read by a walk)
  Isolation isolation = Isolation::kNone;
  // Shell commands run inside the mount namespace before the service starts; "@ROOT@" stands
  // for the rig's directory.
  std::vector<std::string> namespace_setup;
  // Run before the service starts, with the rig's directory (files the case prepares).
  std::function<void(const std::string& root)> prepare;
  bool rename_gate = false;  // preload the rename gate (see rename_gate.cc) for the spool dir
};

// One device as a status message shows it.
struct DeviceView {
  bool available = false;
  // property name -> value and availability, the two synthetic entries included
  std::map<std::string, std::pair<std::string, bool>> properties;
  std::vector<std::string> order;  // property names in message order
  std::string ErrorCounter() const;
  std::string Describe() const;
};
std::optional<DeviceView> FindDevice(const Json& message, const std::string& name = kDevice);
bool IsHealthy(const DeviceView& d);   // available, SNMPErrorCounter 0, every property measured
bool IsDegraded(const DeviceView& d);  // SNMPErrorCounter above 0

// The values a fresh start reports for the device (see rig.cc).
const std::map<std::string, std::string>& FreshValues();

struct ResourceCounts {
  int fds = 0;
  int threads = 0;
};

// Spool lines "<service> <kind> <title>,<subtitle> <value>" as "<title>,<subtitle>" -> value.
std::map<std::string, double> SpoolValues(const std::string& text);

class Rig {
 public:
  explicit Rig(RigOptions options);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Starts the service and waits for its start banner (false with the output logged).
  bool Start();

  const RigOptions& options() const { return options_; }
  const std::string& root() const { return dir_.path(); }
  std::string spool_dir() const { return root() + "/spool"; }
  std::string log_dir() const { return root() + "/logs"; }
  std::string log_file() const { return log_dir() + "/varnel.log"; }
  std::string tmp_dir() const { return root() + "/tmp"; }
  std::string gate_dir() const { return root() + "/gate"; }
  clients::testing::Receiver& receiver() { return receiver_; }
  testing::ChildProcess& process() { return *process_; }
  pid_t pid() const;
  bool Running();
  // A path as the process sees it (through its mount namespace while it runs).
  std::string Seen(const std::string& path) const;

  std::vector<Json> Messages();
  // The index of the first message at index >= `from` that satisfies `pred`.
  std::optional<size_t> WaitForMessage(size_t from, const std::function<bool(const Json&)>& pred,
                                       std::chrono::milliseconds timeout);
  // The first message at index >= `from` whose device satisfies `pred`, with its index.
  std::optional<std::pair<size_t, DeviceView>> WaitForDevice(
      size_t from, const std::function<bool(const DeviceView&)>& pred,
      std::chrono::milliseconds timeout);

  std::string Output() const;
  // How often `text` occurs in the output.
  size_t Count(const std::string& text) const;
  // Waits until `text` occurs at least `n` times.
  bool WaitForCount(const std::string& text, size_t n, std::chrono::milliseconds timeout) const;

  // snmp_calls of the device with the result "ok" from /metrics; -1 when it cannot be read.
  int OkPolls();

  ResourceCounts Counts() const;
  // The largest counts seen over `span` of normal work.
  ResourceCounts SteadyCounts(std::chrono::milliseconds span) const;
  // Expects fds and threads at or below `steady` within two send intervals.
  void ExpectCountsBack(const ResourceCounts& steady) const;

  // SIGTERM, then expects exit status 0 within `limit`, the shutdown message, no temporary
  // spool file and no SNMP state directory left in TMPDIR. Scans for secrets first.
  void ExpectStopsCleanly(std::chrono::milliseconds limit = 15s);
  // Expects neither pass phrase in standard output and error, any file under the rig's
  // directory, the received messages, /metrics and the private default spool directory.
  void ExpectNoSecrets();

 private:
  std::string WriteConfig();

  RigOptions options_;
  testing::TempDir dir_;
  clients::testing::Receiver receiver_;
  int service_port_ = 0;
  int metrics_port_ = 0;
  std::string config_;
  std::unique_ptr<testing::ChildProcess> process_;
  bool stopped_ = false;
};

// Reads a whole file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// Runs a shell command; true on exit status 0.
bool Shell(const std::string& command);
// The user id of "nobody".
uid_t NobodyUid();

}  // namespace varnel::fault
