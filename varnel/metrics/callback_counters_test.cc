/*
 * Checks through the text exposition that a callback's totals appear as counter samples and are
 * read again at each scrape.
 */
#include "varnel/metrics/callback_counters.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include "varnel/metrics/exposition.h"

namespace varnel::metrics {
namespace {

TEST(CallbackCountersTest, ReadsTheTotalsAtEveryScrape) {
  double flood = 1;
  auto counters =
      std::make_shared<CallbackCounters>("engine_dropped_total", "Dropped.", "reason", [&flood] {
        return std::vector<CallbackCounters::Sample>{{"flood", flood}, {"no_request", 0}};
      });
  prometheus::Registry registry;
  std::string text = Exposition(registry, {counters});
  EXPECT_THAT(text, ::testing::HasSubstr("# TYPE engine_dropped_total counter\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("engine_dropped_total{reason=\"flood\"} 1\n"));
  // A sample of value 0 is still printed; only a family with no samples disappears from the text.
  EXPECT_THAT(text, ::testing::HasSubstr("engine_dropped_total{reason=\"no_request\"} 0\n"));
  // The callback holds `flood` by reference, so the next scrape sees 7 without the collector being
  // touched.
  flood = 7;
  text = Exposition(registry, {counters});
  EXPECT_THAT(text, ::testing::HasSubstr("engine_dropped_total{reason=\"flood\"} 7\n"));
}

}  // namespace
}  // namespace varnel::metrics
