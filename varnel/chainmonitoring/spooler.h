// File: varnel/chainmonitoring/spooler.h
//
// The chain-monitoring spooler and the library entry points.
//
// The spooler writes every metric of its store into the monitoring agent's spool directory at
// a fixed interval, as two files:
//   <name>.txt        "<<<vq_generic_metrics>>>", then "<check> <line>" for every line of
//                     every metric (checks in any order, metrics in title order);
//   <name>_stats.txt  "<<<stats>>>" and "FORMAT=MLF1".
// <name> is `spool_file_name`, or the service name in lower case when that is empty or not a
// valid name. Each file is written to a new temporary file in TMPDIR (else /tmp) and moved
// into place: by rename, or, when TMPDIR lies on another file system, by a copy into a hidden
// temporary file in the spool directory that is then renamed over the spool file. A reader of
// the spool file therefore sees the old or the new content, never a partial file. Temporary
// files are removed however the flush ends. A spool directory that refuses new files (no
// permission) while its spool files are writable is written by truncating each spool file
// and copying into it: a reader may then see a partial file while the copy runs.
//
// A configured spool directory that does not exist is replaced by the agent's default
// directory, decided anew at every flush. A failing flush is logged at error level once and
// then at debug level while the same error repeats.
//
// Process-wide use (the entry point):
//   if (auto r = chainmonitoring::Configure(&config.chainmonitoring); !r) -> fatal
//   if (auto r = chainmonitoring::Start(stop_source.get_token(), wait_group); !r) -> warning
//   ... cancel the token, wait for the wait group ...
//   chainmonitoring::Stop();
// and anywhere:
//   if (auto* m = chainmonitoring::Rate(title, subtitle)) m->Increment();
//   if (auto* h = chainmonitoring::Histogram(title)) h->Append(ms);
//
// Tests build their own Store and Spooler with their own clock and default directory.
//
// Thread contract: every method may be called from any thread. Lock order: the spooler's
// lock, then the store's metrics lock, then a metric's own lock. Rate and Histogram take the
// spooler's lock only to read the service name and the window, and release it before they
// enter the store; they wait while a flush runs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "varnel/base/clock.h"
#include "varnel/base/duration.h"
#include "varnel/base/error.h"
#include "varnel/base/wait_group.h"
#include "varnel/chainmonitoring/config.h"
#include "varnel/chainmonitoring/metric.h"
#include "varnel/chainmonitoring/store.h"

namespace varnel::chainmonitoring {

inline constexpr Sentinel kErrConfigNil{"config cannot be nil"};
inline constexpr Sentinel kErrConfigurationNotSet{"configuration not set"};

inline constexpr std::string_view kDefaultSpoolDirectory = "/var/lib/check_mk_agent/spool";
// The check name of metrics obtained before the spooler knows the service name; written as
// the configured service name.
inline constexpr std::string_view kServicePlaceholder = "{{.Service}}";
inline constexpr Duration kDefaultFlushInterval = std::chrono::seconds(5);
inline constexpr Duration kDefaultAggregationInterval = std::chrono::seconds(60);

// nullptr: kErrConfigNil. An empty or invalid service name:
// "empty or invalid service name '<service>'".
Result<> Validate(const Config* config);

// The calls of a flush that create, open and rename files, each as its system call: a result
// below 0 with errno set on failure. The spooler uses these; a test overrides some of them to
// act out permissions its own user (often root) is not subject to.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int Open(const std::string& path, int flags, mode_t mode);
  virtual int Rename(const std::string& from, const std::string& to);
};

// The system's calls.
FileOps& SystemFileOps();

class Spooler {
 public:
  // `clock` paces the flushes and gives the stats time stamp; `default_spool_directory`
  // replaces a configured directory that does not exist; `files` makes the file calls and
  // must outlive the spooler.
  explicit Spooler(Store& store, Clock& clock = SystemClock(),
                   std::string default_spool_directory = std::string(kDefaultSpoolDirectory),
                   FileOps& files = SystemFileOps());
  // Stops the spool task and waits for it.
  ~Spooler();
  Spooler(const Spooler&) = delete;
  Spooler& operator=(const Spooler&) = delete;

  // Validates and stores a copy of `config`; on error the previous configuration stays.
  Result<> Configure(const Config* config);

  // Starts the spool task, which flushes every flush interval until `stop` is requested or
  // Stop is called; it joins `wg` before it starts and leaves it as its last step. The first
  // flush follows one interval after Start; there is no final flush.
  // Errors: kErrConfigurationNotSet before a successful Configure. A disabled configuration
  // starts nothing and succeeds. Starting again replaces the running task.
  Result<> Start(std::stop_token stop, WaitGroup& wg);

  // Cancels the spool task; does not wait for it. Does nothing when none runs.
  void Stop();

  // The configured service name, or kServicePlaceholder before Configure.
  std::string GetService();
  // The configured aggregation interval, or 60 seconds when none is set.
  Duration GetAggregationInterval();

  // The rate metric of the service's check (see Store::Rate).
  RateMetric* Rate(std::string_view title, std::string_view subtitle);
  RateMetric* RateWithCheck(std::string_view check, std::string_view title,
                            std::string_view subtitle);
  // The histogram of the service's check with the configured window (see Store::Histogram).
  HistogramMetric* Histogram(std::string_view title);
  HistogramMetric* HistogramWithCheck(std::string_view check, std::string_view title);

  // Writes both spool files once (the spool task's work on every tick). A failure of the
  // metrics file skips the stats file. Errors: kErrConfigurationNotSet before Configure, else
  // the fixed texts "failed to create temporary ... spool file" and "failed to move or copy
  // temporary ... spool file to spool directory".
  Result<> Flush();

  Store& store() { return store_; }

 private:
  bool IsConfiguredLocked() const;
  Duration FlushIntervalLocked() const;
  std::string SpoolDirectoryLocked() const;
  std::string SpoolFileNameLocked() const;
  void LogConfigLocked() const;
  Result<> FlushMetricsLocked();
  Result<> FlushStatsLocked();
  void LogErrorIfNeeded(const Result<>& result);
  void Run(std::stop_token parent, std::stop_source cancel, Duration period, WaitGroup& wg);

  Store& store_;
  Clock& clock_;
  const std::string default_spool_directory_;
  FileOps& files_;
  std::mutex mu_;
  std::optional<Config> config_;            // guarded by mu_; only a valid one is stored
  std::optional<std::stop_source> cancel_;  // guarded by mu_
  std::mt19937_64 random_;                  // guarded by mu_
  std::string previous_error_;              // spool task only
  std::jthread task_;                       // guarded by mu_; last member: joined first
};

// The process-wide store and spooler (the spooler writes the store).
Store& StoreInstance();
Spooler& SpoolerInstance();

// The entry points: each acts on SpoolerInstance().
Result<> Configure(const Config* config);
Result<> Start(std::stop_token stop, WaitGroup& wg);
void Stop();
RateMetric* Rate(std::string_view title, std::string_view subtitle);
RateMetric* RateWithCheck(std::string_view check, std::string_view title,
                          std::string_view subtitle);
HistogramMetric* Histogram(std::string_view title);
HistogramMetric* HistogramWithCheck(std::string_view check, std::string_view title);

}  // namespace varnel::chainmonitoring
