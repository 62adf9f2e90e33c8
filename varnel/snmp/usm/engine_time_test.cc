/*
 * Drives the engine clock estimate with a fake clock, so that every elapsed second is exact. A
 * table of message sequences covers the update rule and the edges of the time window, checking
 * after each message both the verdict and what a request would then carry. Two further tests cover
 * wall-clock jumps and starting over, including two sessions that share an engine ID.
 */
#include "varnel/snmp/usm/engine_time.h"

#include <vector>

#include <gtest/gtest.h>

#include "varnel/testing/fake_clock.h"

namespace varnel::snmp::usm {
namespace {

using varnel::testing::FakeClock;

using namespace std::chrono_literals;

const std::vector<uint8_t> kEngine = {0x80, 0x00, 0x1f, 0x88, 0x04, 0x61, 0x62};

// One authentic message after the clock has moved by `after`.
struct Step {
  // In milliseconds so that part seconds can be tested: 42.9 s after time 1000 the estimate is
  // 1042, not 1043.
  std::chrono::milliseconds after;
  uint32_t boots, time;
  Timeliness want;
  // Also checked after a refused message, which shows whether that message changed the stored
  // values.
  BootsAndTime outgoing;  // what a request sent right after carries
};

TEST(EngineTimeTest, UpdatesAndWindowFollowRfc3414) {
  struct Case {
    const char* name;
    // Steps run in order on one object, so each depends on those before it. In the 150 s case the
    // repeated time 1000 is not newer, so the stored instant stays and the estimate grows to 1150.
    // The difference of -150 is still in the window, while -151 is not.
    std::vector<Step> steps;
  } cases[] = {
      {"first message sets the time",
       {{0s, 5, 1000, Timeliness::kInWindow, {5, 1000}},
        {42'900ms, 5, 1000, Timeliness::kInWindow, {5, 1042}}}},
      {"older time within 150 s is in window and changes nothing",
       {{0s, 5, 1000, Timeliness::kInWindow, {5, 1000}},
        {150s, 5, 1000, Timeliness::kInWindow, {5, 1150}}}},
      {"older time by 151 s is outside",
       {{0s, 5, 1000, Timeliness::kInWindow, {5, 1000}},
        {151s, 5, 1000, Timeliness::kNotInTimeWindow, {5, 1151}}}},
      {"time behind the last received by 150 s at once",
       {{0s, 5, 1000, Timeliness::kInWindow, {5, 1000}},
        {0s, 5, 850, Timeliness::kInWindow, {5, 1000}},
        {0s, 5, 849, Timeliness::kNotInTimeWindow, {5, 1000}}}},
      {"a time ahead of the estimate is taken, however far",
       {{0s, 5, 1000, Timeliness::kInWindow, {5, 1000}},
        {0s, 5, 1151, Timeliness::kInWindow, {5, 1151}},
        {10s, 5, 5000, Timeliness::kInWindow, {5, 5000}}}},
      {"higher boots is taken with a smaller time",
       {{0s, 5, 1000, Timeliness::kInWindow, {5, 1000}},
        {1s, 6, 3, Timeliness::kInWindow, {6, 3}},
        {1s, 5, 1002, Timeliness::kNotInTimeWindow, {6, 4}}}},
      {"lower boots is outside and changes nothing",
       {{0s, 5, 1000, Timeliness::kInWindow, {5, 1000}},
        {0s, 4, 1000, Timeliness::kNotInTimeWindow, {5, 1000}}}},
      {"boots at 2^31-1 latches outside",
       {{0s, 5, 1000, Timeliness::kInWindow, {5, 1000}},
        {0s, kMaxEngineBoots, 1, Timeliness::kNotInTimeWindow, {kMaxEngineBoots, 1}},
        {1s, kMaxEngineBoots, 2, Timeliness::kNotInTimeWindow, {kMaxEngineBoots, 2}},
        {0s, 5, 1000, Timeliness::kNotInTimeWindow, {kMaxEngineBoots, 2}}}},
      {"first message with boots 2^31-1",
       {{0s, kMaxEngineBoots, 0, Timeliness::kNotInTimeWindow, {kMaxEngineBoots, 0}}}},
      {"a first message at boots 0, time 0 synchronizes",
       {{0s, 0, 0, Timeliness::kInWindow, {0, 0}}, {3s, 0, 0, Timeliness::kInWindow, {0, 3}}}},
      {"the estimate stops at 2^31-1",
       {{0s, 1, kMaxEngineTime - 10, Timeliness::kInWindow, {1, kMaxEngineTime - 10}},
        {60s, 1, kMaxEngineTime - 10, Timeliness::kInWindow, {1, kMaxEngineTime}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    // A new clock and object per case, so a latched boots value cannot leak into the next one.
    EngineTime t;
    t.Discover(kEngine);
    EXPECT_FALSE(t.synchronized());
    EXPECT_EQ(t.Outgoing(clock.Steady()), (BootsAndTime{0, 0}));
    int i = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(i++);
      // The clock moves before the message arrives and then stands still, so Accept and Outgoing
      // see the same instant.
      clock.Advance(s.after);
      EXPECT_EQ(t.Accept(s.boots, s.time, clock.Steady()), s.want);
      // Holds even for refused messages: a first message with boots 2^31-1 is stored, then judged
      // outside the window.
      EXPECT_TRUE(t.synchronized());
      EXPECT_EQ(t.Outgoing(clock.Steady()), s.outgoing);
    }
  }
}

// The train's wall clock may jump by hours either way; the estimate follows the steady clock.
TEST(EngineTimeTest, WallClockJumpsDoNotMoveTheEstimate) {
  FakeClock clock;
  EngineTime t;
  t.Discover(kEngine);
  ASSERT_EQ(t.Accept(2, 500, clock.Steady()), Timeliness::kInWindow);
  clock.Advance(10s);
  clock.JumpWall(-3h);
  // 500 plus 10 steady seconds; the wall clock's three hours back leave no trace. After 20 more
  // seconds the estimate is 530.
  EXPECT_EQ(t.Outgoing(clock.Steady()), (BootsAndTime{2, 510}));
  clock.Advance(20s);
  clock.JumpWall(26h);
  EXPECT_EQ(t.Outgoing(clock.Steady()), (BootsAndTime{2, 530}));
  // Time 530 is greater than the stored 500, so it is adopted and the difference becomes 0.
  EXPECT_EQ(t.Accept(2, 530, clock.Steady()), Timeliness::kInWindow);
}

TEST(EngineTimeTest, DiscoverStartsOverAndSessionsStayApart) {
  FakeClock clock;
  EngineTime a, b;
  a.Discover(kEngine);
  b.Discover(kEngine);  // another agent with the same engine ID
  ASSERT_EQ(a.Accept(9, 9000, clock.Steady()), Timeliness::kInWindow);
  ASSERT_EQ(b.Accept(1, 10, clock.Steady()), Timeliness::kInWindow);
  // Each object returns its own values, so b's lower boots did not disturb a.
  EXPECT_EQ(a.Outgoing(clock.Steady()), (BootsAndTime{9, 9000}));
  EXPECT_EQ(b.Outgoing(clock.Steady()), (BootsAndTime{1, 10}));

  // The agent comes back with another engine ID and a lower boots count.
  const std::vector<uint8_t> other = {0x80, 0x00, 0x1f, 0x88, 0x04, 0x7a};
  a.Discover(other);
  EXPECT_FALSE(a.synchronized());
  EXPECT_EQ(std::vector<uint8_t>(a.engine_id().begin(), a.engine_id().end()), other);
  // Boots 1 would be refused against the earlier 9; it is accepted because Discover cleared the
  // synchronized flag, which makes the next message count as the first.
  EXPECT_EQ(a.Accept(1, 5, clock.Steady()), Timeliness::kInWindow);
  EXPECT_EQ(a.Outgoing(clock.Steady()), (BootsAndTime{1, 5}));

  a.Reset();
  // Reset leaves an empty engine ID, and that emptiness is what discovered() tests.
  EXPECT_FALSE(a.discovered());
  EXPECT_FALSE(a.synchronized());
}

}  // namespace
}  // namespace varnel::snmp::usm
