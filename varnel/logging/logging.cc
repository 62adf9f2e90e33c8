#include "varnel/logging/logging.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace varnel::logging {
namespace {

// The threshold: the most verbose level among the stdout level and the file filters that
// parse. A stdout level that does not parse counts as the most severe level, a file filter
// that is absent or does not parse is left out.
void setLowestLevel(std::string_view stdout_level, const std::vector<LogFile>& log_files) {
  log::Level lowest = log::ParseLevel(stdout_level).value_or(log::Level::kPanic);
  for (const LogFile& file : log_files) {
    if (!file.level_filter) continue;
    if (const auto level = log::ParseLevel(*file.level_filter); level && *level > lowest) {
      lowest = *level;
    }
  }
  log::SetThreshold(lowest);
}

// The most verbose level standard output receives; error when the text does not parse.
log::Level configureStdoutLevel(std::string_view stdout_level) {
  if (const auto level = log::ParseLevel(stdout_level)) return *level;
  // Issued before any output is attached, so no output receives it.
  log::Warnf("failed to parse stdout loglevel {}, using error level", stdout_level);
  return log::Level::kError;
}

// The output of one log file with its level. A filter that does not parse is reported to the
// outputs attached so far.
log::AttachedOutput addLogFile(const LogFile& file, Clock& clock) {
  log::Level level = log::Level::kInfo;
  if (file.level_filter) {
    if (const auto parsed = log::ParseLevel(*file.level_filter)) {
      level = *parsed;
    } else {
      log::Warnf("failed to parse loglevel {} for {}, using info as default", *file.level_filter,
                 file.filename);
    }
  }
  RotationOptions options;
  options.filename = file.filename;
  options.max_bytes = SizeLimitBytes(file.size_limit);
  options.max_backups = 3;
  options.max_age = std::chrono::hours(24);
  return {level, std::make_shared<FileOutput>(std::move(options), clock)};
}

}  // namespace

void ReportToStderr(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

FileOutput::FileOutput(RotationOptions options, Clock& clock,
                       std::function<void(std::string_view)> report)
    : filename_(options.filename), file_(std::move(options), clock), report_(std::move(report)) {}

void FileOutput::Write(const log::Entry& entry) {
  if (auto written = file_.Write(formatter_.Format(entry)); !written) {
    if (!failing_.exchange(true) && report_) {
      report_(fmt::format("log file {}: entry lost: {}", filename_, written.error()));
    }
    return;
  }
  failing_.store(false);
}

void InitLogger(Config& config) { InitLogger(config, STDOUT_FILENO, SystemClock()); }

void InitLogger(Config& config, int stdout_fd, Clock& clock) {
  // From here on entries reach only the outputs attached below.
  std::vector<log::AttachedOutput> outputs;
  log::SetOutputs(outputs);

  if (config.stdout_formatter.empty()) config.stdout_formatter = "text";
  if (config.stdout_formatter == "json") {
    log::SetFormatter(std::make_shared<log::JsonFormatter>());
  } else if (config.stdout_formatter == "text") {
    log::SetFormatter(std::make_shared<log::TextFormatter>(Fraction::kMillis));
  }

  setLowestLevel(config.stdout_level, config.log_files);

  if (!config.disable_stdout) {
    const log::Level level = configureStdoutLevel(config.stdout_level);
    // No formatter of its own: standard output uses the logger's formatter chosen above.
    outputs.push_back({level, std::make_shared<log::StreamOutput>(stdout_fd)});
    log::SetOutputs(outputs);
  }

  for (const LogFile& file : config.log_files) {
    outputs.push_back(addLogFile(file, clock));
    log::SetOutputs(outputs);
  }
}

}  // namespace varnel::logging
