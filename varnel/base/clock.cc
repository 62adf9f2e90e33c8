#include "varnel/base/clock.h"

#include <condition_variable>
#include <mutex>

namespace varnel {

bool RealClock::SleepUntil(std::stop_token stop, SteadyPoint deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace varnel
