/*
 * Builds one counter family afresh at each scrape, turning every sample the callback returns into
 * a metric with a single label; no value is kept between scrapes.
 */
#include "varnel/metrics/callback_counters.h"

namespace varnel::metrics {

std::vector<prometheus::MetricFamily> CallbackCounters::Collect() const {
  prometheus::MetricFamily family;
  family.name = name_;
  family.help = help_;
  family.type = prometheus::MetricType::Counter;
  for (Sample& s : read_()) {
    prometheus::ClientMetric m;
    m.label.push_back({label_, std::move(s.label_value)});
    m.counter.value = s.value;
    family.metric.push_back(std::move(m));
  }
  return {std::move(family)};
}

}  // namespace varnel::metrics
