/*
 * Tests for interruptible sleeping on the fake and real clocks, for WaitGroup, and for the
 * saturating time arithmetic. The arithmetic cases use fixed time points, so they do not depend on
 * when they run.
 */
#include "varnel/base/clock.h"

#include <thread>

#include <gtest/gtest.h>

#include "varnel/base/wait_group.h"
#include "varnel/testing/fake_clock.h"

namespace varnel {
namespace {

using varnel::testing::FakeClock;

using namespace std::chrono_literals;

TEST(ClockTest, StopWakesSleepersAtOnce) {
  FakeClock fake;
  RealClock real;
  for (Clock* clock : {static_cast<Clock*>(&fake), static_cast<Clock*>(&real)}) {
    std::stop_source stop;
    // An hour is far longer than the test should take, so a prompt return has to come from the
    // stop request.
    std::thread t([&] { EXPECT_FALSE(clock->SleepFor(stop.get_token(), 1h)); });
    // Only the fake clock can report its sleepers. With the real clock the stop may come before or
    // during the sleep, and the result must be false either way.
    if (clock == &fake) fake.AwaitSleepers(1);
    stop.request_stop();
    t.join();
    // A token already stopped returns at once.
    EXPECT_FALSE(clock->SleepFor(stop.get_token(), 1h));
  }
}

TEST(WaitGroupTest, WaitReturnsWhenAllDone) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Added before the thread starts; otherwise Wait could find the group empty and return early.
    wg.Add(1);
    threads.emplace_back([&] {
      // Declared before the increment, so it is destroyed after it, and Wait cannot return with an
      // increment still to come.
      WaitGroupDone leave(wg);
      ++done;
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 8);
  for (auto& t : threads) t.join();
  EXPECT_TRUE(wg.WaitFor(0s));
  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(1ms));
  // Balances the Add above before wg is destroyed.
  wg.Done();
}

TEST(TimeArithmeticTest, SaturatesInsteadOfOverflowing) {
  using Point = std::chrono::steady_clock::time_point;
  using std::chrono::nanoseconds;
  const Point hour(1h);
  const nanoseconds max = nanoseconds::max();
  EXPECT_EQ(SaturatingAdd(hour, 1s), Point(1h + 1s));
  EXPECT_EQ(SaturatingAdd(hour, max), Point::max());
  EXPECT_EQ(SaturatingAdd(Point(-1h), nanoseconds::min()), Point::min());
  EXPECT_EQ(SaturatingAdd(Point::max(), -1h), Point::max() - 1h);
  EXPECT_EQ(Ticks(5s, 3), 15s);
  EXPECT_EQ(Ticks(max, 2), max);
  EXPECT_EQ(Ticks(max, -2), nanoseconds::min());
  // 2562047 is the largest whole number of hours that fits in 64-bit nanoseconds, so doubling it
  // must saturate.
  EXPECT_EQ(Ticks(2562047h, 2), max);
}

TEST(TimeArithmeticTest, NextTickSkipsMissedTicksAndHoldsAtTheEnd) {
  using Point = std::chrono::steady_clock::time_point;
  const Point t0(10h);
  // Each row gives the inputs and the expected tick. In "now at the end" the subtraction itself
  // still fits; it is adding the whole periods to t0 that passes the end and saturates.
  const struct {
    const char* name;
    Point next;
    std::chrono::nanoseconds period;
    Point now;
    Point want;
  } cases[] = {
      {"on time", t0, 1s, t0, t0 + 1s},
      {"a little late", t0, 1s, t0 + 300ms, t0 + 1s},
      {"exactly one period late", t0, 1s, t0 + 1s, t0 + 2s},
      {"ticks missed are not queued", t0, 1s, t0 + 5500ms, t0 + 6s},
      {"still before the tick", t0, 1s, t0 - 300ms, t0 + 1s},
      {"the largest period", t0, std::chrono::nanoseconds::max(), t0, Point::max()},
      {"2562047 hours after an hour of uptime", t0, 2562047h, t0, Point::max()},
      {"already at the end", Point::max(), 1s, t0, Point::max()},
      {"now at the end", t0, 1h, Point::max(), Point::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextTickAfter(c.next, c.period, c.now), c.want);
  }
}

}  // namespace
}  // namespace varnel
