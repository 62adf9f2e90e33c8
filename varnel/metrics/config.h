// File: varnel/metrics/config.h
//
// The `metrics` section of the service configuration.
// Thread contract: plain values.
#pragma once

#include <cstdint>
#include <memory>

namespace varnel::metrics {

struct PrometheusConfig {
  int64_t port = 0;      // TCP port of the metrics HTTP server
  bool enabled = false;  // register the Prometheus metrics and serve them

  template <typename V>
  void VisitFields(V& v) {
    v("port", port);
    v("enabled", enabled);
  }
};

struct Config {
  bool chain_monitoring = false;                  // record HTTP sends into chain monitoring
  std::shared_ptr<PrometheusConfig> prometheus;  // absent when the file has no section

  template <typename V>
  void VisitFields(V& v) {
    v("chainmonitoring", chain_monitoring);
    v("prometheus", prometheus);
  }
};

}  // namespace varnel::metrics
