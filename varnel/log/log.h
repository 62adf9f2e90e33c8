// File: varnel/log/log.h
//
// The process-wide levelled, structured logger.
//
//   log::Info("Started");
//   log::With("deviceName", name).WithError(err).Warn("poll failed");
//   log::Infof("No devices setup for train '{}'", train);
//
// An entry has a time, a level, a message and key/value fields; an attached error always
// goes under the key "error". The logger has a threshold (entries less severe are not
// produced at all) and a list of outputs, each with the most verbose level it accepts.
// Until the logging set-up replaces them, the one output is standard error in the default
// text form (RFC 3339 time stamps without fractions) at information level and above.
//
// Thread contract: every function may be called from any thread. Each output writes a whole
// entry at a time. SetOutputs/SetThreshold/SetFormatter are meant for start-up but are safe
// at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "varnel/base/error.h"
#include "varnel/base/time.h"

namespace varnel::log {

// From most severe to least severe.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view ToString(Level level);
// Accepts the names above and "warn", without regard to case.
std::optional<Level> ParseLevel(std::string_view text);

using Value = std::variant<std::string, int64_t, uint64_t, double, bool>;
struct Field {
  std::string key;
  Value value;
};
using Fields = std::vector<Field>;

struct Entry {
  Time time;
  Level level = Level::kInfo;
  std::string message;
  Fields fields;  // in the order attached; keys are unique
};

// Turns an entry into one line (with its trailing newline).
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(const Entry& entry) const = 0;
};

// key=value pairs: time, level, msg, then the fields in alphabetical order of their keys.
// A value is double-quoted (with escapes) when it holds any character other than letters,
// digits and - . _ / @ ^ +.
class TextFormatter final : public Formatter {
 public:
  explicit TextFormatter(Fraction fraction = Fraction::kNone) : fraction_(fraction) {}
  std::string Format(const Entry& entry) const override;

 private:
  Fraction fraction_;
};

// One JSON object per line with members sorted by key: "@timestamp" (three fraction digits),
// "level", "message" and the fields.
class JsonFormatter final : public Formatter {
 public:
  std::string Format(const Entry& entry) const override;
};

// Receives whole entries. Implementations serialise their own writes.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(const Entry& entry) = 0;
};

// Writes formatted entries to a file descriptor (standard output or error), one write per
// entry. The formatter is the logger's current one unless given.
class StreamOutput final : public Output {
 public:
  explicit StreamOutput(int fd, std::shared_ptr<const Formatter> formatter = nullptr);
  void Write(const Entry& entry) override;

 private:
  int fd_;
  std::shared_ptr<const Formatter> formatter_;
};

struct AttachedOutput {
  Level max_level;  // most verbose level this output receives
  std::shared_ptr<Output> output;
};

// The threshold: entries less severe than it are dropped before any output sees them.
void SetThreshold(Level level);
Level Threshold();
bool Enabled(Level level);
// Replaces the outputs; they receive entries in list order.
void SetOutputs(std::vector<AttachedOutput> outputs);
// The logger's own formatter, used by outputs that were given none.
void SetFormatter(std::shared_ptr<const Formatter> formatter);
std::shared_ptr<const Formatter> GetFormatter();
// Restores the start-up state: stderr, default text form, information level.
void ResetForTest();

// Produces an entry now (if enabled). Fatal ends the process with exit status 1 after
// writing; Panic aborts.
void Write(Level level, std::string message, Fields fields);

// Converts a field value to the logger's value type.
template <typename T>
Value ToValue(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Value(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    return Value(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return Value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<D, varnel::Error>) {
    return Value(v.Text());
  } else {
    return Value(std::string(std::forward<T>(v)));
  }
}

// Builder of one entry: fields, then a level call that writes it.
class Event {
 public:
  Event() = default;
  explicit Event(Fields fields) : fields_(std::move(fields)) {}

  template <typename T>
  Event&& With(std::string key, T&& value) && {
    Set(std::move(key), ToValue(std::forward<T>(value)));
    return std::move(*this);
  }
  Event&& WithError(const varnel::Error& err) && {
    Set("error", Value(err.Text()));
    return std::move(*this);
  }
  Event&& WithFields(const Fields& fields) && {
    for (const Field& f : fields) Set(f.key, f.value);
    return std::move(*this);
  }

  void Log(Level level, std::string message) && {
    Write(level, std::move(message), std::move(fields_));
  }
  void Panic(std::string m) && { std::move(*this).Log(Level::kPanic, std::move(m)); }
  void Fatal(std::string m) && { std::move(*this).Log(Level::kFatal, std::move(m)); }
  void Error(std::string m) && { std::move(*this).Log(Level::kError, std::move(m)); }
  void Warn(std::string m) && { std::move(*this).Log(Level::kWarning, std::move(m)); }
  void Info(std::string m) && { std::move(*this).Log(Level::kInfo, std::move(m)); }
  void Debug(std::string m) && { std::move(*this).Log(Level::kDebug, std::move(m)); }
  void Trace(std::string m) && { std::move(*this).Log(Level::kTrace, std::move(m)); }

 private:
  void Set(std::string key, Value value);
  Fields fields_;
};

template <typename T>
Event With(std::string key, T&& value) {
  return Event().With(std::move(key), std::forward<T>(value));
}
inline Event WithError(const varnel::Error& err) { return Event().WithError(err); }
inline Event WithFields(const Fields& fields) { return Event().WithFields(fields); }

inline void Fatal(std::string m) { Write(Level::kFatal, std::move(m), {}); }
inline void Error(std::string m) { Write(Level::kError, std::move(m), {}); }
inline void Warn(std::string m) { Write(Level::kWarning, std::move(m), {}); }
inline void Info(std::string m) { Write(Level::kInfo, std::move(m), {}); }
inline void Debug(std::string m) { Write(Level::kDebug, std::move(m), {}); }
inline void Trace(std::string m) { Write(Level::kTrace, std::move(m), {}); }

// Formatted variants; the message is only formatted when the level is enabled.
#define VARNEL_LOG_F(Name, Lvl)                                                    \
  template <typename... Args>                                                      \
  void Name(fmt::format_string<Args...> f, Args&&... args) {                       \
    if (Enabled(Lvl)) Write(Lvl, fmt::format(f, std::forward<Args>(args)...), {}); \
  }
VARNEL_LOG_F(Errorf, Level::kError)
VARNEL_LOG_F(Warnf, Level::kWarning)
VARNEL_LOG_F(Infof, Level::kInfo)
VARNEL_LOG_F(Debugf, Level::kDebug)
VARNEL_LOG_F(Tracef, Level::kTrace)
#undef VARNEL_LOG_F

}  // namespace varnel::log
