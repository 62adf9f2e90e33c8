/*
 * Pins down the exact text of spool lines and the arithmetic behind them. The first tests cover
 * names, counters, type fields, value texts and statistics, mostly with tables of cases built in
 * place. The histogram tests run on a fake clock that moves only when told to, so the edge of the
 * window can be hit to the nanosecond. Expected lines are compared as whole strings, so a change
 * in spacing, rounding or order makes them fail.
 */
#include "varnel/chainmonitoring/metric.h"

#include <cstdint>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnel/testing/fake_clock.h"

namespace varnel::chainmonitoring {
namespace {

using varnel::testing::FakeClock;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Lines = std::vector<std::string>;

TEST(NamesTest, ValidityAndReplacement) {
  struct Case {
    std::string in;
    bool valid;
    std::string replaced;
  };
  // The case with \xff\xfe is split into two literals because a hex escape would otherwise swallow
  // the following b as another digit.
  const Case cases[] = {
      {"", true, ""},
      {"FromRS_SNMP_router-1.a", true, "FromRS_SNMP_router-1.a"},
      {"a b//c", false, "a_b_c"},
      {"a\t \nb", false, "a_b"},
      {" lead", false, "_lead"},
      {"trail/", false, "trail_"},
      {"Zürich:x", false, "Z_rich_x"},  // a two-byte character is one run
      {"a\xff\xfe"
       "b",
       false, "a_b"},  // bytes that are no UTF-8 at all
      {"/api/devices/:id", false, "_api_devices_id"},
  };
  for (const Case& c : cases) {
    // Adds the input to any failure message, since all cases share the same two checks.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsValidName(c.in), c.valid);
    EXPECT_EQ(ReplaceInvalidCharacters(c.in, "_"), c.replaced);
  }
}

TEST(MetricTest, ConstructorsCheckNames) {
  EXPECT_EQ(NewRate("a b", "x").error().Text(),
            "invalid title, contains spaces or special characters: title 'a b', subtitle 'x'");
  EXPECT_EQ(NewRate("t", "a/b").error().Text(),
            "invalid title, contains spaces or special characters: title 't', subtitle 'a/b'");
  EXPECT_EQ(NewGauge("t", "a b").error().Text(),
            "invalid title, contains spaces or special characters: title 't', subtitle 'a b'");
  EXPECT_EQ(NewHistogram("a b", std::chrono::seconds(1)).error().Text(),
            "invalid title, contains spaces or special characters: 'a b'");
  // A simple metric checks its title in the same way, whatever type it is given.
  EXPECT_FALSE(NewSimpleMetric<double>("a:b", "", MetricType::kState).has_value());
  // The empty title is valid by the name rule.
  EXPECT_TRUE(NewRate("", "").has_value());
  EXPECT_TRUE(NewGauge("", "").has_value());
  EXPECT_TRUE(NewHistogram("", std::chrono::seconds(1)).has_value());
}

TEST(MetricTest, RateCounting) {
  auto rate =
      std::move(NewRate("FromRS_SNMP_router1", "device_snmp_properties_fetched_ok").value());
  EXPECT_THAT(rate->MarshalLines(), IsEmpty());  // never incremented: no line
  rate->IncrementBy(-5);
  EXPECT_THAT(rate->MarshalLines(), IsEmpty());  // a negative amount changes nothing
  // Adding zero leaves the value at 0 but marks it as set, so a line appears from here on.
  rate->IncrementBy(0);
  EXPECT_THAT(rate->MarshalLines(),
              ElementsAre("multi,rate FromRS_SNMP_router1,device_snmp_properties_fetched_ok 0"));
  for (int i = 0; i < 42; ++i) rate->Increment();
  EXPECT_THAT(rate->MarshalLines(),
              ElementsAre("multi,rate FromRS_SNMP_router1,device_snmp_properties_fetched_ok 42"));
  // Reading never resets the counter.
  EXPECT_EQ(rate->GetValue(), 42u);
  EXPECT_THAT(rate->GetIdentifier(),
              ElementsAre("FromRS_SNMP_router1", "device_snmp_properties_fetched_ok"));

  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Starts one below the maximum: the first increment lands exactly on it and is kept, the second
  // has no room and gives 0.
  rate->SetValue(kMax - 1);
  rate->Increment();
  EXPECT_EQ(rate->GetValue(), kMax);
  rate->Increment();
  EXPECT_EQ(rate->GetValue(), 0u);
  rate->SetValue(kMax - 2);
  // Only 2 more would fit, so this large amount sets the counter to 0 and does not leave the
  // remainder that plain unsigned addition would.
  rate->IncrementBy(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(rate->GetValue(), 0u);

  auto plain = std::move(NewRate("ToQUMA_HTTP", "devicestatus_PUT_200").value());
  EXPECT_THAT(plain->MarshalLines(), IsEmpty());
}

TEST(MetricTest, TypeField) {
  struct Case {
    std::string name;
    // Returns the common Marshaler base, so gauges, rates and simple metrics fit in one table, and
    // each case builds a fresh metric.
    std::function<std::unique_ptr<Marshaler>()> make;
    std::string line;
  };
  const Case cases[] = {
      {"gauge",
       [] {
         auto g = std::move(*NewGauge("t", ""));
         g->SetValue(25);
         return g;
       },
       "gauge t 25.0"},
      {"gauge unit",
       [] {
         auto g = std::move(*NewGauge("t", ""));
         g->WithUnit(Unit::kMillisecond).WithUnit(Unit::kSecond);  // only the first one counts
         // 1.25 has an exact binary form and lies halfway between 1.2 and 1.3; the tie goes to the
         // even digit, hence "1.2" in the expected line.
         g->SetValue(1.25);
         return g;
       },
       "gauge:ms t 1.2"},
      {"multi gauge unit",
       [] {
         auto g = std::move(*NewGauge("t", "s"));
         g->WithUnit(Unit::kMillisecond).SetValue(-3);
         return g;
       },
       "multi,gauge:ms t,s -3.0"},
      {"rate per minute",
       [] {
         auto r = std::move(*NewRate("t", ""));
         // The second call is ignored because a rate is already set, so the line shows /m and not
         // /h.
         r->WithRate(UnitRate::kPerMinute).WithRate(UnitRate::kPerHour);
         r->Increment();
         return r;
       },
       "rate:/m t 1"},
      {"rate bytes per second",
       [] {
         auto r = std::move(*NewRate("t", "s"));
         // WithRate has to come first: WithUnit returns the generic base, which has no WithRate.
         r->WithRate(UnitRate::kPerSecond).WithUnit(Unit::kByte);
         r->Increment();
         return r;
       },
       "multi,rate:B/s t,s 1"},
      {"other types get no unit",
       [] {
         // The unit is stored, but only gauges and rates print it, so the line starts with plain
         // "state".
         auto m = std::move(*NewSimpleMetric<uint64_t>("t", "", MetricType::kState));
         m->WithUnit(Unit::kMillisecond).SetValue(3);
         return m;
       },
       "state t 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.make()->MarshalLines(), ElementsAre(c.line));
  }
}

TEST(MetricTest, ValueText) {
  FloatFormatter three(3);
  FloatFormatter zero(0);
  EXPECT_EQ(three.GetFormatString(), "%.3f");
  EXPECT_EQ(zero.GetFormatString(), "%f");
  EXPECT_EQ(GetValueString(25.0), "25.0");
  // The double nearest to 0.05 is slightly above it, so one decimal rounds up to 0.1.
  EXPECT_EQ(GetValueString(0.05), "0.1");
  EXPECT_EQ(GetValueString(2.0, &three), "2.000");
  EXPECT_EQ(GetValueString(2.0, &zero), "2.000000");
  EXPECT_EQ(GetValueString(uint64_t{42}), "42");
  // The time ends in .999 seconds, yet the second is not rounded up.
  EXPECT_EQ(GetValueString(Time::FromUnixNanos(1'709'647'629'999'000'000)), "1709647629");
  // One nanosecond before 1970 belongs to second -1; cutting toward zero would give 0.
  EXPECT_EQ(GetValueString(Time::FromUnixNanos(-1)), "-1");
  EXPECT_EQ(GetValueString(std::string_view("a b//c")), "a_b_c");
  EXPECT_EQ(GetChainMonitoringTimestamp(Time::FromUnixNanos(1'709'647'629'500'000'000)),
            "2024-03-05 14:07:09");
}

TEST(MetricTest, EnumerationTexts) {
  EXPECT_EQ(ToString(MetricType::kStats), "stats");
  EXPECT_EQ(ToString(Unit::kMinute), "Min");
  EXPECT_EQ(ToString(Unit::kKilobyte), "kB");
  EXPECT_EQ(ToString(UnitRate::kPerHour), "/h");
  EXPECT_EQ(GetDuration(UnitRate::kNone), std::chrono::seconds(60));
  EXPECT_EQ(GetDuration(UnitRate::kPerSecond), std::chrono::seconds(1));
  EXPECT_EQ(GetDuration(UnitRate::kPerHour), std::chrono::hours(1));
  std::string order;
  // Each name is followed by a space, so the expected text ends with one too.
  LoopAggregate([&](Aggregate a) { order += std::string(ToString(a)) + " "; });
  EXPECT_EQ(order, "Avg Median P95 Max Count ");
}

TEST(MetricTest, Statistics) {
  std::vector<double> one_to_twenty;
  for (int i = 1; i <= 20; ++i) one_to_twenty.push_back(i);
  struct Case {
    std::string name;
    std::vector<double> values;
    double avg, median, p95, max;
  };
  // The P95 column covers each path: one value is returned as it is; two values give p = 1.9 and
  // the mean of 1 and 4, 2.5; four give p = 3.8 and the mean of 30 and 40, 35; twenty give p = 19
  // exactly and so the 19th value.
  const Case cases[] = {
      {"none", {}, 0, 0, 0, 0},
      {"one", {7}, 7, 7, 7, 7},
      {"two", {4, 1}, 2.5, 2.5, 2.5, 4},
      {"four unsorted", {40, 10, 30, 20}, 25, 25, 35, 40},
      {"three: p = 2.85", {3, 1, 2}, 2, 2, 2.5, 3},
      {"one to twenty", one_to_twenty, 10.5, 10.5, 19, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Allows for a few units of rounding in the last place, which an exact comparison would not.
    EXPECT_DOUBLE_EQ(ComputeAggregate(Aggregate::kAvg, c.values), c.avg);
    EXPECT_DOUBLE_EQ(ComputeAggregate(Aggregate::kMedian, c.values), c.median);
    EXPECT_DOUBLE_EQ(ComputeAggregate(Aggregate::kP95, c.values), c.p95);
    EXPECT_DOUBLE_EQ(ComputeAggregate(Aggregate::kMax, c.values), c.max);
    EXPECT_DOUBLE_EQ(ComputeAggregate(Aggregate::kCount, c.values),
                     static_cast<double>(c.values.size()));
  }
  // No enumerator has the number 9, so the switch matches nothing and the final return gives 0
  // although there are samples.
  EXPECT_DOUBLE_EQ(ComputeAggregate(static_cast<Aggregate>(9), {3, 1, 2}), 0);
}

class HistogramTest : public ::testing::Test {
 protected:
  // The histogram keeps a reference to this clock. As a fixture member it outlives the histograms
  // local to each test, and each test starts with a new one.
  FakeClock clock_;
};

TEST_F(HistogramTest, WorkedExample) {
  auto h =
      std::move(NewHistogram("ToQUMA_DeviceStatus_2xx", std::chrono::seconds(60), clock_).value());
  h->WithUnit(Unit::kMillisecond).WithUnit(Unit::kSecond);
  for (double v : {500.0, 600.0, 700.0}) h->Append(v);  // these leave the window
  // Puts the first three samples 61 seconds in the past, just outside the 60 second window.
  clock_.Advance(std::chrono::seconds(61));
  for (double v : {10.0, 20.0, 30.0, 40.0}) h->Append(v);
  // The four samples left give 100 / 4 = 25 for Avg, (20 + 30) / 2 = 25 for Median and (30 + 40) /
  // 2 = 35 for P95. Count is 3 + 4 = 7, because expired samples still count.
  EXPECT_THAT(h->MarshalLines(), ElementsAre("multi,gauge:ms ToQUMA_DeviceStatus_2xx,Avg 25.0",
                                             "multi,gauge:ms ToQUMA_DeviceStatus_2xx,Median 25.0",
                                             "multi,gauge:ms ToQUMA_DeviceStatus_2xx,P95 35.0",
                                             "multi,gauge:ms ToQUMA_DeviceStatus_2xx,Max 40.0",
                                             "multi,rate:/m ToQUMA_DeviceStatus_2xx,Count 7"));
  EXPECT_THAT(h->GetIdentifier(), ElementsAre("ToQUMA_DeviceStatus_2xx"));
  EXPECT_EQ(h->GetMetricType(), MetricType::kHistogram);
}

TEST_F(HistogramTest, EmptyWindowStillWritesFiveLines) {
  auto h = std::move(NewHistogram("H", std::chrono::seconds(10), clock_).value());
  // The inner gauges are set to 0 even without samples, unlike a gauge that was never set, which
  // writes no line.
  EXPECT_THAT(h->MarshalLines(), ElementsAre("multi,gauge H,Avg 0.0", "multi,gauge H,Median 0.0",
                                             "multi,gauge H,P95 0.0", "multi,gauge H,Max 0.0",
                                             "multi,rate:/m H,Count 0"));
  h->Append(7);
  h->Append(9);
  // Advancing by exactly the interval is enough to expire both samples; only Count still shows
  // them.
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_THAT(h->MarshalLines(), ElementsAre("multi,gauge H,Avg 0.0", "multi,gauge H,Median 0.0",
                                             "multi,gauge H,P95 0.0", "multi,gauge H,Max 0.0",
                                             "multi,rate:/m H,Count 2"));
}

TEST_F(HistogramTest, WindowBoundary) {
  const Duration interval = std::chrono::seconds(60);
  auto h = std::move(NewHistogram("H", interval, clock_).value());
  h->Append(1);
  clock_.Advance(std::chrono::nanoseconds(1));
  h->Append(2);
  // Together with the earlier nanosecond, the clock has now moved by exactly one interval since
  // the first sample.
  clock_.Advance(interval - std::chrono::nanoseconds(1));
  // The first sample is now exactly `interval` old, the second one nanosecond younger.
  EXPECT_THAT(h->GetValues(), ElementsAre(2));
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_THAT(h->GetValues(), IsEmpty());
  h->Append(7);
  // One sample is in the window, so all four statistics equal 7, while Count includes the two
  // expired ones.
  EXPECT_THAT(h->MarshalLines(), ElementsAre("multi,gauge H,Avg 7.0", "multi,gauge H,Median 7.0",
                                             "multi,gauge H,P95 7.0", "multi,gauge H,Max 7.0",
                                             "multi,rate:/m H,Count 3"));
}

}  // namespace
}  // namespace varnel::chainmonitoring
