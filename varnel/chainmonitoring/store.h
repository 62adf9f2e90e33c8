// File: varnel/chainmonitoring/store.h
//
// The store of chain-monitoring metrics, grouped by check name (the monitoring service under
// which the agent files the lines). Metrics are created on first request and never removed,
// so the pointers handed out stay valid for the life of the store.
//
//   RateMetric* calls = store.Rate("my-service", "ToQUMA_HTTP", "devicestatus_PUT_200");
//   if (calls != nullptr) calls->Increment();
//
// Within one check the metrics stay sorted by GetTitle() in ascending byte order.
//
// Thread contract: every method may be called from any thread. Lock order: the metrics lock,
// then a metric's own lock (ForEachMetric callbacks run under the metrics lock); the stats
// lock is never taken together with the metrics lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "varnel/base/clock.h"
#include "varnel/base/duration.h"
#include "varnel/base/error.h"
#include "varnel/chainmonitoring/metric.h"

namespace varnel::chainmonitoring {

class Store {
 public:
  using Callback = std::function<Result<>(const std::string& check, Identifiable& metric)>;

  // Histograms created by this store read the time from `clock`.
  explicit Store(Clock& clock = SystemClock());
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Empties the store. Pointers handed out before become dangling: for tests only.
  void Reset();

  // The rate metric of the check with this title and subtitle, created on first request.
  // nullptr (and an error-level log) when the names are invalid.
  RateMetric* Rate(std::string_view check, std::string_view title, std::string_view subtitle);
  // The histogram of the check with this title, created on first request with the window
  // `interval`; a histogram found again keeps its first window. nullptr (and an error-level
  // log) when the title is invalid.
  HistogramMetric* Histogram(std::string_view check, std::string_view title, Duration interval);

  // Calls `fn` for every metric of every check (checks in any order, metrics in title order)
  // under the metrics lock. The walk never stops early; the callbacks' errors come back
  // joined.
  Result<> ForEachMetric(const Callback& fn);
  // The same over the stats entries.
  Result<> ForEachStat(const Callback& fn);

 private:
  using Checks = std::map<std::string, std::vector<std::unique_ptr<Identifiable>>, std::less<>>;

  Identifiable* FindMetric(std::string_view check, MetricType type,
                           const std::vector<std::string>& identifier);
  void AddVariable(std::string_view check, std::unique_ptr<Identifiable> metric);
  static Result<> Walk(Checks& checks, const Callback& fn);

  Clock& clock_;
  std::mutex metrics_mu_;
  Checks metrics_;  // guarded by metrics_mu_
  // Every metric of metrics_ by IndexKey(check, type, identifier), so that finding one costs
  // the same with thousands of devices as with one. Guarded by metrics_mu_.
  std::unordered_map<std::string, Identifiable*> index_;
  std::mutex stats_mu_;
  Checks stats_;  // guarded by stats_mu_
};

}  // namespace varnel::chainmonitoring
