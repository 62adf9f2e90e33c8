#include "varnel/metrics/poll_metrics.h"

#include <exception>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>

#include "varnel/metrics/registry.h"

namespace varnel::metrics {
namespace {

// The names of the families of `registry` that have a series.
std::vector<std::string> Families(prometheus::Registry& registry) {
  std::vector<std::string> names;
  for (const prometheus::MetricFamily& family : registry.Collect()) names.push_back(family.name);
  return names;
}

TEST(PollMetrics, CountersPerDeviceAndTheSplitFamilyAtTheFirstSplit) {
  prometheus::Registry registry;
  PollMetrics metrics(registry);
  ASSERT_TRUE(metrics.CallsRegistered());

  prometheus::Counter* ok = metrics.Calls("router1", "ok");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(Families(registry), std::vector<std::string>{"snmp_calls"});
  EXPECT_EQ(metrics.Calls("router1", "ok"), ok);  // one series per device and result
  EXPECT_NE(metrics.Calls("router1", "nok"), ok);
  EXPECT_NE(metrics.Calls("switch", "ok"), ok);

  prometheus::Counter* split = metrics.Splits("router1");
  ASSERT_NE(split, nullptr);
  EXPECT_EQ(metrics.Splits("router1"), split);
  EXPECT_EQ(Families(registry),
            (std::vector<std::string>{"snmp_calls", "snmp_batch_splits_total"}));
}

TEST(PollMetrics, ARegistryThatRefusesTheNamesLeavesThePollsUncounted) {
  prometheus::Registry registry;
  prometheus::BuildGauge().Name("snmp_calls").Register(registry);
  prometheus::BuildGauge().Name("snmp_batch_splits_total").Register(registry);
  PollMetrics metrics(registry);
  EXPECT_FALSE(metrics.CallsRegistered());
  EXPECT_EQ(metrics.Calls("router1", "ok"), nullptr);
  EXPECT_EQ(metrics.Splits("router1"), nullptr);
}

// The process-wide set is registered when the program starts, before any poll: the name is
// taken in the process-wide registry.
TEST(PollMetrics, TheProcessWideSetIsInTheProcessWideRegistry) {
  EXPECT_THROW(prometheus::BuildGauge().Name("snmp_calls").Register(DefaultRegistry()),
               std::exception);
  EXPECT_TRUE(DefaultPollMetrics().CallsRegistered());
}

}  // namespace
}  // namespace varnel::metrics
