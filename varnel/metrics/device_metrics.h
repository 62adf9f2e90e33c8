// File: varnel/metrics/device_metrics.h
//
// Per-device Prometheus series, labelled `device`, so that a maintainer can see from /metrics
// which device is down, since when, and why:
//
//   device_up{device}                                 1 after a poll that left the device
//                                                     available, else 0
//   device_poll_duration_seconds{device}              histogram of poll durations (one fixed
//                                                     set of buckets for every device)
//   device_last_available_poll_timestamp_seconds{device}
//                                                     Unix time of the last poll after which
//                                                     the device was available
//   device_snmp_errors{device}                   the device's SNMP error counter (0..3)
//   device_snmp_requests_total{device, outcome}       SNMP requests by outcome: ok, timeout,
//                                                     security_error, agent_error, other_error
//
// A device's series are made once, when its polling chain is built; a poll only updates them.
//
//   auto dm = DeviceMetrics::Register(registry);            // once
//   DeviceSeries& s = (*dm)->Add("router1");                // once per device
//   s.CountRequest(RequestOutcome::kTimeout);               // per request
//   s.RecordPoll(true, 0.012s, 0, Time::Now());             // per poll
//
// Thread contract: Register and Add from one thread at start-up; a DeviceSeries may then be
// updated from any thread (the series guard themselves) and lives as long as its
// DeviceMetrics.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "varnel/base/error.h"
#include "varnel/base/time.h"

namespace varnel::metrics {

enum class RequestOutcome : uint8_t {
  kOk,
  kTimeout,
  kSecurityError,
  kAgentError,  // an error status other than noError and noSuchName
  kOtherError,  // a send failure, a broken walk, ...
};
inline constexpr size_t kRequestOutcomes = 5;

// The `outcome` label of a RequestOutcome.
std::string_view OutcomeLabel(RequestOutcome outcome);

// The buckets of device_poll_duration_seconds, in seconds.
const prometheus::Histogram::BucketBoundaries& PollDurationBuckets();

class DeviceSeries {
 public:
  void CountRequest(RequestOutcome outcome);
  // After a poll that stored a state: whether the device is available, how long the poll took,
  // the error counter it left, and when it ended.
  void RecordPoll(bool available, std::chrono::duration<double> took, int64_t error_count,
                  Time ended);

 private:
  friend class DeviceMetrics;
  DeviceSeries() = default;
  prometheus::Gauge* up_ = nullptr;
  prometheus::Histogram* duration_ = nullptr;
  prometheus::Gauge* last_available_ = nullptr;
  prometheus::Gauge* error_count_ = nullptr;
  std::array<prometheus::Counter*, kRequestOutcomes> requests_{};
};

class DeviceMetrics {
 public:
  // Registers the families in `registry`, which must outlive the result. Errors: "cannot
  // register device metrics: ..." when the registry refuses a name.
  static Result<std::unique_ptr<DeviceMetrics>> Register(prometheus::Registry& registry);

  // The series of `device`, made now (at value 0). Errors as Register's.
  Result<DeviceSeries*> Add(const std::string& device);

 private:
  DeviceMetrics() = default;
  prometheus::Family<prometheus::Gauge>* up_ = nullptr;
  prometheus::Family<prometheus::Histogram>* duration_ = nullptr;
  prometheus::Family<prometheus::Gauge>* last_available_ = nullptr;
  prometheus::Family<prometheus::Gauge>* error_count_ = nullptr;
  prometheus::Family<prometheus::Counter>* requests_ = nullptr;
  std::deque<DeviceSeries> series_;  // stable addresses
};

}  // namespace varnel::metrics
