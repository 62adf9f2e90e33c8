/*
 * Saturating arithmetic on steady time, and the real clock's interruptible sleep. NextTickAfter
 * builds on Ticks and SaturatingAdd, so a result beyond the 64-bit nanosecond range is held at its
 * end instead of wrapping into the past.
 */
#include "varnel/base/clock.h"

#include <condition_variable>
#include <mutex>
#include <type_traits>

namespace varnel {

std::chrono::steady_clock::time_point SaturatingAdd(std::chrono::steady_clock::time_point t,
                                                    std::chrono::nanoseconds d) {
  using Point = std::chrono::steady_clock::time_point;
  // The sum is taken on raw counts, which is right only while both sides count nanoseconds.
  static_assert(std::is_same_v<Point::duration, std::chrono::nanoseconds>);
  std::int64_t sum = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    // A sum overflows only when both operands have the same sign, so the sign of d alone tells
    // which end was passed.
    return d.count() > 0 ? Point::max() : Point::min();
  }
  return Point(std::chrono::nanoseconds(sum));
}

std::chrono::nanoseconds Ticks(std::chrono::nanoseconds period, std::int64_t count) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(period.count(), count, &product)) {
    // Equal signs mean the true product is positive. A zero operand cannot overflow, so it never
    // gets here.
    return (period.count() > 0) == (count > 0) ? std::chrono::nanoseconds::max()
                                               : std::chrono::nanoseconds::min();
  }
  return std::chrono::nanoseconds(product);
}

std::chrono::steady_clock::time_point NextTickAfter(std::chrono::steady_clock::time_point next,
                                                    std::chrono::nanoseconds period,
                                                    std::chrono::steady_clock::time_point now) {
  std::int64_t late = 0;
  if (__builtin_sub_overflow(now.time_since_epoch().count(), next.time_since_epoch().count(),
                             &late)) {
    // The two lie at opposite ends of the range.
    return late < 0 ? std::chrono::steady_clock::time_point::max() : SaturatingAdd(next, period);
  }
  // With a period of 1 s and now 5.5 s late, missed is 5 and the result is next + 6 s. Exactly 1 s
  // late gives next + 2 s, strictly after now.
  const std::int64_t missed = late > 0 ? late / period.count() : 0;  // whole periods gone by
  return SaturatingAdd(next, Ticks(period, missed + 1));
}

bool RealClock::SleepUntil(std::stop_token stop, SteadyPoint deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv and the predicate stays false, so only the deadline or a stop request,
  // which the stop_token overload listens for, ends the wait.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace varnel
