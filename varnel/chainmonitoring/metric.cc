/*
 * Turns measured values into spool lines of type field, title and value text. Single-valued
 * metrics keep one value under a mutex and write a line once it is set. A histogram keeps timed
 * samples, drops the old ones when it is read, and builds its lines by filling short-lived gauge
 * and rate metrics, so both paths share one line format. The factory functions check names before
 * they construct anything; the constructors do not. Enum texts come from tables indexed by the
 * enum's number, so table and enum order must match.
 */
#include "varnel/chainmonitoring/metric.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "varnel/log/log.h"

namespace varnel::chainmonitoring {
namespace {

constexpr std::array<std::string_view, 8> kMetricTypeStrings = {
    "unknown", "gauge", "rate", "string", "state", "timestamp", "histogram", "stats"};
constexpr std::array<std::string_view, 12> kUnitStrings = {"",   "b",  "B",  "Kb", "kB", "Mb",
                                                           "MB", "Gb", "GB", "S",  "ms", "Min"};
constexpr std::array<std::string_view, 4> kUnitRateStrings = {"", "/s", "/m", "/h"};
// Indexed by UnitRate like the texts above; entry 0 also serves as the fallback in GetDuration for
// numbers outside the enum.
constexpr std::array<Duration, 4> kUnitRateDurations = {
    std::chrono::seconds(60), std::chrono::seconds(1), std::chrono::seconds(60),
    std::chrono::hours(1)};
constexpr std::array<std::string_view, 5> kAggregateStrings = {"Avg", "Median", "P95", "Max",
                                                               "Count"};

template <typename Table, typename Enum>
std::string_view Lookup(const Table& table, Enum value) {
  const auto i = static_cast<int>(value);
  // The sign is tested first, because a negative number cast to size_t would become a huge index.
  if (i < 0 || static_cast<size_t>(i) >= table.size()) return "invalid";
  return table[static_cast<size_t>(i)];
}

bool IsValidByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

Error InvalidTitleError(std::string_view title, std::string_view subtitle) {
  return Errorf("{}: title '{}', subtitle '{}'", kInvalidTitleErrorPrefix, title, subtitle);
}

// The n-th smallest (counted from 1) of sorted values.
double Nth(const std::vector<double>& sorted, size_t n) { return sorted[n - 1]; }

// Takes its own copy, so sorting leaves the caller's order alone. The input must not be empty: n /
// 2 - 1 would wrap around for n = 0. For 10, 20, 30, 40 the result is (20 + 30) / 2 = 25.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Needs at least one value. For 20 values p is 19, a whole number, so the 19th smallest is
// returned. For 10, 20, 30, 40 p is 3.8, so the 3rd and 4th smallest give (30 + 40) / 2 = 35.
double Percentile95(std::vector<double> values) {
  const size_t n = values.size();
  if (n == 1) return values[0];
  std::sort(values.begin(), values.end());
  const double p = (95.0 / 100.0) * static_cast<double>(n);
  const double whole = std::floor(p);
  const auto i = static_cast<size_t>(whole);
  if (p == whole) return i >= 1 ? Nth(values, i) : 0;
  if (i < 1 || i >= n) return 0;
  return (Nth(values, i) + Nth(values, i + 1)) / 2;
}

}  // namespace

std::string_view ToString(MetricType type) { return Lookup(kMetricTypeStrings, type); }
std::string_view ToString(Unit unit) { return Lookup(kUnitStrings, unit); }
std::string_view ToString(UnitRate rate) { return Lookup(kUnitRateStrings, rate); }
std::string_view ToString(Aggregate aggregate) { return Lookup(kAggregateStrings, aggregate); }

Duration GetDuration(UnitRate rate) {
  const auto i = static_cast<int>(rate);
  if (i < 0 || static_cast<size_t>(i) >= kUnitRateDurations.size()) return kUnitRateDurations[0];
  return kUnitRateDurations[static_cast<size_t>(i)];
}

void LoopAggregate(const std::function<void(Aggregate)>& f) {
  for (int a = static_cast<int>(Aggregate::kAvg); a <= static_cast<int>(Aggregate::kCount); ++a) {
    f(static_cast<Aggregate>(a));
  }
}

double ComputeAggregate(Aggregate a, const std::vector<double>& values) {
  // Keeps the average from dividing by zero, the maximum from dereferencing the end iterator, and
  // the median and percentile helpers from indexing an empty vector.
  if (values.empty()) return 0;
  switch (a) {
    case Aggregate::kAvg: {
      double sum = 0;
      for (double v : values) sum += v;
      return sum / static_cast<double>(values.size());
    }
    case Aggregate::kMedian:
      return Median(values);
    case Aggregate::kP95:
      return Percentile95(values);
    case Aggregate::kMax:
      return *std::max_element(values.begin(), values.end());
    case Aggregate::kCount:
      return static_cast<double>(values.size());
  }
  return 0;
}

// Tests bytes, not characters, so any non-ASCII letter makes a name invalid.
bool IsValidName(std::string_view name) {
  return std::all_of(name.begin(), name.end(), IsValidByte);
}

std::string ReplaceInvalidCharacters(std::string_view in, std::string_view replacement) {
  // Every byte of a multi-byte character, and every byte that is no UTF-8 at all, lies outside
  // the valid ASCII set, so a run of invalid bytes is exactly a run of invalid characters.
  std::string out;
  out.reserve(in.size());
  // Remembers that the current run already got its replacement: in "a b//c" the second slash adds
  // nothing, which gives "a_b_c".
  bool in_run = false;
  for (char c : in) {
    if (IsValidByte(c)) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.append(replacement);
      in_run = true;
    }
  }
  return out;
}

std::string GetChainMonitoringTimestamp(Time t) {
  // Asking for no fraction and for UTC yields the fixed shape that the two edits below rely on:
  // one 'T' in the middle and a 'Z' at the end.
  const std::string utc = FormatTime(t, Fraction::kNone, /*utc_only=*/true);
  // "2024-03-05T14:07:09Z" -> "2024-03-05 14:07:09"
  std::string out = utc;
  if (const auto pos = out.find('T'); pos != std::string::npos) out[pos] = ' ';
  if (!out.empty() && out.back() == 'Z') out.pop_back();
  return out;
}

std::string FloatFormatter::GetFormatString() const {
  // In printf terms "%f" means six decimals, so precision 0 prints 2.0 as "2.000000", not as "2".
  if (precision_ == 0) return "%f";
  return fmt::format("%.{}f", precision_);
}

const FloatFormatter& DefaultFloatFormatter() {
  static const FloatFormatter formatter(1);
  return formatter;
}

std::string GetValueString(double value, const Formatter* custom_formatter) {
  const Formatter* formatter = &DefaultFloatFormatter();
  // The cast gives null both for a null pointer and for any other kind of Formatter, so both cases
  // keep the one-decimal default.
  if (const auto* f = dynamic_cast<const FloatFormatter*>(custom_formatter); f != nullptr) {
    formatter = f;
  }
  return fmt::sprintf(formatter->GetFormatString(), value);
}

std::string GetValueString(uint64_t value, const Formatter*) { return fmt::format("{}", value); }
std::string GetValueString(int64_t value, const Formatter*) { return fmt::format("{}", value); }

std::string GetValueString(Time value, const Formatter*) {
  if (value.IsZero()) return "-62135596800";  // the zero time, 0001-01-01 00:00:00 UTC
  // Rounds down rather than toward zero, so a time one nanosecond before 1970 gives -1 and not 0.
  const auto secs = std::chrono::floor<std::chrono::seconds>(value.point());
  return fmt::format("{}", secs.time_since_epoch().count());
}

std::string GetValueString(std::string_view value, const Formatter*) {
  return ReplaceInvalidCharacters(value, "_");
}

// The caller must hold mu_, since unit_ and rate_ are read here. The colon is written when either
// a unit or a rate is present: a rate per minute without a unit becomes "rate:/m", with bytes it
// becomes "rate:B/m".
template <typename T>
std::string GenericMetric<T>::TypeUnitLocked() const {
  std::string out;
  if (IsMulti()) out = "multi,";
  out += ToString(type_);
  if (type_ == MetricType::kGauge || type_ == MetricType::kRate) {
    const bool with_rate = type_ == MetricType::kRate && rate_ != UnitRate::kNone;
    if (unit_ != Unit::kNone || with_rate) {
      out += ":";
      out += ToString(unit_);
    }
    if (with_rate) out += ToString(rate_);
  }
  return out;
}

// These match the extern template declarations in the header. TypeUnitLocked is defined only in
// this file, so a metric over another value type needs an instantiation here as well.
template class GenericMetric<double>;
template class GenericMetric<uint64_t>;

template <typename T>
Result<std::unique_ptr<SimpleMetric<T>>> NewSimpleMetric(std::string_view title,
                                                         std::string_view subtitle,
                                                         MetricType type) {
  if (!IsValidName(title) || !IsValidName(subtitle))
    return Fail(InvalidTitleError(title, subtitle));
  return std::make_unique<SimpleMetric<T>>(std::string(title), std::string(subtitle), type);
}

template Result<std::unique_ptr<SimpleMetric<double>>> NewSimpleMetric<double>(std::string_view,
                                                                               std::string_view,
                                                                               MetricType);
template Result<std::unique_ptr<SimpleMetric<uint64_t>>> NewSimpleMetric<uint64_t>(std::string_view,
                                                                                   std::string_view,
                                                                                   MetricType);

Result<std::unique_ptr<GaugeMetric>> NewGauge(std::string_view title, std::string_view subtitle) {
  if (!IsValidName(title) || !IsValidName(subtitle))
    return Fail(InvalidTitleError(title, subtitle));
  return std::make_unique<GaugeMetric>(std::string(title), std::string(subtitle));
}

Result<std::unique_ptr<RateMetric>> NewRate(std::string_view title, std::string_view subtitle) {
  if (!IsValidName(title) || !IsValidName(subtitle))
    return Fail(InvalidTitleError(title, subtitle));
  return std::make_unique<RateMetric>(std::string(title), std::string(subtitle));
}

void RateMetric::IncrementBy(int64_t n) {
  if (n < 0) return;
  const auto amount = static_cast<uint64_t>(n);
  std::lock_guard lock(mu_);
  // Compares against the room that is left, because the sum itself could overflow before it was
  // tested. At the maximum minus 1, adding 1 still fits; one more sets the counter to 0.
  if (value_ > std::numeric_limits<uint64_t>::max() - amount) {
    value_ = 0;  // the counter wraps to 0 instead of past it
  } else {
    value_ += amount;
  }
  value_set_ = true;
}

RateMetric& RateMetric::WithRate(UnitRate rate) {
  std::lock_guard lock(mu_);
  // The first rate set wins; later calls are ignored without an error.
  if (rate_ == UnitRate::kNone) rate_ = rate;
  return *this;
}

Result<std::unique_ptr<HistogramMetric>> NewHistogram(std::string_view title, Duration interval,
                                                      Clock& clock) {
  if (!IsValidName(title)) return Fail(Errorf("{}: '{}'", kInvalidTitleErrorPrefix, title));
  return std::make_unique<HistogramMetric>(std::string(title), interval, clock);
}

void HistogramMetric::Append(double value) {
  const Time now = clock_.Now();
  std::lock_guard lock(mu_);
  values_.push_back({now, value});
  // Counts appends separately from values_, so dropping expired samples never lowers the Count
  // line.
  ++count_;
}

std::vector<double> HistogramMetric::GetValues() {
  std::lock_guard lock(mu_);
  // A sample must be strictly newer than this point to stay. With a 60 second window, a sample
  // exactly 60 seconds old is dropped.
  const Time cutoff(clock_.Now().point() - interval_);
  // Samples are kept oldest first, but the wall clock may step back; test every sample.
  std::vector<TimeValue<double>> kept;
  kept.reserve(values_.size());
  for (const TimeValue<double>& tv : values_) {
    if (tv.time.point() > cutoff.point()) {
      kept.push_back(tv);
    } else {
      log::Tracef("Removing expired value measured at {}", FormatRFC3339Nano(tv.time));
    }
  }
  // The pruned list replaces the stored one, so reading is what frees memory; without reads,
  // samples pile up.
  values_ = std::move(kept);
  std::vector<double> out;
  out.reserve(values_.size());
  for (const TimeValue<double>& tv : values_) out.push_back(tv.value);
  return out;
}

HistogramMetric& HistogramMetric::WithUnit(Unit unit) {
  std::lock_guard lock(mu_);
  if (unit_ == Unit::kNone) unit_ = unit;
  return *this;
}

std::vector<std::string> HistogramMetric::MarshalLines() {
  Unit unit;
  uint64_t count;
  {
    // Copies the unit and count, then releases the lock. GetValues locks the same non-recursive
    // mutex further down, so holding it across the loop would deadlock.
    std::lock_guard lock(mu_);
    unit = unit_;
    count = count_;
  }
  std::vector<std::string> lines;
  LoopAggregate([&](Aggregate a) {
    std::vector<std::string> part;
    if (a == Aggregate::kCount) {
      auto rate = NewRate(title_, ToString(a));
      // A return here leaves only this aggregate out. Since all five use the same title, an
      // invalid one passed straight to the constructor yields no lines at all.
      if (!rate) return;
      (*rate)->WithRate(UnitRate::kPerMinute).SetValue(count);
      part = (*rate)->MarshalLines();
    } else {
      // Each gauge calls GetValues anew, so a sample added or expiring meanwhile can show in Max
      // but not in Avg. SetValue also marks the gauge as set, which is why an empty window still
      // prints 0.0.
      auto gauge = NewGauge(title_, ToString(a));
      if (!gauge) return;
      (*gauge)->WithUnit(unit).SetValue(ComputeAggregate(a, GetValues()));
      part = (*gauge)->MarshalLines();
    }
    lines.insert(lines.end(), part.begin(), part.end());
  });
  return lines;
}

}  // namespace varnel::chainmonitoring
