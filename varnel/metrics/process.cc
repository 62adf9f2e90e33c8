/*
 * Turns text from /proc into Prometheus metric families. At each scrape Collect reads its sources
 * afresh, hands the text to a parser and wraps the converted numbers with Family. Failures travel
 * as the Error of a Result and end in LogUnreadable, so one bad source does not stop the others.
 * The start time needs two sources, ticks from self/stat and the boot time from stat, and is
 * therefore worked out inside the branch where self/stat was parsed. The collector holds just the
 * constants set in its constructor; nothing carries over between scrapes.
 */
#include "varnel/metrics/process.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "varnel/log/log.h"

namespace varnel::metrics {
namespace {

// Field numbers of /proc/<pid>/stat (1-based, as proc(5) counts them).
constexpr int kStatFieldState = 3;
constexpr int kStatFieldUtime = 14;
constexpr int kStatFieldStime = 15;
constexpr int kStatFieldStarttime = 22;
constexpr int kStatFieldVsize = 23;
constexpr int kStatFieldRss = 24;

// The value of a soft limit reported as "unlimited" (RLIM_INFINITY).
constexpr double kUnlimited = static_cast<double>(std::numeric_limits<uint64_t>::max());

// Accepts `s` only when the number fills it: for "25x" from_chars stops at the x, so `end` is not
// the end of the text and the result is nullopt. Overflow, leading blanks and, for unsigned types,
// a minus sign fail too.
template <typename T>
std::optional<T> ParseNumber(std::string_view s) {
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The whitespace-separated fields of `text`.
std::vector<std::string_view> Fields(std::string_view text) {
  // The views point into `text`, so its storage must outlive the result.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    const size_t begin = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    // Trailing whitespace leaves i equal to begin; without this test it would add an empty field.
    if (i > begin) out.push_back(text.substr(begin, i - begin));
  }
  return out;
}

// Streams until end of file instead of asking for the size first, since files under /proc commonly
// report a size of zero.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: cannot read", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// For /proc/self/fd the count includes the descriptor that opendir itself holds during the walk.
Result<double> CountDirectoryEntries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Fail(Errorf("open {}: cannot read", path));
  double n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(dir);
  return n;
}

// Builds a family with one unlabelled sample. The value must go into the member that matches
// `type`, because readers pick the member by type; types other than Counter are stored as a gauge.
prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return prometheus::MetricFamily{std::move(name), std::move(help), type, {std::move(m)}};
}

// Checks the level first, so that a scrape builds no log entry when debug output is off.
void LogUnreadable(const Error& err) {
  if (log::Enabled(log::Level::kDebug)) {
    log::WithError(err).Debug("process metrics left out");
  }
}

}  // namespace

Result<ProcessStat> ParseProcessStat(std::string_view text) {
  const size_t close = text.rfind(')');
  // When there is no '(', find gives npos, which is greater than any position, so this comparison
  // also rejects a missing opening parenthesis.
  if (close == std::string_view::npos || text.find('(') > close) {
    return Fail(Error("process stat: no command name in parentheses"));
  }
  const std::vector<std::string_view> fields = Fields(text.substr(close + 1));
  // fields[0] is field kStatFieldState.
  auto field = [&](int number) -> std::string_view {
    // Field 3 is at index 0, so utime, field 14, is at index 14 - 3 = 11.
    const size_t index = static_cast<size_t>(number - kStatFieldState);
    return index < fields.size() ? fields[index] : std::string_view{};
  };
  // rss is the last field needed, at index 24 - 3 = 21, so at least 22 fields must follow the
  // name. Raise this bound when reading a later field; otherwise a short line would be reported as
  // not a number.
  if (fields.size() <= static_cast<size_t>(kStatFieldRss - kStatFieldState)) {
    return Fail(Errorf("process stat: {} fields after the command name, want at least {}",
                       fields.size(), kStatFieldRss - kStatFieldState + 1));
  }
  const auto user = ParseNumber<unsigned long long>(field(kStatFieldUtime));
  const auto system = ParseNumber<unsigned long long>(field(kStatFieldStime));
  const auto start = ParseNumber<unsigned long long>(field(kStatFieldStarttime));
  const auto vsize = ParseNumber<unsigned long long>(field(kStatFieldVsize));
  // rss is signed in the kernel's format, unlike the other four.
  const auto rss = ParseNumber<long long>(field(kStatFieldRss));
  if (!user || !system || !start || !vsize || !rss) {
    return Fail(Error("process stat: a field is not a number"));
  }
  return ProcessStat{*user, *system, *start, *vsize, *rss};
}

Result<long long> ParseBootTime(std::string_view text) {
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string_view> fields = Fields(line);
    // Compares the whole first word and wants exactly one value, so "xbtime 12" and a bare "btime"
    // are passed over and end in the error below.
    if (fields.size() == 2 && fields[0] == "btime") {
      if (auto value = ParseNumber<long long>(fields[1])) return *value;
      return Fail(Errorf("stat: btime {:?} is not a number", std::string(fields[1])));
    }
  }
  return Fail(Error("stat: no btime line"));
}

Result<double> ParseMaxOpenFiles(std::string_view text) {
  constexpr std::string_view kName = "Max open files";
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(kName)) continue;
    // The name itself contains spaces, so it is cut off by length before splitting. fields[0] is
    // then the soft limit and fields[1] the hard one.
    const std::vector<std::string_view> fields =
        Fields(std::string_view(line).substr(kName.size()));
    // A line with a name but no value gets the same error as a missing line.
    if (fields.empty()) break;
    if (fields[0] == "unlimited") return kUnlimited;
    if (auto value = ParseNumber<unsigned long long>(fields[0])) {
      return static_cast<double>(*value);
    }
    return Fail(Errorf("limits: soft limit {:?} is not a number", std::string(fields[0])));
  }
  return Fail(Error("limits: no \"Max open files\" line"));
}

// A value of zero or less asks sysconf. Both are kept as double so that the tick divisions in
// Collect keep their fraction: 12345 ticks at 100 per second are 123.45 s.
ProcessCollector::ProcessCollector(std::string proc_root, long ticks_per_second, long page_size)
    : proc_root_(std::move(proc_root)),
      ticks_per_second_(
          static_cast<double>(ticks_per_second > 0 ? ticks_per_second : ::sysconf(_SC_CLK_TCK))),
      page_size_(static_cast<double>(page_size > 0 ? page_size : ::sysconf(_SC_PAGESIZE))) {}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  // The help texts are those of the official Prometheus clients.
  auto stat_text = ReadFile(proc_root_ + "/self/stat");
  // Read and parse failures meet in one Result, so a single else branch handles both.
  Result<ProcessStat> stat =
      stat_text.has_value() ? ParseProcessStat(*stat_text) : Fail(std::move(stat_text.error()));
  if (stat.has_value()) {
    const ProcessStat& s = *stat;
    out.push_back(Family("process_cpu_seconds_total",
                         "Total user and system CPU time spent in seconds.", MetricType::Counter,
                         static_cast<double>(s.user_ticks + s.system_ticks) / ticks_per_second_));
    // rss counts pages: 2048 pages of 4096 bytes give 8388608 bytes.
    out.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.",
                         MetricType::Gauge, static_cast<double>(s.resident_pages) * page_size_));
    out.push_back(Family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                         MetricType::Gauge, static_cast<double>(s.virtual_bytes)));
    // The start ticks count from boot, so the boot time is added to get an epoch time: 1765800000
    // + 12345 / 100 = 1765800123.45.
    auto boot_text = ReadFile(proc_root_ + "/stat");
    Result<long long> boot =
        boot_text.has_value() ? ParseBootTime(*boot_text) : Fail(std::move(boot_text.error()));
    if (boot.has_value()) {
      out.push_back(Family(
          "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
          MetricType::Gauge,
          static_cast<double>(*boot) + static_cast<double>(s.start_ticks) / ticks_per_second_));
    } else {
      LogUnreadable(boot.error());
    }
  } else {
    LogUnreadable(stat.error());
  }

  // The descriptor count and limit do not depend on self/stat, so they stand outside its branch.
  if (auto fds = CountDirectoryEntries(proc_root_ + "/self/fd"); fds.has_value()) {
    out.push_back(
        Family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *fds));
  } else {
    LogUnreadable(fds.error());
  }
  auto limits_text = ReadFile(proc_root_ + "/self/limits");
  Result<double> max_fds = limits_text.has_value() ? ParseMaxOpenFiles(*limits_text)
                                                   : Fail(std::move(limits_text.error()));
  if (max_fds.has_value()) {
    out.push_back(Family("process_max_fds", "Maximum number of open file descriptors.",
                         MetricType::Gauge, *max_fds));
  } else {
    LogUnreadable(max_fds.error());
  }
  return out;
}

}  // namespace varnel::metrics
