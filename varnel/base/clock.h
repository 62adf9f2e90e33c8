// File: varnel/base/clock.h
//
// The one seam for time. Code that reads the time or sleeps takes a `Clock&` so tests can
// drive it with `FakeClock` (varnel/testing/fake_clock.h) instead of sleeping for real.
//
//   Now()          wall-clock time, for time stamps.
//   Steady()       monotonic time, for intervals and deadlines.
//   SleepFor/SleepUntil(stop, ...)  sleeps; returns false at once when `stop` is (or
//                  becomes) requested, true when the time has passed.
//
// Time arithmetic saturates: SaturatingAdd and Ticks hold a result at the end of the range
// instead of overflowing, so that an interval near the 64-bit limit means "not for a very
// long time" rather than a time in the past.
//
// Thread contract: every method may be called from any thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "varnel/base/time.h"

namespace varnel {

// `t + d`, held at the earliest or latest time point instead of overflowing.
std::chrono::steady_clock::time_point SaturatingAdd(std::chrono::steady_clock::time_point t,
                                                    std::chrono::nanoseconds d);

// `period * count`, held at the shortest or longest duration instead of overflowing.
std::chrono::nanoseconds Ticks(std::chrono::nanoseconds period, std::int64_t count);

// The tick of a fixed-rate loop that follows `next` once `now` has reached it: the first of
// next + period, next + 2 * period, ... that lies after `now` (ticks missed in between are
// not queued); next + period when `now` is still before `next`. Saturates at the latest time
// point. `period` must be positive.
std::chrono::steady_clock::time_point NextTickAfter(std::chrono::steady_clock::time_point next,
                                                    std::chrono::nanoseconds period,
                                                    std::chrono::steady_clock::time_point now);

class Clock {
 public:
  using SteadyPoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual Time Now() = 0;
  virtual SteadyPoint Steady() = 0;
  virtual bool SleepUntil(std::stop_token stop, SteadyPoint deadline) = 0;
  bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d) {
    return SleepUntil(std::move(stop), SaturatingAdd(Steady(), d));
  }
  // Whether Steady() is std::chrono::steady_clock and SleepUntil a plain wait on it, so that an
  // event loop's timer may stand in for SleepUntil.
  [[nodiscard]] virtual bool FollowsSteadyClock() const { return false; }
};

// The real clocks: system_clock and steady_clock.
class RealClock final : public Clock {
 public:
  Time Now() override { return Time::Now(); }
  SteadyPoint Steady() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(std::stop_token stop, SteadyPoint deadline) override;
  [[nodiscard]] bool FollowsSteadyClock() const override { return true; }
};

// The process-wide real clock.
Clock& SystemClock();

}  // namespace varnel
