// File: varnel/logging/logging.h
//
// Set-up of the process-wide logger (varnel/log) from the `logging` section.
//
//   logging::InitLogger(cfg.logging);  // once, on the main thread, before any task starts
//
// Afterwards the logger writes only to the outputs attached here, in this order: standard
// output (text or JSON, unless disabled), then each configured log file (always JSON, rotated
// by size, see rotating_file.h). Each output has its own most verbose level; the logger's
// threshold is the most verbose level any output asked for, so nothing more verbose is ever
// produced.
//
// Thread contract: InitLogger runs before other threads log; FileOutput::Write may be called
// from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>

#include "varnel/base/clock.h"
#include "varnel/log/log.h"
#include "varnel/logging/config.h"
#include "varnel/logging/rotating_file.h"

namespace varnel::logging {

// Configures the logger from `config`. Sets `config.stdout_formatter` to "text" when it is
// empty. Problems (unknown level names, unwritable files) never stop the set-up.
void InitLogger(Config& config);
// The same, with standard output replaced by `stdout_fd` and the clock that names backups
// and ages them.
void InitLogger(Config& config, int stdout_fd, Clock& clock);

// Writes one line of text to standard error.
void ReportToStderr(std::string_view line);

// A log file as a logger output: each entry as one JSON line through a RotatingFile. An entry
// that cannot be written is lost for this file only. The first failure after a success (or
// after the start) is passed to `report`; further failures in a row stay silent.
class FileOutput final : public log::Output {
 public:
  FileOutput(RotationOptions options, Clock& clock,
             std::function<void(std::string_view)> report = ReportToStderr);
  void Write(const log::Entry& entry) override;

 private:
  const std::string filename_;
  RotatingFile file_;
  log::JsonFormatter formatter_;
  std::function<void(std::string_view)> report_;
  std::atomic<bool> failing_{false};
};

}  // namespace varnel::logging
