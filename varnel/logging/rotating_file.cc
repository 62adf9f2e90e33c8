/*
 * Appends entries to a log file and renames it to a backup before an entry would push it past the
 * limit. Write takes the lock and drives the private steps, which rely on that lock: it opens the
 * file on first use, rotates when needed, then appends. fd_ and size_ belong together: size_ is
 * the length of the open file, and closeFile resets both. A failed open or rotation leaves fd_ at
 * -1, so the next Write starts from the opening step again. Backups are recognised by the time in
 * their names, so BackupTime and ParseBackupTime must change together.
 */
#include "varnel/logging/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

namespace varnel::logging {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMiB = 1024 * 1024;
// Digits mark places where any digit may stand; the other characters must match exactly.
constexpr std::string_view kBackupTimeLayout = "2006-01-02T15-04-05.000";

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// The parts of a log file's path that backups are named after.
struct NameParts {
  std::string dir;   // "" when the path has no directory
  std::string stem;  // the file name without its extension
  std::string ext;   // from the last '.' of the file name on, or ""
};

NameParts SplitName(std::string_view filename) {
  const fs::path path{std::string(filename)};
  NameParts parts;
  parts.dir = path.parent_path().string();
  const std::string base = path.filename().string();
  // Searching the file name and not the path keeps a dot in a directory from counting:
  // "logs.d/varnel" has no extension. With several dots the last one counts, so "archive.tar.gz"
  // splits into "archive.tar" and ".gz".
  const size_t dot = base.rfind('.');
  parts.stem = dot == std::string::npos ? base : base.substr(0, dot);
  parts.ext = dot == std::string::npos ? std::string() : base.substr(dot);
  return parts;
}

std::string JoinDir(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// "2025-06-13T07-31-30.123" (UTC).
std::string BackupTime(Time t) {
  std::string text = FormatTime(t, Fraction::kMillis, /*utc_only=*/true);
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  std::replace(text.begin(), text.end(), ':', '-');
  return text;
}

// The inverse of BackupTime; nullopt for anything else.
std::optional<Time> ParseBackupTime(std::string_view text) {
  if (text.size() != kBackupTimeLayout.size()) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const char want = kBackupTimeLayout[i];
    const bool digit = want >= '0' && want <= '9';
    if (digit ? (text[i] < '0' || text[i] > '9') : text[i] != want) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  using namespace std::chrono;
  const year_month_day date{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                            day{static_cast<unsigned>(num(8, 2))}};
  const int hour = num(11, 2);
  const int minute = num(14, 2);
  const int second = num(17, 2);
  // A date such as 2025-02-30 passes the digit check but does not exist, so the values are checked
  // too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const Time::Point point =
      sys_days{date} + hours{hour} + minutes{minute} + seconds{second} + milliseconds{num(20, 3)};
  return Time(point);
}

}  // namespace

int64_t SizeLimitBytes(std::optional<int64_t> size_limit_in_mb) {
  if (!size_limit_in_mb) return 5 * kMiB;
  const int64_t mb = *size_limit_in_mb;
  if (mb == 0) return 100 * kMiB;
  if (mb < 0) return -1;
  // The test comes before the product because signed overflow is undefined; limits above
  // 8796093022207 MiB are capped.
  if (mb > std::numeric_limits<int64_t>::max() / kMiB) return std::numeric_limits<int64_t>::max();
  return mb * kMiB;
}

std::string BackupName(std::string_view filename, Time t) {
  const NameParts parts = SplitName(filename);
  return JoinDir(parts.dir, fmt::format("{}-{}{}", parts.stem, BackupTime(t), parts.ext));
}

RotatingFile::RotatingFile(RotationOptions options, Clock& clock)
    : options_(std::move(options)), clock_(clock) {}

// Takes no lock, so no thread may still be in Write when the object is destroyed.
RotatingFile::~RotatingFile() { closeFile(); }

Result<> RotatingFile::Write(std::string_view data) {
  const auto len = static_cast<int64_t>(data.size());
  // Refusing here means that an accepted entry fits an empty file, so one rotation is enough. With
  // max_bytes = -1 even an empty entry fails, as 0 > -1.
  if (len > options_.max_bytes) return Fail(kEntryTooLarge);
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (auto opened = openExistingOrNew(len); !opened) return opened;
  }
  // Filling the limit exactly is allowed: with max_bytes = 10, 5 + 5 stays and one more byte
  // rotates.
  if (size_ + len > options_.max_bytes) {
    if (auto rotated = rotate(); !rotated) return rotated;
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because ftruncate may overwrite errno.
      const int err = errno;
      // Cut a partly written entry off again so the file holds whole lines only.
      if (done > 0 && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
        // The partial bytes could not be cut off, so they count towards the limit.
        size_ += static_cast<int64_t>(done);
      }
      return Fail(SysError("write", options_.filename, err));
    }
    done += static_cast<size_t>(n);
  }
  size_ += len;
  return {};
}

Result<> RotatingFile::openExistingOrNew(int64_t write_len) {
  removeOldBackups();
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) != 0) {
    // Only a missing file is created; other failures, such as a regular file in place of the
    // directory, are reported.
    if (errno == ENOENT) return openNew();
    return Fail(SysError("stat", options_.filename, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error(fmt::format("log file {} is not a regular file", options_.filename)));
  }
  if (st.st_size + write_len > options_.max_bytes) return rotate();
  const int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return openNew();  // moves the unusable file aside and starts afresh
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

Result<> RotatingFile::rotate() {
  closeFile();
  if (auto opened = openNew(); !opened) return opened;
  // Runs after the rename, so the backup just made counts as one of the max_backups.
  removeOldBackups();
  return {};
}

Result<> RotatingFile::openNew() {
  const NameParts parts = SplitName(options_.filename);
  if (!parts.dir.empty()) {
    std::error_code ec;
    fs::create_directories(parts.dir, ec);
    if (ec) return Fail(Error(fmt::format("create directory {}: {}", parts.dir, ec.message())));
  }
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return Fail(Error(fmt::format("log file {} is not a regular file", options_.filename)));
    }
    // The new file takes over the permission bits of the old one, as far as the umask allows.
    mode = st.st_mode & 07777;
    // Two rotations within one millisecond would give the same name; the later backup takes
    // the next free millisecond instead of replacing the earlier one.
    const Time now = clock_.Now();
    std::string backup;
    struct stat taken {};
    for (int ms = 0; ms < 1000; ++ms) {
      backup = BackupName(options_.filename, Time(now.point() + std::chrono::milliseconds(ms)));
      // lstat also sees a dangling link, so such a name counts as taken. The search matters
      // because rename replaces an existing file without an error.
      if (::lstat(backup.c_str(), &taken) != 0) break;
    }
    if (::rename(options_.filename.c_str(), backup.c_str()) != 0) {
      return Fail(SysError("rename", options_.filename, errno));
    }
  }
  const int fd =
      ::open(options_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("open", options_.filename, errno));
  fd_ = fd;
  size_ = 0;
  return {};
}

void RotatingFile::removeOldBackups() {
  const NameParts parts = SplitName(options_.filename);
  const std::string prefix = parts.stem + "-";
  struct Backup {
    Time time;
    fs::path path;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  const fs::path dir = parts.dir.empty() ? fs::path(".") : fs::path(parts.dir);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length check keeps prefix and extension from overlapping, which would make the length
    // passed to substr wrap round. For "varnel.log" the 23 characters between "varnel-" and ".log"
    // must be the time.
    if (name.size() < prefix.size() + parts.ext.size() || !name.starts_with(prefix) ||
        !name.ends_with(parts.ext)) {
      continue;
    }
    const std::optional<Time> t = ParseBackupTime(std::string_view(name).substr(
        prefix.size(), name.size() - prefix.size() - parts.ext.size()));
    std::error_code type_ec;
    if (t && it->is_regular_file(type_ec)) backups.push_back({*t, it->path()});
  }
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time.point() > b.time.point(); });
  const Time::Point cutoff = clock_.Now().point() - options_.max_age;
  for (size_t i = 0; i < backups.size(); ++i) {
    // The list is sorted newest first, so i is the number of backups ahead of this one: with
    // max_backups = 3, indices 3 and up go. A limit of 0 switches the check off, here and for
    // max_age.
    const bool surplus = options_.max_backups > 0 && i >= static_cast<size_t>(options_.max_backups);
    const bool expired = options_.max_age.count() > 0 && backups[i].time.point() < cutoff;
    if (surplus || expired) {
      std::error_code remove_ec;
      fs::remove(backups[i].path, remove_ec);
    }
  }
}

void RotatingFile::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

}  // namespace varnel::logging
