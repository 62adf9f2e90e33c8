/*
 * Registers a fixed set of Prometheus families, serves them over HTTP and records outgoing sends
 * both there and as chain-monitoring rates. Configure fills a local Prom with family pointers,
 * moves it into the instance once registration has succeeded and then sets configured_; the
 * recording methods and Serve test that flag before they touch prom_. A one-shot task started by
 * Configure publishes the build-information sample after a delay. The free functions at the end
 * forward to one process-wide instance.
 */
#include "varnel/metrics/metrics.h"

#include <exception>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "varnel/chainmonitoring/metric.h"
#include "varnel/log/log.h"
#include "varnel/metrics/exposition.h"
#include "varnel/metrics/process.h"
#include "varnel/metrics/registry.h"
#include "varnel/router/router.h"

namespace varnel::metrics {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Label names in their declared order; values are given in the same order.
using LabelNames = std::vector<std::string_view>;

const LabelNames kAmqpLabels = {"topic", "message_type", "result", "direction"};
const LabelNames kHttpRequestLabels = {"path", "method", "request_source", "status"};
// Must keep the order in which RecordHTTPSendRequest lists its values. Swapping two names here
// alone would file the host under "method" without any error.
const LabelNames kHttpSendLabels = {"path", "host", "method", "status"};
const LabelNames kUdpLabels = {"device", "address", "frame_name", "result"};
const LabelNames kTrainModeLabels = {"source", "trainmode"};
const LabelNames kBuildInfoLabels = {"application_name", "version", "compiler_version",
                                     "build_date", "start_time"};

// Pairs the nth name with the nth value. The caller must pass at least as many values as there are
// names, because the loop reads one value per name without checking. With kHttpSendLabels, {"/x",
// "h", "PUT", "200"} gives path=/x, host=h, method=PUT, status=200. The result owns copies, so the
// views may end after the call.
prometheus::Labels MakeLabels(const LabelNames& names,
                              std::initializer_list<std::string_view> values) {
  prometheus::Labels labels;
  auto value = values.begin();
  for (std::string_view name : names) {
    labels.emplace(std::string(name), std::string(*value));
    ++value;
  }
  return labels;
}

}  // namespace

// The Prometheus side: the registered families. The label lists are kept beside them so
// that every recording names its values in the declared order.
struct Metrics::Prom {
  // While this is false the pointers below stay null, so it has to be tested before one of them is
  // followed.
  bool enabled = false;
  int64_t port = 0;
  Family<Counter>* amqp_message_count = nullptr;
  Family<Histogram>* amqp_message_duration = nullptr;
  Family<Counter>* http_request_count = nullptr;
  Family<Histogram>* http_request_duration = nullptr;
  Family<Counter>* http_send_count = nullptr;
  Family<Histogram>* http_send_duration = nullptr;
  Family<Counter>* udp_send_count = nullptr;
  Family<Counter>* udp_receive_count = nullptr;
  Family<Gauge>* train_mode = nullptr;
  // Set only when build information is wanted too. StartBuildInfoTask runs under the same
  // condition, so its task finds the pointer filled.
  Family<Gauge>* build_info = nullptr;
  // The status message's sends as a whole (retries of a stale connection included).
  Gauge* status_send_last_success = nullptr;
  // Points at a single sample rather than a family: the metric has no labels, so a recording needs
  // no lookup.
  Histogram* status_send_duration = nullptr;
};

BuildInfoConfig NewBuildInfoConfig(std::string app_name, std::string version,
                                   std::string build_date, Time start_time) {
  return BuildInfoConfig{true, std::move(app_name), std::move(version), std::move(build_date),
                         start_time};
}

// Upper bounds in ascending order, as prometheus-cpp requires; it adds the +Inf bucket itself. The
// exposed buckets are cumulative: 0.3 s counts in .5 and in all larger ones, but not in .25.
const prometheus::Histogram::BucketBoundaries& DefaultBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets{.005, .01, .025, .05, .1, .25,
                                                               .5,   1,   2.5,  5,   10};
  return buckets;
}

// Clang defines __GNUC__ as well, so it has to be tested first. The text is a literal joined at
// compile time, so the returned view stays valid for the whole run.
std::string_view CompilerVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

Metrics::Metrics(std::shared_ptr<prometheus::Registry> registry, Clock& clock,
                 chainmonitoring::Spooler& spooler)
    : registry_(std::move(registry)), clock_(clock), spooler_(spooler) {}

// Defined here, where Prom is a complete type, because destroying the unique_ptr to it needs the
// full definition.
Metrics::~Metrics() = default;

// Members are written only after every registration has succeeded. A failure therefore returns
// with configured_ still false, and the recording methods go on doing nothing.
Result<> Metrics::Configure(std::stop_token stop, WaitGroup& wg, const Config* config,
                            const BuildInfoConfig* build_info) {
  // Has to come before Validate, which is called through this pointer.
  if (config == nullptr) return Fail(kErrConfigNil);
  if (auto valid = config->Validate(); !valid) return valid;

  auto prom = std::make_unique<Prom>();
  if (config->prometheus != nullptr) {
    prom->enabled = config->prometheus->enabled;
    prom->port = config->prometheus->port;
  }
  // Build information is itself a Prometheus gauge, so with Prometheus disabled it gets neither a
  // family nor a task.
  const bool with_build_info = prom->enabled && build_info != nullptr && build_info->enabled;
  if (prom->enabled) {
    // prometheus-cpp reports a refused registration by throwing; it stays inside this
    // function.
    try {
      // Register returns a reference to a family owned by the registry. The stored addresses stay
      // valid because registry_ keeps the registry alive as long as this object.
      prometheus::Registry& r = *registry_;
      prom->amqp_message_count = &prometheus::BuildCounter()
                                      .Name("amqp_messages_total")
                                      .Help("The total number of AMQP messages.")
                                      .Register(r);
      prom->amqp_message_duration = &prometheus::BuildHistogram()
                                         .Name("amqp_duration_time_seconds")
                                         .Help("Duration of AMQP message processing and sending.")
                                         .Register(r);
      prom->http_request_count = &prometheus::BuildCounter()
                                      .Name("http_requests_total")
                                      .Help("The total number of HTTP requests.")
                                      .Register(r);
      prom->http_request_duration = &prometheus::BuildHistogram()
                                         .Name("http_response_time_seconds")
                                         .Help("Duration of HTTP requests.")
                                         .Register(r);
      prom->http_send_count = &prometheus::BuildCounter()
                                   .Name("http_send_count")
                                   .Help("The total number of HTTP request sends.")
                                   .Register(r);
      prom->http_send_duration = &prometheus::BuildHistogram()
                                      .Name("http_send_time_seconds")
                                      .Help("Duration of HTTP request sends.")
                                      .Register(r);
      prom->udp_send_count =
          &prometheus::BuildCounter()
               .Name("udp_send_count")
               .Help("The total number of udp frames sent from a specific source.")
               .Register(r);
      prom->udp_receive_count =
          &prometheus::BuildCounter()
               .Name("udp_receive_count")
               .Help("The total number of udp frames received from a specific source.")
               .Register(r);
      // Add({}) creates the unlabelled sample at once, so the gauge is exposed as 0 until the
      // first successful send. The labelled families have no samples until a recording adds one.
      prom->status_send_last_success =
          &prometheus::BuildGauge()
               .Name("status_send_last_success_timestamp_seconds")
               .Help("Unix time of the last status message the receiver accepted.")
               .Register(r)
               .Add({});
      prom->status_send_duration = &prometheus::BuildHistogram()
                                        .Name("status_send_duration_seconds")
                                        .Help("Duration of status message sends, failed or not.")
                                        .Register(r)
                                        .Add({}, DefaultBuckets());
      prom->train_mode = &prometheus::BuildGauge()
                              .Name("trainmode")
                              .Help("Operational mode of the train.")
                              .Register(r);
      if (with_build_info) {
        prom->build_info =
            &prometheus::BuildGauge()
                 .Name("build_info")
                 .Help(
                     "A metric with a constant '1' value labeled by application name, "
                     "version, build date, start time and the compiler version from which "
                     "the application was built; the standard build information of our "
                     "applications.")
                 .Register(r);
      }
    } catch (const std::exception& e) {
      return Fail(Error(fmt::format("cannot register metrics: {}", e.what())));
    }
  }

  config_ = *config;
  if (build_info != nullptr) build_info_ = *build_info;
  chain_monitoring_ = config->chain_monitoring;
  prom_ = std::move(prom);
  // The task reads build_info_ and prom_, so both must be in place before it starts.
  if (with_build_info) StartBuildInfoTask(std::move(stop), wg);
  // Stored last: the release pairs with the acquire in configured(), so a thread that reads true
  // also sees the finished members.
  configured_.store(true, std::memory_order_release);
  return {};
}

void Metrics::StartBuildInfoTask(std::stop_token stop, WaitGroup& wg) {
  // Counted before the thread exists, so a wg.Wait() right after Configure cannot return while the
  // task is still starting.
  wg.Add(1);
  // The jthread passes its own stop token as `own`; its destructor requests that stop and joins.
  // `wg` is captured by reference and must outlive the task.
  build_info_task_ = std::jthread([this, stop = std::move(stop), &wg](std::stop_token own) {
    // Declared first and so destroyed last: the group is released only after the gauge is set, and
    // also on the early return.
    WaitGroupDone done(wg);
    // Ends on the shared context or when this instance goes away, whichever comes first.
    std::stop_source wake;
    // SleepFor takes one token, so these callbacks funnel both stops into `wake`. If a stop was
    // already requested, the callback runs right in its constructor. They refer to `wake`, which
    // must therefore be declared before them.
    std::stop_callback on_context(stop, [&wake] { wake.request_stop(); });
    std::stop_callback on_own(own, [&wake] { wake.request_stop(); });
    if (!clock_.SleepFor(wake.get_token(), kBuildInfoPeriod)) return;
    const BuildInfoConfig& b = *build_info_;
    const std::string start = FormatRFC3339(b.start_time);
    prom_->build_info
        ->Add(MakeLabels(kBuildInfoLabels,
                         {b.app_name, b.version, CompilerVersion(), b.build_date, start}))
        .Set(1);
  });
}

async::StartedServer Metrics::Serve(WaitGroup& wg, std::string_view host) {
  const auto no_server = async::StartedServer{[] {}, 0};
  // configured() comes first because its acquire load is what makes reading prom_ valid on another
  // thread.
  if (!configured() || prom_ == nullptr || !prom_->enabled || prom_->port == 0) return no_server;
  router::Router r;
  // The process metrics are read from /proc at every scrape.
  Collectables extra{std::make_shared<ProcessCollector>()};
  // Copies the list, so a collectable added later does not reach this server.
  extra.insert(extra.end(), collectables_.begin(), collectables_.end());
  if (auto ok = r.Handle("/metrics", NewExpositionHandler(registry_, std::move(extra))); !ok) {
    log::WithError(ok.error()).Error("cannot set up the metrics route");
    return no_server;
  }
  return async::StartServerWithOptions(wg, host, prom_->port, r.AsHandler(),
                                       async::ServerOptions{});
}

void Metrics::RecordHTTPSendRequest(chainmonitoring::kzv::Prefix prefix, std::string_view path,
                                    std::string_view host, std::string_view method,
                                    std::string_view status, Duration elapsed) {
  if (!configured()) return;
  // Chain monitoring and Prometheus are switched separately; either one records without the other.
  if (chain_monitoring_) RecordChainMonitoring(prefix, path, method, status);
  if (prom_ != nullptr && prom_->enabled) {
    // Add returns the existing sample for a known label set and creates one otherwise, so each new
    // path, host, method and status combination adds a time series.
    const prometheus::Labels labels = MakeLabels(kHttpSendLabels, {path, host, method, status});
    prom_->http_send_count->Add(labels).Increment();
    // Converts to fractional seconds, the unit of the buckets: 300 ms becomes 0.3.
    const std::chrono::duration<double> seconds = elapsed;
    prom_->http_send_duration->Add(labels, DefaultBuckets()).Observe(seconds.count());
  }
}

void Metrics::RecordStatusSend(bool succeeded, Duration elapsed, Time at) {
  if (!configured() || prom_ == nullptr || !prom_->enabled) return;
  const std::chrono::duration<double> seconds = elapsed;
  prom_->status_send_duration->Observe(seconds.count());
  // A failure leaves the old timestamp standing, so the gauge's age shows how long sends have been
  // failing; the duration above counts either way.
  if (succeeded) {
    prom_->status_send_last_success->Set(static_cast<double>(at.UnixNanos()) / 1e9);
  }
}

void Metrics::RecordChainMonitoring(chainmonitoring::kzv::Prefix prefix, std::string_view path,
                                    std::string_view method, std::string_view status) {
  if (path.empty()) return;
  const size_t first = path.find_first_not_of('/');
  // Cuts the outer slashes only: for "/devicestatus" the first kept index is 1 and the last 12, so
  // 12 characters remain. A path of slashes alone has no such index and becomes empty, giving a
  // subtitle such as "_PUT_200".
  const std::string_view trimmed = first == std::string_view::npos
                                       ? std::string_view{}
                                       : path.substr(first, path.find_last_not_of('/') - first + 1);
  const std::string subtitle = fmt::format(
      "{}_{}_{}", chainmonitoring::ReplaceInvalidCharacters(trimmed, "_"), method, status);
  const std::string title = chainmonitoring::kzv::GetName(prefix, {"HTTP"});
  // The spooler may hand back no rate; the record is then dropped.
  if (chainmonitoring::RateMetric* rate = spooler_.Rate(title, subtitle); rate != nullptr) {
    rate->Increment();
  }
}

Metrics& Instance() {
  // The clock and the spooler are created before the instance (they are its constructor's
  // arguments) and therefore outlive it; at exit the build-information task is joined.
  static Metrics instance(DefaultRegistryPtr());
  return instance;
}

Result<> Configure(std::stop_token stop, WaitGroup& wg, const Config* config,
                   const BuildInfoConfig* build_info) {
  return Instance().Configure(std::move(stop), wg, config, build_info);
}

// Passes on only the shutdown function; the port in StartedServer is not reported to the caller.
std::function<void()> ServeMetrics(WaitGroup& wg) { return Instance().Serve(wg, "").shutdown; }

}  // namespace varnel::metrics
