// File: varnel/metrics/config.h
//
// The `metrics` section of the service configuration.
//
//   metrics:
//     chainmonitoring: true      # record HTTP sends into chain monitoring
//     prometheus:                # may be absent
//       enabled: true            # register the Prometheus metrics and serve them
//       port: 9100               # TCP port of the metrics HTTP server
//
// No key has a default: an absent bool is false, an absent port 0, an absent section absent.
// Thread contract: plain values.
#pragma once

#include <cstdint>
#include <memory>

#include "varnel/base/error.h"

namespace varnel::metrics {

inline constexpr Sentinel kErrConfigNil{"config cannot be nil"};
inline constexpr Sentinel kErrNoMetricsTypesEnabled{"no metrics types enabled"};
inline constexpr Sentinel kErrPortZero{"port cannot be zero when prometheus is enabled"};

struct PrometheusConfig {
  int64_t port = 0;      // TCP port of the metrics HTTP server
  bool enabled = false;  // register the Prometheus metrics and serve them

  template <typename V>
  void VisitFields(V& v) {
    v("port", port);
    v("enabled", enabled);
  }

  // kErrPortZero when enabled without a port.
  [[nodiscard]] Result<> Validate() const {
    if (enabled && port == 0) return Fail(kErrPortZero);
    return {};
  }
};

struct Config {
  bool chain_monitoring = false;                 // record HTTP sends into chain monitoring
  std::shared_ptr<PrometheusConfig> prometheus;  // absent when the file has no section

  template <typename V>
  void VisitFields(V& v) {
    v("chainmonitoring", chain_monitoring);
    v("prometheus", prometheus);
  }

  // kErrNoMetricsTypesEnabled when neither chain monitoring nor Prometheus is on, else the
  // Prometheus section's own check.
  [[nodiscard]] Result<> Validate() const {
    const bool prometheus_enabled = prometheus != nullptr && prometheus->enabled;
    if (!chain_monitoring && !prometheus_enabled) return Fail(kErrNoMetricsTypesEnabled);
    if (prometheus != nullptr) return prometheus->Validate();
    return {};
  }
};

}  // namespace varnel::metrics
