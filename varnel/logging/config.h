// File: varnel/logging/config.h
//
// The `logging` section of the service configuration.
// Thread contract: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnel::logging {

struct LogFile {
  std::string filename;                     // path of the log file
  std::optional<std::string> level_filter;  // most verbose level; absent means "info"
  std::optional<int64_t> size_limit;        // rotation size in MiB; absent means 5, 0 means 100

  template <typename V>
  void VisitFields(V& v) {
    v("filename", filename);
    v("level_filter", level_filter);
    v("size_limit_in_mb", size_limit);
  }
};

struct Config {
  std::string stdout_level;      // most verbose level written to standard output
  bool disable_stdout = false;   // true: nothing is written to standard output
  std::string stdout_formatter;  // "text" (default) or "json"
  std::vector<LogFile> log_files;

  template <typename V>
  void VisitFields(V& v) {
    v("stdout_level", stdout_level);
    v("disable_stdout", disable_stdout);
    v("stdout_formatter", stdout_formatter);
    v("log_files", log_files);
  }
};

}  // namespace varnel::logging
