// File: varnel/base/clock.h
//
// The one seam for time. Code that reads the time or sleeps takes a `Clock&` so tests can
// drive it with `FakeClock` (varnel/base/fake_clock.h) instead of sleeping for real.
//
//   Now()          wall-clock time, for time stamps.
//   Steady()       monotonic time, for intervals and deadlines.
//   SleepFor/SleepUntil(stop, ...)  sleeps; returns false at once when `stop` is (or
//                  becomes) requested, true when the time has passed.
//
// Thread contract: every method may be called from any thread at any time.
#pragma once

#include <chrono>
#include <stop_token>

#include "varnel/base/time.h"

namespace varnel {

class Clock {
 public:
  using SteadyPoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual Time Now() = 0;
  virtual SteadyPoint Steady() = 0;
  virtual bool SleepUntil(std::stop_token stop, SteadyPoint deadline) = 0;
  bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d) {
    return SleepUntil(std::move(stop), Steady() + d);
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
