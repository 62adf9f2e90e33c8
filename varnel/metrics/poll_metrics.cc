#include "varnel/metrics/poll_metrics.h"

#include <exception>
#include <string>

#include "varnel/log/log.h"
#include "varnel/metrics/registry.h"

namespace varnel::metrics {
namespace {

// Registers a counter family in `registry`; nullptr when the registry refuses it.
prometheus::Family<prometheus::Counter>* counterFamily(prometheus::Registry& registry,
                                                       const std::string& name,
                                                       const std::string& help) {
  try {
    return &prometheus::BuildCounter().Name(name).Help(help).Register(registry);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The series of `family` with `labels`; nullptr (logged with `what`) when it cannot be made.
prometheus::Counter* series(prometheus::Family<prometheus::Counter>& family,
                            const prometheus::Labels& labels, std::string_view device,
                            std::string_view what) {
  try {
    return &family.Add(labels);
  } catch (const std::exception& e) {
    log::With("deviceName", std::string(device))
        .With("error", std::string(e.what()))
        .Error(std::string(what));
    return nullptr;
  }
}

// Registers the process-wide set when the program starts, so that snmp_calls keeps its place
// among the families of the process-wide registry.
[[maybe_unused]] PollMetrics& kRegisteredAtStart = DefaultPollMetrics();

}  // namespace

PollMetrics::PollMetrics(prometheus::Registry& registry)
    : registry_(registry),
      calls_(counterFamily(registry, "snmp_calls", "Number of snmp calls to devices.")) {}

prometheus::Counter* PollMetrics::Calls(std::string_view device, std::string_view result) {
  if (calls_ == nullptr) return nullptr;
  return series(*calls_, {{"device", std::string(device)}, {"result", std::string(result)}}, device,
                "failed to count snmp call");
}

prometheus::Counter* PollMetrics::Splits(std::string_view device) {
  std::call_once(splits_once_, [this] {
    splits_ = counterFamily(registry_, "snmp_batch_splits_total",
                            "SNMP requests split in two because the device answered tooBig.");
  });
  if (splits_ == nullptr) return nullptr;
  return series(*splits_, {{"device", std::string(device)}}, device,
                "failed to count a batch split");
}

PollMetrics& DefaultPollMetrics() {
  static PollMetrics* const metrics = new PollMetrics(DefaultRegistry());
  return *metrics;
}

}  // namespace varnel::metrics
