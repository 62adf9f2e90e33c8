// File: varnel/base/time.h
//
// Wall-clock points in time and their text forms.
//
// `Time` is a wall-clock instant with nanosecond resolution, or the zero time (the default),
// which stands for "never" and prints as 0001-01-01T00:00:00Z. Text forms use the local zone
// offset of the host (TZ and DST respected), "Z" when the offset is zero:
//   FormatRFC3339Nano -> 2025-06-13T09:31:30.1234+02:00  (fraction trimmed of trailing zeros)
//   FormatRFC3339Millis -> 2025-06-13T09:31:30.120+02:00 (exactly three fraction digits)
//   FormatRFC3339 -> 2025-06-13T09:31:30+02:00           (no fraction)
// Thread contract: values; the functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "varnel/base/byte_count.h"

namespace varnel {

class Time {
 public:
  using Clock = std::chrono::system_clock;
  using Point = std::chrono::sys_time<std::chrono::nanoseconds>;

  constexpr Time() = default;  // the zero time
  constexpr explicit Time(Point p) : point_(p), set_(true) {}
  static Time Now() {
    return Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()));
  }
  static Time FromUnixNanos(int64_t ns) { return Time(Point(std::chrono::nanoseconds(ns))); }

  [[nodiscard]] constexpr bool IsZero() const { return !set_; }
  [[nodiscard]] constexpr Point point() const { return point_; }
  [[nodiscard]] int64_t UnixNanos() const { return point_.time_since_epoch().count(); }

  friend constexpr bool operator==(const Time&, const Time&) = default;

 private:
  Point point_{};
  bool set_ = false;
};

enum class Fraction { kNone, kMillis, kTrimmedNanos };

// Formats `t` in the host's local zone. `utc_only` forces the UTC form with "Z".
std::string FormatTime(Time t, Fraction fraction, bool utc_only = false);

inline std::string FormatRFC3339Nano(Time t) { return FormatTime(t, Fraction::kTrimmedNanos); }
inline std::string FormatRFC3339Millis(Time t) { return FormatTime(t, Fraction::kMillis); }
inline std::string FormatRFC3339(Time t) { return FormatTime(t, Fraction::kNone); }

// Appends the trimmed-nanosecond RFC 3339 form to `out` (hot path of the status message).
void AppendRFC3339Nano(std::string& out, Time t);
// Adds the length of what AppendRFC3339Nano writes for `t` to `out`.
void AppendRFC3339Nano(ByteCount& out, Time t);

}  // namespace varnel
