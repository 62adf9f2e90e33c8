/*
 * Converts between duration text such as "1h30m" and signed 64-bit nanoseconds. Parsing adds up
 * number-and-unit pairs as an unsigned magnitude and applies the sign last; formatting also splits
 * off the sign first and works on the magnitude. ParseDurationOrNanos tries a bare integer before
 * falling back to ParseDuration.
 */
#include "varnel/base/duration.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace varnel {
namespace {

// One more than INT64_MAX, so the magnitude of the most negative duration is accepted until the
// sign is known.
constexpr uint64_t kMaxAbs = uint64_t{1} << 63;  // |INT64_MIN|

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

// Names are compared whole, so "m" cannot match the start of "ms" and the order does not matter.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek mu
    {"ms", 1000 * 1000},
    {"s", 1000ull * 1000 * 1000},
    {"m", 60ull * 1000 * 1000 * 1000},
    {"h", 3600ull * 1000 * 1000 * 1000},
};

// The texts follow the usual wording ("time: invalid duration \"x\"", "time: missing unit
// in duration \"10\"", ...); every one is testable as kInvalidDuration.
Error DurationError(std::string text) {
  Error e(std::move(text));
  e.AddKind(&kInvalidDuration);
  return e;
}

Error Invalid(std::string_view text) {
  return DurationError(fmt::format("time: invalid duration \"{}\"", text));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// For "1h30m" the loop runs twice, adding 3600 s and then 1800 s. Errors quote orig, the text with
// its sign, because `text` is consumed along the way.
Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, with or without a sign.
  if (text == "0") return Duration{0};
  if (text.empty()) return Fail(Invalid(orig));

  uint64_t total = 0;
  while (!text.empty()) {
    // Integer part.
    if (!(IsDigit(text.front()) || text.front() == '.')) return Fail(Invalid(orig));
    uint64_t whole = 0;
    bool had_whole = false;
    bool overflow = false;
    while (!text.empty() && IsDigit(text.front())) {
      // Tested before multiplying, because a wrapped value could look small again. The flag stays
      // set while the remaining digits are consumed.
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(text.front() - '0');
      if (whole > kMaxAbs) overflow = true;
      text.remove_prefix(1);
      had_whole = true;
    }
    if (overflow) return Fail(Invalid(orig));
    // Fraction part.
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      while (!text.empty() && IsDigit(text.front())) {
        // Digits beyond this precision are skipped but still consumed, so a very long fraction is
        // cut short instead of being rejected.
        if (frac <= (std::numeric_limits<uint64_t>::max() - 9) / 10 && scale < 1e18) {
          frac = frac * 10 + static_cast<uint64_t>(text.front() - '0');
          scale *= 10;
        }
        text.remove_prefix(1);
        had_frac = true;
      }
    }
    // Either side of the dot may be missing, as in "1.h" or ".5h", but not both.
    if (!had_whole && !had_frac) return Fail(Invalid(orig));
    // Unit.
    size_t unit_len = 0;
    // A unit runs up to the next digit or dot, so in "1h-30m" it is "h-", which is reported as
    // unknown.
    while (unit_len < text.size() && text[unit_len] != '.' && !IsDigit(text[unit_len])) {
      ++unit_len;
    }
    if (unit_len == 0) {
      return Fail(DurationError(fmt::format("time: missing unit in duration \"{}\"", orig)));
    }
    const std::string_view unit_text = text.substr(0, unit_len);
    text.remove_prefix(unit_len);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit_text) unit = &u;
    }
    if (unit == nullptr) {
      return Fail(DurationError(
          fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unit_text, orig)));
    }
    // Dividing the limit first keeps the product below from wrapping; for hours the largest whole
    // number is 2562047.
    if (whole > kMaxAbs / unit->nanos) return Fail(Invalid(orig));
    uint64_t v = whole * unit->nanos;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, which gives 1800 s in nanoseconds. The cast cuts off
      // parts of a nanosecond, so "0.5ns" adds 0.
      const double f = static_cast<double>(frac) * (static_cast<double>(unit->nanos) / scale);
      v += static_cast<uint64_t>(f);
      if (v > kMaxAbs) return Fail(Invalid(orig));
    }
    total += v;
    if (total > kMaxAbs) return Fail(Invalid(orig));
  }
  if (negative) {
    // This magnitude does not fit in a positive int64_t, so it cannot be cast and then negated.
    if (total == kMaxAbs) return Duration{std::numeric_limits<int64_t>::min()};
    return Duration{-static_cast<int64_t>(total)};
  }
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Fail(Invalid(orig));
  }
  return Duration{static_cast<int64_t>(total)};
}

Result<Duration> ParseDurationOrNanos(std::string_view text) {
  int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  // The number must use up the whole text: "1500" is 1500 ns, while "1500ms" stops early and goes
  // to ParseDuration, as do empty text and integers out of range.
  if (!text.empty() && ec == std::errc() && ptr == end) return Duration{n};
  return ParseDuration(text);
}

namespace {

// Writes v / 10^prec with trailing zeros of the fraction removed; returns the integer part.
uint64_t AppendFraction(std::string& out, uint64_t v, int prec) {
  // Digits come off from the right, and print turns on at the first nonzero one. With v = 1050000
  // and prec = 6, ".05" is appended and 1 returned.
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out += "." + digits;
  return v;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Negating in unsigned arithmetic also works for INT64_MIN, which has no positive int64_t
  // counterpart.
  uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000ull * 1000 * 1000) {
    // Sub-second: one unit, with a fraction.
    int prec = 0;
    std::string unit;
    // prec is the number of decimal digits between a nanosecond and the unit: 1500 ns prints as
    // 1.5 with three.
    if (u < 1000) {
      unit = "ns";
    } else if (u < 1000 * 1000) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    const uint64_t whole = AppendFraction(frac, u, prec);
    out = std::to_string(whole) + frac + unit;
  } else {
    std::string frac;
    // For 90.5 s, frac is ".5" and secs 90, which gives "30.5s" and then "1m30.5s". Once a larger
    // unit appears the smaller ones are kept even at zero, so an hour prints as "1h0m0s".
    uint64_t secs = AppendFraction(frac, u, 9);
    std::string s = std::to_string(secs % 60) + frac + "s";
    const uint64_t mins = secs / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      const uint64_t hours = mins / 60;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = std::move(s);
  }
  return neg ? "-" + out : out;
}

}  // namespace varnel
