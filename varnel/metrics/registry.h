// File: varnel/metrics/registry.h
//
// The process-wide Prometheus registry. Every component registers its metric families here
// (for example the poll counters, poll_metrics.h); the metrics endpoint
// serialises all of it.
//
// Thread contract: the registry and its families are safe to use from any thread.
#pragma once

#include <memory>

#include <prometheus/registry.h>

namespace varnel::metrics {

prometheus::Registry& DefaultRegistry();
std::shared_ptr<prometheus::Registry> DefaultRegistryPtr();

}  // namespace varnel::metrics
