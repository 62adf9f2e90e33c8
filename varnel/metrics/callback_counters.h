// File: varnel/metrics/callback_counters.h
//
// A counter family whose values another component keeps (running totals in its own atomics)
// and this one reads at every scrape, so that the component needs no metrics of its own.
//
//   auto dropped = std::make_shared<CallbackCounters>(
//       "snmp_engine_dropped_total", "Datagrams the SNMP engine dropped.", "reason",
//       [] { return std::vector<CallbackCounters::Sample>{{"flood", 3}}; });
//   metrics::Instance().AddCollectable(dropped);   // before Serve
//
// Thread contract: Collect may be called from any thread; `read` must be safe to call from
// the metrics server's thread.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

namespace varnel::metrics {

class CallbackCounters final : public prometheus::Collectable {
 public:
  struct Sample {
    std::string label_value;
    double value;
  };
  using Read = std::function<std::vector<Sample>()>;

  CallbackCounters(std::string name, std::string help, std::string label, Read read)
      : name_(std::move(name)),
        help_(std::move(help)),
        label_(std::move(label)),
        read_(std::move(read)) {}

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::string name_;
  std::string help_;
  std::string label_;
  Read read_;
};

}  // namespace varnel::metrics
