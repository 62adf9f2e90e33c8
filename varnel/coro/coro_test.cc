#include "varnel/coro/coro.h"

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "varnel/testing/fake_clock.h"

namespace varnel::coro {
namespace {

using varnel::testing::FakeClock;

using namespace std::chrono_literals;

Task<std::string> Greet(std::string name) { co_return "hello " + name; }

TEST(RunToCompletion, ReturnsTheResultOfNestedAwaits) {
  auto outer = []() -> Task<std::string> {
    std::string a = co_await Greet("a");
    co_return a + ", " + co_await Greet("b");
  };
  EXPECT_EQ(RunToCompletion(outer()), "hello a, hello b");
}

TEST(SleepUntil, RealClockWaitsForTheDeadlineOrTheStop) {
  Clock& clock = SystemClock();
  {
    std::stop_source never;
    const auto start = clock.Steady();
    EXPECT_TRUE(RunToCompletion(SleepFor(clock, never.get_token(), 20ms)));
    EXPECT_GE(clock.Steady() - start, 20ms);
  }
  {
    // An hour's wait ends when another thread asks the stop.
    std::stop_source stop;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(20ms);
      stop.request_stop();
    });
    EXPECT_FALSE(RunToCompletion(SleepFor(clock, stop.get_token(), std::chrono::hours(1))));
  }
  {
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(RunToCompletion(SleepFor(clock, stopped.get_token(), std::chrono::hours(1))));
  }
}

TEST(OnWakeGrid, RoundsUpToTheNextStep) {
  const Clock::SteadyPoint step(kWakeGrid * 12345);
  const struct {
    Clock::SteadyPoint in;
    Clock::SteadyPoint want;
  } cases[] = {
      {step, step},                                // on the grid: unchanged
      {step + 1ns, step + kWakeGrid},              // just after: the next step
      {step + kWakeGrid - 1ns, step + kWakeGrid},  // just before the next step
      {Clock::SteadyPoint(0ns), Clock::SteadyPoint(0ns)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OnWakeGrid(c.in), c.want) << c.in.time_since_epoch().count();
  }
}

TEST(SleepUntil, RealClockEndsOnTheWakeGrid) {
  // Sleeps of several lengths each end at or after the grid instant following their deadline,
  // so that loops with nearby deadlines wake together.
  Clock& clock = SystemClock();
  std::stop_source never;
  for (const auto d : {1ms, 3ms, 5ms}) {
    const auto deadline = clock.Steady() + d + 137us;
    EXPECT_TRUE(RunToCompletion(SleepUntil(clock, never.get_token(), deadline)));
    EXPECT_GE(clock.Steady(), OnWakeGrid(deadline));
  }
}

TEST(SleepUntil, TestClockIsFollowed) {
  FakeClock clock;
  std::stop_source never;
  std::jthread advancer([&] {
    clock.AwaitSleepers(1);
    clock.Advance(5s);
  });
  EXPECT_TRUE(RunToCompletion(SleepFor(clock, never.get_token(), 5s)));
}

}  // namespace
}  // namespace varnel::coro
