/*
 * Keeps each device's health as Prometheus series. Register creates the metric families in a
 * registry and keeps pointers to them; Add then asks those families for one device's metrics and
 * hands out a DeviceSeries, through which polls and requests write without a lookup. The order
 * matters, because updates dereference pointers that only a completed Add has set. Exceptions from
 * the library during set-up become error results.
 */
#include "varnel/metrics/device_metrics.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

namespace varnel::metrics {

std::string_view OutcomeLabel(RequestOutcome outcome) {
  switch (outcome) {
    case RequestOutcome::kOk:
      return "ok";
    case RequestOutcome::kTimeout:
      return "timeout";
    case RequestOutcome::kSecurityError:
      return "security_error";
    case RequestOutcome::kAgentError:
      return "agent_error";
    case RequestOutcome::kOtherError:
      return "other_error";
  }
  // Reached only by a value that is no enumerator, such as a cast from an out-of-range integer.
  return "other_error";
}

const prometheus::Histogram::BucketBoundaries& PollDurationBuckets() {
  // From a quick answer on loopback to the longest time-out a poll of a few batches can wait.
  static const prometheus::Histogram::BucketBoundaries buckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                               0.5,   1,    2.5,   5,    10,  30};
  return buckets;
}

void DeviceSeries::CountRequest(RequestOutcome outcome) {
  // The enumerator's value is the index: kTimeout is 1 and picks requests_[1], which Add filled in
  // the same order. A new outcome therefore also needs a larger kRequestOutcomes.
  requests_[static_cast<size_t>(outcome)]->Increment();
}

void DeviceSeries::RecordPoll(bool available, std::chrono::duration<double> took,
                              int64_t error_count, Time ended) {
  up_->Set(available ? 1 : 0);
  duration_->Observe(took.count());
  error_count_->Set(static_cast<double>(error_count));
  // An unavailable poll leaves the old time standing, so the gauge shows since when the device is
  // down. Nanoseconds become seconds: 1'700'000'000'500'000'000 is stored as 1700000000.5.
  if (available) {
    last_available_->Set(static_cast<double>(ended.UnixNanos()) / 1e9);
  }
}

Result<std::unique_ptr<DeviceMetrics>> DeviceMetrics::Register(prometheus::Registry& registry) {
  std::unique_ptr<DeviceMetrics> m(new DeviceMetrics());
  // prometheus-cpp reports a refused registration by throwing; it stays inside this function.
  try {
    m->up_ = &prometheus::BuildGauge()
                  .Name("device_up")
                  .Help("1 when the device's last poll left it available, else 0.")
                  .Register(registry);
    m->duration_ = &prometheus::BuildHistogram()
                        .Name("device_poll_duration_seconds")
                        .Help("Duration of the device's polls.")
                        .Register(registry);
    m->last_available_ =
        &prometheus::BuildGauge()
             .Name("device_last_available_poll_timestamp_seconds")
             .Help("Unix time of the end of the last poll after which the device was available.")
             .Register(registry);
    m->error_count_ = &prometheus::BuildGauge()
                           .Name("device_snmp_errors")
                           .Help("The device's SNMP error counter (0..3) after its last poll.")
                           .Register(registry);
    m->requests_ = &prometheus::BuildCounter()
                        .Name("device_snmp_requests_total")
                        .Help("SNMP requests to the device by outcome.")
                        .Register(registry);
  } catch (const std::exception& e) {
    return Fail(Error(fmt::format("cannot register device metrics: {}", e.what())));
  }
  return m;
}

Result<DeviceSeries*> DeviceMetrics::Add(const std::string& device) {
  // Filled in place after it is appended, so the pointer returned is to the element the deque
  // keeps.
  DeviceSeries& s = series_.emplace_back(DeviceSeries());
  try {
    const prometheus::Labels labels{{"device", device}};
    s.up_ = &up_->Add(labels);
    s.duration_ = &duration_->Add(labels, PollDurationBuckets());
    s.last_available_ = &last_available_->Add(labels);
    s.error_count_ = &error_count_->Add(labels);
    // Makes the counters of all outcomes now, so one that has not occurred yet is exported as 0
    // instead of being absent.
    for (size_t i = 0; i < kRequestOutcomes; ++i) {
      s.requests_[i] =
          &requests_->Add({{"device", device},
                           {"outcome", std::string(OutcomeLabel(static_cast<RequestOutcome>(i)))}});
    }
  } catch (const std::exception& e) {
    // Drops the partly filled entry, so series_ keeps only devices whose pointers are all set.
    series_.pop_back();
    return Fail(Error(fmt::format("cannot register device metrics: {}", e.what())));
  }
  return &s;
}

}  // namespace varnel::metrics
