/*
 * Runs the built service binary as a child process in a private directory and checks from outside
 * how it behaves under faults. The constructor picks ports, creates the directories and writes the
 * configuration; Start turns the options into an environment and a command line and waits for the
 * banner. After that the waiting methods poll what the process puts out: requests at the receiver,
 * its output, /metrics and /proc. FindDevice turns a message into a DeviceView, which IsHealthy
 * and IsDegraded judge. ExpectStopsCleanly comes last: it sets stopped_, after which Running and
 * Seen no longer look into /proc.
 */
#include "tests/fault/rig.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "varnel/async/test_http_client.h"

namespace varnel::fault {
namespace {

namespace fs = std::filesystem;

constexpr auto kStartTimeout = 20s;
constexpr auto kSamplePeriod = 50ms;

// The search resumes behind the inserted text, so a `to` that contains `from` is not expanded
// again. `from` must not be empty: it would match at each position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Gives -1 when the directory cannot be opened or read to its end, as for /proc/<pid>/fd of a
// process that is gone, so an error differs from an empty directory (0).
int CountEntries(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// What the open descriptors of `pid` point at, one per line (for failure messages).
std::string DescribeFds(pid_t pid) {
  std::string out;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // A descriptor may be closed between the listing and this read. The link then reads as an
    // empty path and the line ends after the arrow; a separate error code keeps the outer loop
    // going.
    std::error_code link_ec;
    out += it->path().filename().string() + " -> " +
           fs::read_symlink(it->path(), link_ec).string() + "\n";
  }
  return out;
}

}  // namespace

// Falls back to 65534, the usual id of "nobody" on Linux, when the user database has no such
// entry.
uid_t NobodyUid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw != nullptr ? pw->pw_uid : 65534;
}

// Copies the stream until its end rather than asking for the file size, which /proc files report
// as 0; Running reads a stat file this way.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// An absent counter gives "", which is neither "0" nor above it, so such a device is neither
// healthy nor degraded.
std::string DeviceView::ErrorCounter() const {
  auto it = properties.find("SNMPErrorCounter");
  return it == properties.end() ? std::string() : it->second.first;
}

// Gives one line for failure messages, such as "available: integer=-42 text=none(unmeasured)".
// at() finds each name because FindDevice fills `order` and `properties` together.
std::string DeviceView::Describe() const {
  std::string out = available ? "available:" : "unavailable:";
  for (const auto& name : order) {
    const auto& [value, ok] = properties.at(name);
    out += " " + name + "=" + value + (ok ? "" : "(unmeasured)");
  }
  return out;
}

// Returns the first device of that name, or nothing when the message has no "Device" array or no
// such entry. The check comes first because operator[] on a const Json needs an existing key.
std::optional<DeviceView> FindDevice(const Json& message, const std::string& name) {
  if (!message.contains("Device") || !message["Device"].is_array()) return std::nullopt;
  for (const Json& d : message["Device"]) {
    if (d.value("deviceIdentification", "") != name) continue;
    DeviceView view;
    view.available = d.value("deviceIsAvailable", false);
    for (const Json& p : d["DeviceProperty"]) {
      const std::string prop = p.value("propertyName", "");
      view.order.push_back(prop);
      // A property name that occurs twice stays twice in `order`, while the map keeps the later
      // value.
      view.properties[prop] = {p.value("propertyValue", ""), p.value("propertyIsAvailable", false)};
    }
    return view;
  }
  return std::nullopt;
}

bool IsHealthy(const DeviceView& d) {
  if (!d.available || d.ErrorCounter() != "0") return false;
  for (const auto& [name, entry] : d.properties) {
    if (!entry.second) return false;
  }
  return true;
}

// Compares text, not numbers, and ignores availability, so an unavailable device with the counter
// "3" counts as degraded.
bool IsDegraded(const DeviceView& d) {
  const std::string counter = d.ErrorCounter();
  return !counter.empty() && counter != "0";
}

// Values are kept as text because the status message carries text, and a double could not hold
// 18446744073709551615 (2^64 - 1) exactly. "walked" belongs to the device only while
// count_property is set.
const std::map<std::string, std::string>& FreshValues() {
  // The values tests/snmp/agent_fixture serves, as the device file below reports them.
  static const std::map<std::string, std::string> values{
      {"integer", "-42"},        {"text", "hello"},       {"counter64", "18446744073709551615"},
      {"address", "10.1.2.3"},   {"reachable", "online"}, {"walked", "5"},
      {"SNMPErrorCounter", "0"}, {"SNMPStatus", "1"},
  };
  return values;
}

std::map<std::string, double> SpoolValues(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string service, kind, key, value;
    // Fields are split at white space. A line with fewer than four is skipped, and fields after
    // the fourth are ignored.
    if (!(fields >> service >> kind >> key >> value)) continue;
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    // strtod leaves `end` at the start when the text does not begin with a number, and the line is
    // then dropped. A numeric prefix is enough: "12;x" gives 12. A repeated key keeps its last
    // value.
    if (end != value.c_str()) out[key] = v;
  }
  return out;
}

Rig::Rig(RigOptions options) : options_(std::move(options)) {
  // Both ports must be known before WriteConfig runs, which puts the numbers into the YAML.
  service_port_ = testing::FreeTcpPort();
  metrics_port_ = testing::FreeTcpPort();
  fs::create_directories(spool_dir());
  fs::create_directories(log_dir());
  fs::create_directories(tmp_dir());
  fs::create_directories(gate_dir());
  config_ = WriteConfig();
  if (options_.isolation == Isolation::kNobody) {
    // The service reads its files and writes TMPDIR and its logs as "nobody".
    fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    const uid_t nobody = NobodyUid();
    // Only these two directories change owner; the spool directory keeps its own. A group id of -1
    // leaves the group as it is. A failed chown is recorded as a test failure, but construction
    // goes on.
    for (const std::string& d : {tmp_dir(), log_dir()}) {
      if (::chown(d.c_str(), nobody, static_cast<gid_t>(-1)) != 0) ADD_FAILURE() << "chown " << d;
    }
  }
  receiver_.set_status(204);
}

Rig::~Rig() {
  // The process goes first: it may still be writing into the directory.
  process_.reset();
}

// Writes the device file and the main file that refers to it, and returns the path of the main
// file, which Start passes after -config. The pass phrases stay out of both files, because
// ExpectNoSecrets reads them too.
std::string Rig::WriteConfig() {
  const auto device = [&](const std::string& name, const std::string& address,
                          const std::string& credentials) {
    // A named set wins. Without one, a v3 rig writes no credentials line, which leaves the device
    // to the "default" set (version 3), and any other rig names "v2".
    const std::string set = !credentials.empty() ? credentials : options_.v3 ? "" : "v2";
    // The indentation is part of the YAML: two spaces place the device under "tvar:".
    // std::to_string writes a double with six decimals, so a time-out of 0.4 becomes 0.400000.
    return "  " + name + ":\n    address: " + address + "\n" +
           (set.empty() ? "" : "    credentials: " + set + "\n") +
           "    snmp_timeout: " + std::to_string(options_.snmp_timeout_seconds) +
           "\n"
           "    properties:\n"
           "      integer: {oid: 1.3.6.1.4.1.99999.1.1.0, defaultValue: none}\n"
           "      text: {oid: 1.3.6.1.4.1.99999.1.2.0, defaultValue: none}\n"
           "      counter64: {oid: 1.3.6.1.4.1.99999.1.7.0}\n"
           "      address: {oid: 1.3.6.1.4.1.99999.1.3.0}\n"
           "      reachable: {oid: 1.3.6.1.4.1.99999.1.5.0, ping: true}\n" +
           std::string(options_.count_property
                           ? "      walked: {oid: 1.3.6.1.4.1.99999.2, countRegex: \"^[0-9]+$\"}\n"
                           : "");
  };
  std::string devices = "tvar:\n" + device(kDevice, options_.device_address, "");
  // Further devices use the same indentation and so join the same "tvar:" mapping, behind "unit".
  for (const ExtraDevice& extra : options_.extra_devices) {
    devices += device(extra.name, extra.address, extra.credentials);
  }
  dir_.Write("devices/device_config_tvar.yml", devices);
  const auto ms = [](auto d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
  };
  // extra_credentials is pasted in as it is, between the "v2" set and "logging:". Its last line
  // must therefore end with a line break, or "logging:" would run into it.
  return dir_.Write("varnel.yml",
                    "designation_file: /etc/quma/designation.yml\n"
                    "service: {port: " +
                        std::to_string(service_port_) +
                        "}\n"
                        "params:\n"
                        "  module: varnel\n"
                        "  device_monitoring_logic_service_url: http://127.0.0.1:" +
                        std::to_string(receiver_.port()) +
                        "/api/v1\n"
                        "  device_reconnect_timeout: 200ms\n"
                        "  offline_backoff_timeout: 1s\n"
                        "  device_config_files:\n"
                        "    base_directory: " +
                        root() +
                        "/devices\n"
                        "    files:\n"
                        "      - {name: device_config_tvar.yml, intervals: {send: " +
                        ms(kSendInterval) + ", fetch: " + ms(kFetchInterval) +
                        "}}\n"
                        "snmp:\n"
                        "  credentials:\n"
                        "    default: {version: \"3\", user: " +
                        kV3User +
                        ", security_level: authPriv,\n"
                        "              auth_protocol: SHA, priv_protocol: AES}\n"
                        "    v2: {version: \"2\", community: public}\n" +
                        options_.extra_credentials +
                        "logging:\n"
                        "  stdout_level: debug\n"
                        "  stdout_formatter: json\n"
                        "  log_files:\n"
                        "    - {filename: " +
                        log_file() +
                        ", level_filter: debug, size_limit_in_mb: 1}\n"
                        "chainmonitoring: {service: varnel, spool_directory: " +
                        spool_dir() + ", spool_file_name: " + kSpoolName +
                        ", flush_interval: " + ms(kFlushInterval) +
                        "}\n"
                        "metrics: {chainmonitoring: true, prometheus: {enabled: true, port: " +
                        std::to_string(metrics_port_) + "}}\n");
}

bool Rig::Start() {
  // Runs after the constructor has written the configuration, so a case can still change those
  // files here.
  if (options_.prepare) options_.prepare(root());
  std::map<std::string, std::string> env{
      {"PAAS_ENV", "false"},
      {"QUMA_RSU_TYPE", "tvar"},
      {"QUMA_RSU_KZV_TYPE", "tvar"},
      {"QUMA_RSU_KZV_SUBTYPE", "x8"},
      {"QUMA_RSU_NR", "4711"},
      {"VAD_SNMP_AUTHPASSPHRASE", kAuthPhrase},
      {"VAD_SNMP_PRIVPASSPHRASE", kPrivPhrase},
      {"TMPDIR", tmp_dir()},
  };
  // The case's own variables replace the defaults above. Sanitizer settings and gate variables are
  // set later and win over both.
  for (const auto& [name, value] : options_.extra_env) env[name] = value;
  // Sanitizer settings of the test run reach the service too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // A variable that the test run does not set is left alone rather than passed on as empty.
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  // Must follow the sanitizer loop, because it appends to the value taken there: "a=1" becomes
  // "a=1:verify_asan_link_order=0", and an empty value gets no leading colon.
  if (options_.rename_gate) {
    env["LD_PRELOAD"] = FAULT_RENAME_GATE;
    // The gate compares only the start of the new path. The closing slash keeps a neighbour such
    // as <root>/spool2/x from matching.
    env["FAULT_GATE_TARGET"] = spool_dir() + "/";
    env["FAULT_GATE_DIR"] = gate_dir();
    // The gate is preloaded before the sanitizer runtime of a sanitizer build.
    env["ASAN_OPTIONS"] =
        env["ASAN_OPTIONS"] + (env["ASAN_OPTIONS"].empty() ? "" : ":") + "verify_asan_link_order=0";
  }

  std::vector<std::string> command{testing::VarnelBinary(), "-config", config_};
  if (options_.isolation == Isolation::kNobody) {
    // The build tree may lie below a directory that nobody cannot enter (a checkout in
    // /root): run a copy of the binary from the rig's own world-readable directory.
    const std::string copy = root() + "/varnel";
    std::error_code ec;
    std::filesystem::copy_file(command.front(), copy,
                               std::filesystem::copy_options::overwrite_existing, ec);
    // If the copy or the change of mode fails, the command keeps the path in the build tree.
    if (!ec) {
      std::filesystem::permissions(copy, std::filesystem::perms(0755),
                                   std::filesystem::perm_options::replace, ec);
    }
    if (!ec) command.front() = copy;
    // Goes in front only now, since the code above takes command.front() to be the service binary.
    command.insert(command.begin(),
                   {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  }
  std::string program = command.front();
  std::vector<std::string> args(command.begin() + 1, command.end());
  if (options_.isolation == Isolation::kMountNamespace) {
    // unshare and the shell exec the service, which keeps the pid the test watches.
    std::string script =
        "set -e; mount -t tmpfs -o size=1m,mode=0755 fault-varlib /var/lib; "
        "mkdir -p " +
        std::string(kDefaultSpoolDirectory) + "; ";
    for (const std::string& line : options_.namespace_setup) {
      script += Replace(line, "@ROOT@", root()) + "; ";
    }
    script += "exec \"$@\"";
    // "--propagation private" keeps these mounts out of the test's own namespace. The last "sh"
    // becomes $0, so "$@" is exactly the command appended next, program name included.
    args = {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh"};
    args.insert(args.end(), command.begin(), command.end());
    program = "/usr/bin/unshare";
  }
  process_ =
      std::make_unique<testing::ChildProcess>(testing::ChildProcess::Start(program, args, env));
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // Waits in slices of 200 ms, so a process that dies during start fails the test soon and not
  // after the full 20 s.
  while (!process_->WaitForOutput("Started varnel(", kSamplePeriod * 4)) {
    if (!Running() || std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "no start banner:\n" << process_->Output();
      return false;
    }
  }
  return true;
}

pid_t Rig::pid() const { return process_ ? process_->pid() : -1; }

bool Rig::Running() {
  // After the process has been waited for, its pid may belong to another process, so /proc is not
  // asked once stopped_ is set.
  if (!process_ || stopped_) return false;
  // A process that has ended but is not reaped yet is a zombie ("Z") in its stat line.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid()) + "/stat");
  // The command name stands in parentheses and may itself contain ")" or spaces, so the last ")"
  // counts: in "7 (a) b) S 1" the state is the S two characters behind it. An empty text, from a
  // process that is gone, gives false.
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// `path` must be absolute: for pid 7, /var/lib becomes /proc/7/root/var/lib. Once the process has
// stopped, that entry is gone and the plain path is returned.
std::string Rig::Seen(const std::string& path) const {
  if (options_.isolation == Isolation::kMountNamespace && process_ && !stopped_) {
    return "/proc/" + std::to_string(pid()) + "/root" + path;
  }
  return path;
}

// Bodies that are not valid JSON are dropped, so an index counts parsed status messages and not
// requests.
std::vector<Json> Rig::Messages() {
  std::vector<Json> out;
  for (const auto& request : receiver_.requests()) {
    if (!request.target.ends_with("/devicestatus")) continue;
    Json j = Json::parse(request.body, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// Looks at least once, even with a time-out of zero. Each round tests the messages from `from` on
// again, so `pred` may see the same message many times and must not depend on being called once.
std::optional<size_t> Rig::WaitForMessage(size_t from, const std::function<bool(const Json&)>& pred,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    const std::vector<Json> messages = Messages();
    for (size_t i = from; i < messages.size(); ++i) {
      if (pred(messages[i])) return i;
    }
    std::this_thread::sleep_for(kSamplePeriod);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

std::optional<std::pair<size_t, DeviceView>> Rig::WaitForDevice(
    size_t from, const std::function<bool(const DeviceView&)>& pred,
    std::chrono::milliseconds timeout) {
  std::optional<DeviceView> found;
  const std::optional<size_t> index = WaitForMessage(
      from,
      [&](const Json& message) {
        // The search stops at the first match, so `found` still holds the device of the message
        // whose index is returned. Only "unit" is looked up; extra devices need WaitForMessage
        // with FindDevice.
        found = FindDevice(message);
        return found && pred(*found);
      },
      timeout);
  if (!index) return std::nullopt;
  return std::pair{*index, *found};
}

std::string Rig::Output() const { return process_ ? process_->Output() : std::string(); }

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". `text` must not be empty, or
// the position would never advance.
size_t Rig::Count(const std::string& text) const {
  const std::string out = Output();
  size_t n = 0;
  for (size_t pos = 0; (pos = out.find(text, pos)) != std::string::npos; pos += text.size()) ++n;
  return n;
}

// Counts from the start of the output. To wait for a new occurrence, take Count(text) before the
// action and pass that number plus one.
bool Rig::WaitForCount(const std::string& text, size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Count(text) < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kSamplePeriod);
  }
  return true;
}

int Rig::OkPolls() {
  auto reply = async::testing::Fetch(metrics_port_, "GET", "/metrics");
  if (!reply || reply->status != 200) return -1;
  std::istringstream in(reply->body);
  for (std::string line; std::getline(in, line);) {
    // The labels are looked for one by one, so their order does not matter. The value follows the
    // last space: `snmp_calls{device="unit",result="ok"} 12` gives 12. It is read as a double
    // because the text format may write large numbers with an exponent.
    if (line.starts_with("snmp_calls{") &&
        line.find("device=\"" + std::string(kDevice) + "\"") != std::string::npos &&
        line.find("result=\"ok\"") != std::string::npos) {
      return static_cast<int>(std::stod(line.substr(line.rfind(' ') + 1)));
    }
  }
  // The page was readable but has no such line, which means no successful poll so far; -1 is kept
  // for an unreadable page.
  return 0;
}

ResourceCounts Rig::Counts() const {
  const std::string proc = "/proc/" + std::to_string(pid());
  return {CountEntries(proc + "/fd"), CountEntries(proc + "/task")};
}

// Takes each maximum on its own, so the two numbers may come from different samples. Sampling
// every 100 ms catches many of the descriptors that are open only for a short time.
ResourceCounts Rig::SteadyCounts(std::chrono::milliseconds span) const {
  ResourceCounts most = Counts();
  const auto deadline = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kSamplePeriod * 2);
    const ResourceCounts c = Counts();
    most.fds = std::max(most.fds, c.fds);
    most.threads = std::max(most.threads, c.threads);
  }
  return most;
}

void Rig::ExpectCountsBack(const ResourceCounts& steady) const {
  const auto deadline = std::chrono::steady_clock::now() + 2 * kSendInterval;
  ResourceCounts now = Counts();
  // Both counts must be low in the same sample. The deadline, 2 x 800 ms, only ends the loop; the
  // expectations below then report the failure.
  while (now.fds > steady.fds || now.threads > steady.threads) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kSamplePeriod);
    now = Counts();
  }
  EXPECT_LE(now.fds, steady.fds) << "open files:\n" << DescribeFds(pid());
  EXPECT_LE(now.threads, steady.threads);
  std::printf("[ counts   ] steady: %d fds, %d threads; after recovery: %d fds, %d threads\n",
              steady.fds, steady.threads, now.fds, now.threads);
}

void Rig::ExpectNoSecrets() {
  std::vector<std::pair<std::string, std::string>> outputs{{"stdout/stderr", Output()}};
  for (const auto& request : receiver_.requests()) outputs.emplace_back("message", request.body);
  if (auto metrics = async::testing::Fetch(metrics_port_, "GET", "/metrics")) {
    outputs.emplace_back("/metrics", metrics->body);
  }
  // The configuration and the logs lie under root(), so a case that writes a pass phrase into a
  // file there fails this check.
  std::vector<std::string> roots{root()};
  if (options_.isolation == Isolation::kMountNamespace && Running()) {
    // These paths lead through /proc/<pid>/root and so work only while the process runs.
    roots.push_back(Seen(kDefaultSpoolDirectory));
    roots.push_back(Seen(log_dir()));  // a private mount may hide what the test sees there
  }
  for (const std::string& r : roots) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(r, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) outputs.emplace_back(it->path().string(), ReadFile(it->path()));
    }
  }
  for (const auto& [where, text] : outputs) {
    for (const char* secret : {kAuthPhrase, kPrivPhrase}) {
      // A failure prints the place and the position of the match, not the text that holds the
      // phrase.
      EXPECT_EQ(text.find(secret), std::string::npos) << "a pass phrase appears in " << where;
    }
  }
}

void Rig::ExpectStopsCleanly(std::chrono::milliseconds limit) {
  ASSERT_TRUE(process_);
  // Must come before SIGTERM: /metrics and the private mounts can be read only while the process
  // lives.
  ExpectNoSecrets();
  process_->Signal(SIGTERM);
  const testing::ExitResult exit = process_->Wait(limit);
  // Set before the assertion, which returns from this method on a time-out, so Running and Seen
  // treat the process as stopped in that case too.
  stopped_ = true;
  ASSERT_FALSE(exit.timed_out) << "no exit within " << limit.count() << " ms";
  EXPECT_TRUE(exit.exited) << "ended by signal " << exit.signal;
  EXPECT_EQ(exit.status, 0) << Output();
  EXPECT_NE(Output().find("varnel service shutdown gracefully"), std::string::npos);
  // Nothing of the process's own is left in TMPDIR or beside the spool files.
  std::error_code ec;
  for (const std::string& d : {tmp_dir(), spool_dir()}) {
    for (auto it = fs::directory_iterator(d, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Just varnel.txt and varnel_stats.txt may remain, and only in the spool directory; the same
      // names in TMPDIR count as left behind.
      const bool spool_file = d == spool_dir() && (name == std::string(kSpoolName) + ".txt" ||
                                                   name == std::string(kSpoolName) + "_stats.txt");
      EXPECT_TRUE(spool_file) << "left behind: " << it->path();
    }
  }
}

}  // namespace varnel::fault
