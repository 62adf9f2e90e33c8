#include "varnel/base/clock.h"

#include <thread>

#include <gtest/gtest.h>

#include "varnel/base/fake_clock.h"
#include "varnel/base/wait_group.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, SleeperWakesOnlyWhenTimeReachesDeadline) {
  FakeClock clock;
  std::stop_source stop;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_TRUE(clock.SleepFor(stop.get_token(), 10s));
    woke = true;
  });
  clock.AwaitSleepers(1);
  clock.Advance(9s);
  EXPECT_FALSE(woke.load());
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(woke.load());
}

TEST(ClockTest, StopWakesSleepersAtOnce) {
  FakeClock fake;
  RealClock real;
  for (Clock* clock : {static_cast<Clock*>(&fake), static_cast<Clock*>(&real)}) {
    std::stop_source stop;
    std::thread t([&] { EXPECT_FALSE(clock->SleepFor(stop.get_token(), 1h)); });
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
    wg.Add(1);
    threads.emplace_back([&] {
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
  wg.Done();
}

}  // namespace
}  // namespace varnel
