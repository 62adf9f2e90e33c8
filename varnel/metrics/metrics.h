// File: varnel/metrics/metrics.h
//
// Service metrics: the Prometheus metric set, the build-information gauge, the "/metrics"
// endpoint and the recording of outgoing HTTP sends (in Prometheus and in chain monitoring).
//
// Process-wide use (the entry point, once, before any task records):
//   auto build = metrics::NewBuildInfoConfig("varnel", version, build_date, Time::Now());
//   if (auto r = metrics::Configure(stop, wg, config.metrics.get(), &build); !r)
//     log::WithError(r.error()).Error("cannot configure metrics");   // and carry on
//   std::function<void()> shutdown_metrics = metrics::ServeMetrics(wg);
//   ...  cancel `stop`, shut the health server down, shutdown_metrics(), wg.Wait()
//
// Until Configure succeeds nothing is recorded and ServeMetrics starts nothing. With
// Prometheus enabled Configure registers the metric set in the registry (the process-wide
// one for the process-wide instance) and starts the build-information task, which sets the
// "build_info" gauge once, 60 seconds later, unless the context ends first.
//
// Tests build their own `Metrics` with their own registry, clock and spooler.
//
// Thread contract: Configure is called once, before anything records; afterwards every
// method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "varnel/async/server.h"
#include "varnel/base/clock.h"
#include "varnel/base/duration.h"
#include "varnel/base/error.h"
#include "varnel/base/time.h"
#include "varnel/base/wait_group.h"
#include "varnel/chainmonitoring/kzv/prefix.h"
#include "varnel/chainmonitoring/spooler.h"
#include "varnel/metrics/config.h"

namespace varnel::metrics {

// What the build-information gauge reports.
struct BuildInfoConfig {
  bool enabled = false;
  std::string app_name;
  std::string version;
  std::string build_date;  // kept as given
  Time start_time;
};

// A BuildInfoConfig with `enabled` set.
BuildInfoConfig NewBuildInfoConfig(std::string app_name, std::string version,
                                   std::string build_date, Time start_time);

// The histogram buckets of every duration metric, in seconds.
const prometheus::Histogram::BucketBoundaries& DefaultBuckets();

// The text of the "compiler_version" label of "build_info", e.g. "gcc 12.2.0".
std::string_view CompilerVersion();

// The delay before the build-information gauge is set.
inline constexpr std::chrono::seconds kBuildInfoPeriod{60};

class Metrics {
 public:
  // Metrics are registered in `registry`; the build-information task sleeps on `clock`;
  // chain-monitoring records go to `spooler`.
  explicit Metrics(std::shared_ptr<prometheus::Registry> registry, Clock& clock = SystemClock(),
                   chainmonitoring::Spooler& spooler = chainmonitoring::SpoolerInstance());
  // Stops the build-information task if it still waits, and joins it.
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Validates `config`, registers the metric set and starts the build-information task (see
  // the file comment). Errors: kErrConfigNil, kErrNoMetricsTypesEnabled, kErrPortZero; and
  // "cannot register metrics: ..." when the registry refuses a name (already registered
  // with another kind, help text or labels). On error nothing is configured.
  Result<> Configure(std::stop_token stop, WaitGroup& wg, const Config* config,
                     const BuildInfoConfig* build_info);

  // Serves "/metrics" on host:port when Prometheus is configured and enabled with a port
  // (see ServeMetrics), with the process metrics and the added collectables beside the
  // registry. Without a server: a no-op shutdown and port 0.
  async::StartedServer Serve(WaitGroup& wg, std::string_view host);
  // Serves `collectable` beside the registry; call before Serve.
  void AddCollectable(std::shared_ptr<const prometheus::Collectable> collectable) {
    collectables_.push_back(std::move(collectable));
  }

  // Records one outgoing HTTP send: the chain-monitoring rate "<prefix>_HTTP" with the
  // subtitle "<path without outer slashes>_<method>_<status>" (not for an empty path), and
  // "http_send_count" / "http_send_time_seconds" with the labels path, host, method, status;
  // `elapsed` is the send's duration as the sender timed it.
  // Does nothing before Configure has succeeded.
  void RecordHTTPSendRequest(chainmonitoring::kzv::Prefix prefix, std::string_view path,
                             std::string_view host, std::string_view method,
                             std::string_view status, Duration elapsed);

  // Records one send of the status message as a whole: "status_send_duration_seconds", and
  // for a success "status_send_last_success_timestamp_seconds" set to `at`. Does nothing
  // before Configure has succeeded or without Prometheus.
  void RecordStatusSend(bool succeeded, Duration elapsed, Time at);

  [[nodiscard]] bool configured() const { return configured_.load(std::memory_order_acquire); }
  prometheus::Registry& registry() { return *registry_; }
  Clock& clock() { return clock_; }

 private:
  struct Prom;
  void StartBuildInfoTask(std::stop_token stop, WaitGroup& wg);
  void RecordChainMonitoring(chainmonitoring::kzv::Prefix prefix, std::string_view path,
                             std::string_view method, std::string_view status);

  const std::shared_ptr<prometheus::Registry> registry_;
  Clock& clock_;
  chainmonitoring::Spooler& spooler_;

  // Written by Configure before `configured_` is set; read-only afterwards.
  Config config_;
  std::optional<BuildInfoConfig> build_info_;
  bool chain_monitoring_ = false;
  std::unique_ptr<Prom> prom_;
  std::vector<std::shared_ptr<const prometheus::Collectable>> collectables_;
  std::atomic<bool> configured_{false};

  std::jthread build_info_task_;  // last member: stopped and joined first
};

// The process-wide instance: the process-wide registry, the real clock and the process-wide
// chain-monitoring spooler.
Metrics& Instance();

// Configure of the process-wide instance.
Result<> Configure(std::stop_token stop, WaitGroup& wg, const Config* config,
                   const BuildInfoConfig* build_info);

// Starts the metrics HTTP server of the process-wide instance on all interfaces at the
// configured port: "/metrics" (any method) answers with the Prometheus text exposition of
// the whole registry and of the process metrics (varnel/metrics/process.h, read at each
// scrape), gzip-compressed when the request accepts it; other paths answer 404.
// Returns the shutdown operation, a no-op when no server was started (not configured,
// Prometheus disabled, port 0). The server joins `wg` while it runs.
std::function<void()> ServeMetrics(WaitGroup& wg);

}  // namespace varnel::metrics
