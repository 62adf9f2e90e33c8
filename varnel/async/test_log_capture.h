// File: varnel/async/test_log_capture.h
//
// Test helper: installs an output that keeps every log entry (all levels) in memory, and
// restores the logger's start-up state when it goes out of scope.
//
//   LogCapture logs;
//   ...
//   EXPECT_EQ(logs.Count("http server stopped"), 1);
//
// Thread contract: entries may be logged from any thread while a test reads them.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/log/log.h"

namespace varnel::async::testing {

class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string message;
    std::string error;  // the "error" field, empty when absent
  };

  LogCapture() : sink_(std::make_shared<Sink>()) {
    log::SetThreshold(log::Level::kTrace);
    log::SetOutputs({{log::Level::kTrace, sink_}});
  }
  ~LogCapture() { log::ResetForTest(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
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
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (Line& l : Lines()) out.push_back(std::move(l.message));
    return out;
  }
  void Clear() {
    std::lock_guard lock(sink_->mu);
    sink_->lines.clear();
  }

 private:
  struct Sink : log::Output {
    void Write(const log::Entry& entry) override {
      Line line{entry.level, entry.message, {}};
      for (const log::Field& f : entry.fields) {
        if (f.key == "error") {
          if (const auto* s = std::get_if<std::string>(&f.value)) line.error = *s;
        }
      }
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
    }
    std::mutex mu;
    std::vector<Line> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace varnel::async::testing
