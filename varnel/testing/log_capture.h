// File: varnel/testing/log_capture.h
//
// Test helper: installs an output that keeps every log entry in memory, and restores the
// logger's start-up state when it goes out of scope. The threshold is trace unless the
// constructor is given another.
//
//   LogCapture logs;
//   ...
//   EXPECT_EQ(logs.Count("http server stopped"), 1);
//   EXPECT_EQ(LogCapture::Field(logs.Entries().back(), "deviceName"), "router");
//
// Thread contract: entries may be logged from any thread while a test reads them. One
// capture at a time: the logger's outputs are process-wide.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varnel/log/log.h"

namespace varnel::testing {

class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string message;
    std::string error;  // the "error" field, empty when absent
  };

  explicit LogCapture(log::Level threshold = log::Level::kTrace) : sink_(std::make_shared<Sink>()) {
    log::SetThreshold(threshold);
    log::SetOutputs({{log::Level::kTrace, sink_}});
  }
  ~LogCapture() { log::ResetForTest(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every entry, in the order they were logged.
  std::vector<log::Entry> Entries() const {
    std::lock_guard lock(sink_->mu);
    return sink_->entries;
  }
  // The entries with exactly this message.
  std::vector<log::Entry> EntriesWith(std::string_view message) const {
    std::vector<log::Entry> out;
    for (log::Entry& e : Entries()) {
      if (e.message == message) out.push_back(std::move(e));
    }
    return out;
  }
  // The string field `key` of `entry`; empty when absent or not a string.
  static std::string Field(const log::Entry& entry, std::string_view key) {
    for (const log::Field& f : entry.fields) {
      if (f.key != key) continue;
      if (const auto* s = std::get_if<std::string>(&f.value)) return *s;
    }
    return {};
  }

  std::vector<Line> Lines() const {
    std::vector<Line> out;
    for (log::Entry& e : Entries()) {
      std::string error = Field(e, "error");
      out.push_back({e.level, std::move(e.message), std::move(error)});
    }
    return out;
  }
  // The lines with exactly this message.
  std::vector<Line> With(std::string_view message) const {
    std::vector<Line> out;
    for (Line& l : Lines()) {
      if (l.message == message) out.push_back(std::move(l));
    }
    return out;
  }
  int Count(std::string_view message) const { return static_cast<int>(With(message).size()); }
  // The number of entries whose message starts with `prefix`.
  int CountPrefix(std::string_view prefix) const {
    int n = 0;
    for (const log::Entry& e : Entries()) n += e.message.starts_with(prefix) ? 1 : 0;
    return n;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (Line& l : Lines()) out.push_back(std::move(l.message));
    return out;
  }
  // "<level> <message>[ error=<error>]" of every entry at level `least` or more severe.
  std::vector<std::string> Summaries(log::Level least) const {
    std::vector<std::string> out;
    for (const Line& l : Lines()) {
      if (l.level > least) continue;
      std::string s = std::string(log::ToString(l.level)) + " " + l.message;
      if (!l.error.empty()) s += " error=" + l.error;
      out.push_back(std::move(s));
    }
    return out;
  }
  // Every entry at level `least` or more severe as the text formatter writes it (one line
  // each, with its newline).
  std::vector<std::string> Formatted(log::Level least) const {
    const log::TextFormatter formatter;
    std::vector<std::string> out;
    for (const log::Entry& e : Entries()) {
      if (e.level <= least) out.push_back(formatter.Format(e));
    }
    return out;
  }
  // The levels of the entries with `message`, in order.
  std::vector<log::Level> Levels(std::string_view message) const {
    std::vector<log::Level> out;
    for (const log::Entry& e : EntriesWith(message)) out.push_back(e.level);
    return out;
  }
  void Clear() {
    std::lock_guard lock(sink_->mu);
    sink_->entries.clear();
  }

 private:
  struct Sink : log::Output {
    void Write(const log::Entry& entry) override {
      std::lock_guard lock(mu);
      entries.push_back(entry);
    }
    std::mutex mu;
    std::vector<log::Entry> entries;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace varnel::testing
