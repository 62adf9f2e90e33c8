// File: varnel/logging/rotating_file.h
//
// A log file that is rotated by size.
//
//   RotatingFile file({.filename = "/var/log/varnel.log", .max_bytes = 5 << 20}, SystemClock());
//   file.Write(line);  // rotates first when the line would make the file too large
//
// Rotation renames the file to "<stem>-<UTC time>.<ext>" in the same directory, e.g.
// "varnel.log" -> "varnel-2025-06-13T07-31-30.123.log", and starts an empty file. After each
// rotation (and when the file is first opened) only the newest `max_backups` backups are kept
// and backups older than `max_age` are removed. Nothing is compressed.
//
// The file is opened on the first write: an existing file is continued unless that write
// would already make it too large, a missing one is created (with its directory). A write
// larger than `max_bytes` is refused, so with a negative `max_bytes` nothing is ever written.
// When the file cannot be opened the next write tries again.
//
// Thread contract: Write may be called from any thread; one lock serialises writes and
// rotations, so every write lands whole and in one piece in exactly one file.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "varnel/base/clock.h"
#include "varnel/base/error.h"
#include "varnel/base/time.h"

namespace varnel::logging {

inline constexpr Sentinel kEntryTooLarge{"log entry larger than the size limit of the log file"};

struct RotationOptions {
  std::string filename;
  int64_t max_bytes = 5 * 1024 * 1024;  // negative: nothing is ever written
  int max_backups = 3;
  std::chrono::nanoseconds max_age = std::chrono::hours(24);
};

// The size limit in bytes of a configured limit in MiB: absent means 5, 0 means 100; a
// negative limit stays negative.
int64_t SizeLimitBytes(std::optional<int64_t> size_limit_in_mb);

// The backup name of `filename` for a rotation at `t`: "%s-%s%s" with the file's path without
// its extension, the UTC time as 2025-06-13T07-31-30.123 and the extension.
std::string BackupName(std::string_view filename, Time t);

class RotatingFile {
 public:
  RotatingFile(RotationOptions options, Clock& clock);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `data` whole, or nothing. Errors: kEntryTooLarge when `data` is larger than the
  // limit; otherwise a text naming the file and the failed system call.
  Result<> Write(std::string_view data);

 private:
  Result<> openExistingOrNew(int64_t write_len);
  Result<> rotate();
  Result<> openNew();
  void removeOldBackups();
  void closeFile();

  const RotationOptions options_;
  Clock& clock_;
  std::mutex mu_;  // guards everything below and the file itself
  int fd_ = -1;    // -1: not open
  int64_t size_ = 0;
};

}  // namespace varnel::logging
