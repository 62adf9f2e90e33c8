// File: varnel/metrics/poll_metrics.h
//
// The Prometheus counters of the device polls, in one registry:
//
//   snmp_calls{device, result}            poll results, "ok" (no SNMP error) or "nok"
//   snmp_batch_splits_total{device}       requests split in two because the device answered
//                                         tooBig; the family is registered at the first split,
//                                         so that only the devices that need a smaller
//                                         max_oids show
//
//   PollMetrics metrics(registry);                    // once per registry
//   metrics.Calls("router1", "ok")->Increment();      // nullptr when not counted
//
// The process-wide set (DefaultPollMetrics) lives in the process-wide registry and registers
// snmp_calls when the program starts; tests make a set over a registry of their own.
//
// Thread contract: every method may be called from any thread; the counters guard themselves.
#pragma once

#include <mutex>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

namespace varnel::metrics {

class PollMetrics {
 public:
  // Registers snmp_calls in `registry`, which must outlive the set. A registry that refuses
  // it (another metric of that name with another type) leaves the poll results uncounted:
  // CallsRegistered() is false and Calls gives nullptr.
  explicit PollMetrics(prometheus::Registry& registry);
  PollMetrics(const PollMetrics&) = delete;
  PollMetrics& operator=(const PollMetrics&) = delete;

  [[nodiscard]] bool CallsRegistered() const { return calls_ != nullptr; }
  // The snmp_calls counter of a device and result, made at its first use; nullptr (logged)
  // when there is none.
  [[nodiscard]] prometheus::Counter* Calls(std::string_view device, std::string_view result);
  // The snmp_batch_splits_total counter of a device, made at its first use; nullptr (logged)
  // when there is none.
  [[nodiscard]] prometheus::Counter* Splits(std::string_view device);

 private:
  prometheus::Registry& registry_;
  prometheus::Family<prometheus::Counter>* const calls_;
  std::once_flag splits_once_;
  prometheus::Family<prometheus::Counter>* splits_ = nullptr;
};

// The poll counters of the process-wide registry (DefaultRegistry).
PollMetrics& DefaultPollMetrics();

}  // namespace varnel::metrics
