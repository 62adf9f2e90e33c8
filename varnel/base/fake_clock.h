// File: varnel/base/fake_clock.h
//
// A Clock for tests: time moves only when the test calls Advance. Sleepers wake when the
// advanced time reaches their deadline or their stop token is requested. AwaitSleepers(n)
// blocks until at least n threads are sleeping, so a test can step a loop tick by tick.
//
// Thread contract: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "varnel/base/clock.h"

namespace varnel {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::FromUnixNanos(1'750'000'000'000'000'000)) : wall_(start) {}

  Time Now() override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  SteadyPoint Steady() override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  bool SleepUntil(std::stop_token stop, SteadyPoint deadline) override {
    std::unique_lock lock(mu_);
    ++sleepers_;
    ++sleep_calls_;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return steady_ >= deadline; });
    --sleepers_;
    cv_.notify_all();
    return !stop.stop_requested();
  }

  // Moves both clocks forward and wakes the sleepers whose deadline has come.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    steady_ += d;
    wall_ = Time(wall_.point() + d);
    cv_.notify_all();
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
  int sleepers_ = 0;
  long sleep_calls_ = 0;
};

}  // namespace varnel
