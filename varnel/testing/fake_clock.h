// File: varnel/testing/fake_clock.h
//
// A Clock for tests. By default time moves only when the test calls Advance (both clocks) or
// JumpWall (the wall clock alone, as when the train's clock is set). Sleepers wake when the
// advanced time reaches their deadline or their stop token is requested. AwaitSleepers(n)
// blocks until at least n threads are sleeping, so a test can step a loop tick by tick.
//
// Two modes change how the steady clock moves on its own; the wall clock stays where the
// test puts it in both:
//   StepOnRead(step)      every Steady() reading moves the steady clock on by `step`, so a
//                         measured duration counts the readings in between.
//   ReturnFromSleeps(f)   SleepUntil returns at once (false when the stop is requested): it
//                         records the pause asked for (Pauses()), moves the steady clock to
//                         the deadline and runs `f`, as if during the pause.
//
//   FakeClock clock;
//   clock.ReturnFromSleeps();
//   loop.RunOnce(clock);
//   EXPECT_EQ(clock.Pauses(), std::vector<Duration>{5s});
//
// Thread contract: every method may be called from any thread. The ReturnFromSleeps
// callback runs on the sleeping thread, without the clock's lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "varnel/base/clock.h"
#include "varnel/base/duration.h"
#include "varnel/base/time.h"

namespace varnel::testing {

class FakeClock final : public Clock {
 public:
  // The wall clock's default start: 2025-06-15 15:06:40 UTC.
  static constexpr int64_t kDefaultStartUnixNanos = 1'750'000'000'000'000'000;

  explicit FakeClock(Time start = Time::FromUnixNanos(kDefaultStartUnixNanos)) : wall_(start) {}

  Time Now() override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  SteadyPoint Steady() override {
    std::lock_guard lock(mu_);
    steady_ += step_;
    return steady_;
  }
  bool SleepUntil(std::stop_token stop, SteadyPoint deadline) override {
    std::function<void()> on_sleep;
    {
      std::unique_lock lock(mu_);
      ++sleep_calls_;
      if (return_from_sleeps_) {
        pauses_.push_back(deadline - steady_);
        if (deadline > steady_) steady_ = deadline;
        on_sleep = on_sleep_;
        cv_.notify_all();
      } else {
        ++sleepers_;
        cv_.notify_all();
        cv_.wait(lock, stop, [&] { return steady_ >= deadline; });
        --sleepers_;
        cv_.notify_all();
      }
    }
    if (on_sleep) on_sleep();
    return !stop.stop_requested();
  }

  // Moves both clocks forward and wakes the sleepers whose deadline has come.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    steady_ += d;
    wall_ = Time(wall_.point() + d);
    cv_.notify_all();
  }

  // Moves the wall clock alone, either way; the steady clock and the sleepers stay.
  void JumpWall(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    wall_ = Time(wall_.point() + d);
  }

  // Step mode: every Steady() reading moves the steady clock on by `step` (zero: off).
  void StepOnRead(std::chrono::nanoseconds step) {
    std::lock_guard lock(mu_);
    step_ = step;
  }

  // Record mode: SleepUntil returns at once; see the file comment.
  void ReturnFromSleeps(std::function<void()> on_sleep = {}) {
    std::lock_guard lock(mu_);
    return_from_sleeps_ = true;
    on_sleep_ = std::move(on_sleep);
  }

  // The pauses SleepUntil was asked for in record mode (deadline minus the steady time), in
  // order.
  std::vector<Duration> Pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }
  void ClearPauses() {
    std::lock_guard lock(mu_);
    pauses_.clear();
  }

  // Blocks until at least `n` threads are inside SleepUntil.
  void AwaitSleepers(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleepers_ >= n; });
  }

  // Blocks until SleepUntil has been entered at least `n` times in total.
  void AwaitSleepCalls(long n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleep_calls_ >= n; });
  }

  int sleepers() {
    std::lock_guard lock(mu_);
    return sleepers_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Time wall_;
  SteadyPoint steady_{std::chrono::hours(1)};
  std::chrono::nanoseconds step_{0};
  bool return_from_sleeps_ = false;
  std::function<void()> on_sleep_;
  std::vector<Duration> pauses_;
  int sleepers_ = 0;
  long sleep_calls_ = 0;
};

}  // namespace varnel::testing
