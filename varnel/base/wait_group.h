// File: varnel/base/wait_group.h
//
// The shared run-time context of the service: a `std::stop_source` whose token tells every
// loop to stop (context cancellation), and a `WaitGroup` that every long-running loop joins
// before it starts and leaves as its last step.
//
//   wg.Add(1); std::thread([&] { ...; wg.Done(); });  ...  wg.Wait();
//
// Thread contract: Add, Done and Wait may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace varnel {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  // Waits at most `timeout`; true when the group became empty.
  bool WaitFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ <= 0; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Leaves the wait group when it goes out of scope (the `defer wg.Done()` of a loop).
class WaitGroupDone {
 public:
  explicit WaitGroupDone(WaitGroup& wg) : wg_(wg) {}
  ~WaitGroupDone() { wg_.Done(); }
  WaitGroupDone(const WaitGroupDone&) = delete;
  WaitGroupDone& operator=(const WaitGroupDone&) = delete;

 private:
  WaitGroup& wg_;
};

}  // namespace varnel
