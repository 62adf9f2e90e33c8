// File: varnel/chainmonitoring/metric.h
//
// The chain-monitoring metric kinds and the text lines they produce for the monitoring
// agent's spool file.
//
//   auto rate = NewRate("FromRS_SNMP_router1", "device_snmp_properties_fetched_ok");
//   (*rate)->Increment();
//   (*rate)->MarshalLines()
//       == {"multi,rate FromRS_SNMP_router1,device_snmp_properties_fetched_ok 1"}
//
// Kinds:
//   SimpleMetric<T>  one value of type T (double or uint64_t), set with SetValue.
//   GaugeMetric      a SimpleMetric<double> written as "gauge".
//   RateMetric       a running counter (uint64_t) written as "rate"; never reset on reading.
//   HistogramMetric  samples over a sliding window, written as five lines: Avg, Median, P95,
//                    Max (of the samples in the window) and Count (of all samples ever added).
//
// A single-valued metric writes nothing until a value was stored for the first time.
//
// Names: a title, subtitle or check name may hold only ASCII letters, digits, "_", "-" and
// "."; ReplaceInvalidCharacters turns each run of other bytes into one replacement.
//
// Thread contract: every metric guards its own state with its own mutex; all methods may be
// called from any thread. Title, subtitle and type never change after construction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/base/clock.h"
#include "varnel/base/duration.h"
#include "varnel/base/error.h"
#include "varnel/base/time.h"

namespace varnel::chainmonitoring {

enum class MetricType : int {
  kUnknown = 0,
  kGauge = 1,
  kRate = 2,
  kString = 3,
  kState = 4,
  kTimestamp = 5,
  kHistogram = 6,
  kStats = 7,
};
std::string_view ToString(MetricType type);

enum class Unit : int {
  kNone = 0,
  kBit = 1,           // "b"
  kByte = 2,          // "B"
  kKilobit = 3,       // "Kb"
  kKilobyte = 4,      // "kB"
  kMegabit = 5,       // "Mb"
  kMegabyte = 6,      // "MB"
  kGigabit = 7,       // "Gb"
  kGigabyte = 8,      // "GB"
  kSecond = 9,        // "S"
  kMillisecond = 10,  // "ms"
  kMinute = 11,       // "Min"
};
std::string_view ToString(Unit unit);

enum class UnitRate : int {
  kNone = 0,       // ""
  kPerSecond = 1,  // "/s"
  kPerMinute = 2,  // "/m"
  kPerHour = 3,    // "/h"
};
std::string_view ToString(UnitRate rate);
// The period of a rate unit; none counts as one minute.
Duration GetDuration(UnitRate rate);

enum class Aggregate : int { kAvg = 0, kMedian = 1, kP95 = 2, kMax = 3, kCount = 4 };
std::string_view ToString(Aggregate aggregate);
// Calls `f` for Avg, Median, P95, Max and Count, in this order.
void LoopAggregate(const std::function<void(Aggregate)>& f);

// The statistic `a` of `values`; 0 when it cannot be computed (no samples). P95 of n > 1
// samples: p = 0.95 × n; a whole p gives the p-th smallest sample, otherwise the mean of the
// ⌊p⌋-th and (⌊p⌋+1)-th smallest.
double ComputeAggregate(Aggregate a, const std::vector<double>& values);

// True when `name` holds only ASCII letters, digits, "_", "-" and "." (the empty text too).
bool IsValidName(std::string_view name);
// Replaces every maximal run of bytes outside the valid set by one `replacement`.
std::string ReplaceInvalidCharacters(std::string_view in, std::string_view replacement);

// The UTC date and time of `t` as "2024-03-05 14:07:09".
std::string GetChainMonitoringTimestamp(Time t);

// The number format of a metric's value.
class Formatter {
 public:
  virtual ~Formatter() = default;
  // A printf-style format for one number.
  virtual std::string GetFormatString() const = 0;
};

// "%f" for precision 0, else "%.<precision>f".
class FloatFormatter final : public Formatter {
 public:
  explicit FloatFormatter(unsigned precision) : precision_(precision) {}
  std::string GetFormatString() const override;

 private:
  unsigned precision_;
};

// The library-wide default number format: one decimal.
const FloatFormatter& DefaultFloatFormatter();

// Value texts: floating-point numbers with the formatter's format when it is a FloatFormatter,
// else with one decimal; time points as whole seconds since 1970 (UTC); texts with runs of
// invalid characters replaced by "_"; integers in decimal.
std::string GetValueString(double value, const Formatter* custom_formatter = nullptr);
std::string GetValueString(uint64_t value, const Formatter* custom_formatter = nullptr);
std::string GetValueString(int64_t value, const Formatter* custom_formatter = nullptr);
std::string GetValueString(Time value, const Formatter* custom_formatter = nullptr);
std::string GetValueString(std::string_view value, const Formatter* custom_formatter = nullptr);

class Identifiable {
 public:
  virtual ~Identifiable() = default;
  // [title] or, with a subtitle, [title, subtitle].
  virtual std::vector<std::string> GetIdentifier() const = 0;
  virtual MetricType GetMetricType() const = 0;
  virtual std::string GetTitle() const = 0;
};

class Marshaler {
 public:
  virtual ~Marshaler() = default;
  // The spool lines of the metric, without line ends and without the check name.
  virtual std::vector<std::string> MarshalLines() = 0;
};

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Increment() = 0;
  virtual void IncrementBy(int64_t n) = 0;
};

template <typename T>
class Metric : public Identifiable, public Marshaler {
 public:
  virtual T GetValue() = 0;
  virtual void SetValue(T value) = 0;
};

class CompositeMetric : public Identifiable, public Marshaler {
 public:
  virtual void Append(double value) = 0;
  // The samples in the window, oldest first.
  virtual std::vector<double> GetValues() = 0;
};

inline constexpr std::string_view kInvalidTitleErrorPrefix =
    "invalid title, contains spaces or special characters";

// The state every single-valued kind shares: names, type, unit, rate and the value.
template <typename T>
class GenericMetric : public Metric<T> {
 public:
  GenericMetric(const GenericMetric&) = delete;
  GenericMetric& operator=(const GenericMetric&) = delete;

  bool IsMulti() const { return !subtitle_.empty(); }
  std::string GetTitle() const override { return IsMulti() ? title_ + "," + subtitle_ : title_; }
  std::vector<std::string> GetIdentifier() const override {
    if (IsMulti()) return {title_, subtitle_};
    return {title_};
  }
  MetricType GetMetricType() const override { return type_; }
  T GetThreshold() const { return threshold_; }

  T GetValue() override {
    std::lock_guard lock(mu_);
    return value_;
  }
  void SetValue(T value) override {
    std::lock_guard lock(mu_);
    value_ = value;
    value_set_ = true;
  }

  // Stores the unit only while none is set.
  GenericMetric& WithUnit(Unit unit) {
    std::lock_guard lock(mu_);
    if (unit_ == Unit::kNone) unit_ = unit;
    return *this;
  }

  // The type field of a line: "multi," for a metric with a subtitle, the type, and for gauges
  // and rates the unit and rate ("gauge:ms", "rate:/m", "multi,rate:B/s").
  std::string GetTypeUnit() {
    std::lock_guard lock(mu_);
    return TypeUnitLocked();
  }

  std::vector<std::string> MarshalLines() override {
    std::string type_unit;
    {
      std::lock_guard lock(mu_);
      if (!value_set_) return {};
      type_unit = TypeUnitLocked();
    }
    std::string line = type_unit + " " + GetTitle() + " " + GetValueString(GetValue(), formatter_);
    if (threshold_ != 0 || threshold_ != threshold_) {  // a NaN threshold counts as set
      line += " " + GetValueString(threshold_);
    }
    return {std::move(line)};
  }

 protected:
  GenericMetric(std::string title, std::string subtitle, MetricType type)
      : title_(std::move(title)), subtitle_(std::move(subtitle)), type_(type) {}

  std::mutex mu_;
  UnitRate rate_ = UnitRate::kNone;  // guarded by mu_
  T value_{};                        // guarded by mu_
  bool value_set_ = false;           // guarded by mu_

 private:
  std::string TypeUnitLocked() const;

  const std::string title_;
  const std::string subtitle_;
  const MetricType type_;
  const T threshold_{};                         // 0: none
  const Formatter* const formatter_ = nullptr;  // none: the default format
  Unit unit_ = Unit::kNone;                     // guarded by mu_
};

extern template class GenericMetric<double>;
extern template class GenericMetric<uint64_t>;

// One value of type T, set with SetValue. Create it with NewSimpleMetric, which checks the
// names.
template <typename T>
class SimpleMetric : public GenericMetric<T> {
 public:
  SimpleMetric(std::string title, std::string subtitle, MetricType type)
      : GenericMetric<T>(std::move(title), std::move(subtitle), type) {}
};

// Creates a simple metric; fails with the invalid-title error for an invalid title or a
// subtitle that is neither empty nor valid.
template <typename T>
Result<std::unique_ptr<SimpleMetric<T>>> NewSimpleMetric(std::string_view title,
                                                         std::string_view subtitle,
                                                         MetricType type);

// Create it with NewGauge, which checks the names.
class GaugeMetric final : public SimpleMetric<double> {
 public:
  GaugeMetric(std::string title, std::string subtitle)
      : SimpleMetric<double>(std::move(title), std::move(subtitle), MetricType::kGauge) {}
};

// A gauge (type "gauge"); errors as NewSimpleMetric.
Result<std::unique_ptr<GaugeMetric>> NewGauge(std::string_view title, std::string_view subtitle);

// Create it with NewRate, which checks the names.
class RateMetric final : public GenericMetric<uint64_t>, public Counter {
 public:
  RateMetric(std::string title, std::string subtitle)
      : GenericMetric<uint64_t>(std::move(title), std::move(subtitle), MetricType::kRate) {}
  void Increment() override { IncrementBy(1); }
  // A negative amount changes nothing. Otherwise the value grows by n, or becomes 0 when it
  // would pass the largest uint64_t; the metric then produces a line (also for n = 0).
  void IncrementBy(int64_t n) override;
  // Stores the rate unit only while none is set.
  RateMetric& WithRate(UnitRate rate);
};

// A counter (type "rate"); errors as NewSimpleMetric.
Result<std::unique_ptr<RateMetric>> NewRate(std::string_view title, std::string_view subtitle);

template <typename T>
struct TimeValue {
  Time time;
  T value;
};

// Create it with NewHistogram, which checks the title.
class HistogramMetric final : public CompositeMetric {
 public:
  HistogramMetric(std::string title, Duration interval, Clock& clock)
      : title_(std::move(title)), interval_(interval), clock_(clock) {}
  HistogramMetric(const HistogramMetric&) = delete;
  HistogramMetric& operator=(const HistogramMetric&) = delete;

  std::vector<std::string> GetIdentifier() const override { return {title_}; }
  MetricType GetMetricType() const override { return MetricType::kHistogram; }
  std::string GetTitle() const override { return title_; }

  // Adds a sample taken now. Nothing is pruned here.
  void Append(double value) override;
  // Drops every sample that is `interval` old or older, then returns the rest, oldest first.
  std::vector<double> GetValues() override;
  // Stores the unit only while none is set.
  HistogramMetric& WithUnit(Unit unit);
  Duration interval() const { return interval_; }

  // Avg, Median, P95, Max as "multi,gauge" lines and Count as a "multi,rate:/m" line.
  std::vector<std::string> MarshalLines() override;

 private:
  const std::string title_;
  const Duration interval_;
  Clock& clock_;
  std::mutex mu_;
  Unit unit_ = Unit::kNone;                // guarded by mu_
  std::vector<TimeValue<double>> values_;  // guarded by mu_; oldest first
  uint64_t count_ = 0;                     // guarded by mu_; appends since creation
};

// A histogram over a window of `interval`, reading the time from `clock`. Fails with
// "invalid title, contains spaces or special characters: '<title>'" for an invalid title.
Result<std::unique_ptr<HistogramMetric>> NewHistogram(std::string_view title, Duration interval,
                                                      Clock& clock = SystemClock());

}  // namespace varnel::chainmonitoring
