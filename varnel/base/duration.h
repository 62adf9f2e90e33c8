// File: varnel/base/duration.h
//
// Durations in the usual text notation, both ways:
//   ParseDuration("1h30m") == 90min, ParseDuration("1.5h"), ParseDuration("-2s"), "250ms",
//   units ns, us (µs, μs), ms, s, m, h; "0" alone is zero.
//   FormatDuration(5s) == "5s", 60s -> "1m0s", 90min -> "1h30m0s", 1500ms -> "1.5s",
//   0 -> "0s", 250ms -> "250ms".
// Durations have nanosecond resolution (std::chrono::nanoseconds).
// Thread contract: pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "varnel/base/error.h"

namespace varnel {

using Duration = std::chrono::nanoseconds;

inline constexpr Sentinel kInvalidDuration{"time: invalid duration"};

// Parses duration text. Errors wrap kInvalidDuration and quote the input, e.g.
// `time: invalid duration "abc"` or `time: missing unit in duration "10"`.
Result<Duration> ParseDuration(std::string_view text);

// Parses duration text or, when the whole text is a signed integer, a count of nanoseconds.
Result<Duration> ParseDurationOrNanos(std::string_view text);

std::string FormatDuration(Duration d);

}  // namespace varnel
