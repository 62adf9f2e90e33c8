// File: varnel/metrics/process.h
//
// The standard process metrics of Prometheus clients, read from /proc at every scrape:
//
//   process_cpu_seconds_total      counter  user and system CPU time
//   process_resident_memory_bytes  gauge    resident set size
//   process_virtual_memory_bytes   gauge    virtual memory size
//   process_open_fds               gauge    entries of /proc/self/fd
//   process_max_fds                gauge    soft limit of open files
//   process_start_time_seconds     gauge    start time, seconds since the Unix epoch
//
//   auto process = std::make_shared<ProcessCollector>();
//   router.Handle("/metrics", NewExpositionHandler(registry, {process}));
//
// A file that cannot be read or parsed leaves out the metrics that come from it (logged at
// debug level); the others are still reported.
//
// Thread contract: the parse functions are pure; Collect may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "varnel/base/error.h"

namespace varnel::metrics {

// The fields of /proc/<pid>/stat the process metrics use, in the file's own units.
struct ProcessStat {
  unsigned long long user_ticks = 0;     // utime, clock ticks
  unsigned long long system_ticks = 0;   // stime, clock ticks
  unsigned long long start_ticks = 0;    // starttime, clock ticks after boot
  unsigned long long virtual_bytes = 0;  // vsize
  long long resident_pages = 0;          // rss
};

// Parses one line of /proc/<pid>/stat. The command name in parentheses may hold spaces and
// parentheses of its own: the fields are counted from the last ')'.
Result<ProcessStat> ParseProcessStat(std::string_view text);

// The "btime" line of /proc/stat: the boot time in seconds since the Unix epoch.
Result<long long> ParseBootTime(std::string_view text);

// The soft limit of the "Max open files" line of /proc/<pid>/limits; "unlimited" is the
// largest 64-bit value, as the kernel's RLIM_INFINITY.
Result<double> ParseMaxOpenFiles(std::string_view text);

class ProcessCollector final : public prometheus::Collectable {
 public:
  // Reads <proc_root>/self/stat, <proc_root>/self/limits, <proc_root>/self/fd and
  // <proc_root>/stat; `ticks_per_second` and `page_size` convert the stat fields (by
  // default the system's values).
  explicit ProcessCollector(std::string proc_root = "/proc", long ticks_per_second = 0,
                            long page_size = 0);

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const std::string proc_root_;
  const double ticks_per_second_;
  const double page_size_;
};

}  // namespace varnel::metrics
