/*
 * Runs the device series against a real registry and reads them back through its collected
 * families. One test feeds polls and requests to an available and an unavailable device and checks
 * that their values stay apart; the other provokes a name conflict at registration. Series
 * flattens the collected families into a map, so each check can name its series by one string.
 */
#include "varnel/metrics/device_metrics.h"

#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

namespace varnel::metrics {
namespace {

using namespace std::chrono_literals;

// The collected series of `registry` by "<family>{label=value,...}".
std::map<std::string, const prometheus::ClientMetric*> Series(
    const std::vector<prometheus::MetricFamily>& families) {
  // The map points into `families` and copies no metric, so the vector must outlive it.
  std::map<std::string, const prometheus::ClientMetric*> out;
  for (const prometheus::MetricFamily& f : families) {
    for (const prometheus::ClientMetric& m : f.metric) {
      std::string key = f.name + "{";
      // Every label is followed by a comma, the last one too, which is why the keys looked up
      // below end in ",}".
      for (const auto& l : m.label) key += l.name + "=" + l.value + ",";
      out[key + "}"] = &m;
    }
  }
  return out;
}

TEST(DeviceMetricsTest, PollsAndRequestsShowPerDevice) {
  prometheus::Registry registry;
  auto dm = DeviceMetrics::Register(registry);
  ASSERT_TRUE(dm.has_value()) << dm.error().Text();
  auto up = (*dm)->Add("up-device");
  auto down = (*dm)->Add("down-device");
  ASSERT_TRUE(up.has_value() && down.has_value());

  (*up)->CountRequest(RequestOutcome::kOk);
  (*up)->CountRequest(RequestOutcome::kOk);
  (*up)->RecordPoll(true, 12ms, 0, Time::FromUnixNanos(1'700'000'000'500'000'000));
  (*up)->RecordPoll(true, 3s, 0, Time::FromUnixNanos(1'700'000'010'000'000'000));
  (*down)->CountRequest(RequestOutcome::kTimeout);
  (*down)->CountRequest(RequestOutcome::kSecurityError);
  (*down)->RecordPoll(false, 1s, 3, Time::FromUnixNanos(1'700'000'010'000'000'000));

  // Kept in a named variable because `series` points into it; a temporary passed straight to
  // Series would leave those pointers dangling.
  const auto families = registry.Collect();
  const auto series = Series(families);
  EXPECT_EQ(series.at("device_up{device=up-device,}")->gauge.value, 1);
  EXPECT_EQ(series.at("device_up{device=down-device,}")->gauge.value, 0);
  EXPECT_EQ(series.at("device_snmp_errors{device=down-device,}")->gauge.value, 3);
  // The second poll's end time has replaced the first one's 1'700'000'000.5.
  EXPECT_DOUBLE_EQ(
      series.at("device_last_available_poll_timestamp_seconds{device=up-device,}")->gauge.value,
      1'700'000'010.0);
  // Never available: the zero time.
  EXPECT_EQ(
      series.at("device_last_available_poll_timestamp_seconds{device=down-device,}")->gauge.value,
      0);
  EXPECT_EQ(series.at("device_snmp_requests_total{device=up-device,outcome=ok,}")->counter.value,
            2);
  EXPECT_EQ(
      series.at("device_snmp_requests_total{device=down-device,outcome=timeout,}")->counter.value,
      1);
  EXPECT_EQ(series.at("device_snmp_requests_total{device=down-device,outcome=security_error,}")
                ->counter.value,
            1);
  // This outcome was never counted, yet `at` finds it, because Add creates every outcome's
  // counter.
  EXPECT_EQ(series.at("device_snmp_requests_total{device=down-device,outcome=agent_error,}")
                ->counter.value,
            0);

  // The histogram: cumulative buckets that end at the count, the same bounds for every device.
  const prometheus::ClientMetric::Histogram& h =
      series.at("device_poll_duration_seconds{device=up-device,}")->histogram;
  EXPECT_EQ(h.sample_count, 2u);
  // The two polls of 12 ms and 3 s add up to 3.012 seconds.
  EXPECT_DOUBLE_EQ(h.sample_sum, 3.012);
  // The extra bucket is the unbounded one that the library adds after the last limit: 12 bounds
  // give 13 buckets.
  ASSERT_EQ(h.bucket.size(), PollDurationBuckets().size() + 1);
  for (size_t i = 1; i < h.bucket.size(); ++i) {
    EXPECT_GE(h.bucket[i].cumulative_count, h.bucket[i - 1].cumulative_count);
  }
  EXPECT_EQ(h.bucket.back().cumulative_count, 2u);
  // Index 2 is the bound 0.025; the 3 s poll is first counted at index 9, the bound 5.
  EXPECT_EQ(h.bucket[2].cumulative_count, 1u);  // 12 ms is under the 25 ms bound
}

TEST(DeviceMetricsTest, AFamilyTakenWithAnotherKindIsAnError) {
  prometheus::Registry registry;
  // Takes the name as a counter first, so Register's attempt to build a gauge of that name is
  // refused.
  prometheus::BuildCounter().Name("device_up").Help("taken").Register(registry);
  auto dm = DeviceMetrics::Register(registry);
  ASSERT_FALSE(dm.has_value());
  EXPECT_NE(dm.error().Text().find("cannot register device metrics"), std::string::npos);
}

}  // namespace
}  // namespace varnel::metrics
