#include "varnel/chainmonitoring/spooler.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <expected>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "varnel/log/log.h"

namespace varnel::chainmonitoring {
namespace {

constexpr size_t kWriteBufferSize = 4096;
constexpr int kCreateAttempts = 10000;

std::string ToLower(std::string_view in) {
  std::string out(in);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

// The system's directory for temporary files: TMPDIR, else /tmp.
std::string TempDirectory() {
  const char* dir = ::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

bool NotExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Error ErrnoError(std::string_view what, const std::string& path, int err) {
  return Errorf("{} {}: {}", what, path, std::error_code(err, std::generic_category()).message());
}

// An open file that is closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; false when the close reported an error.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// A file path that is removed when it goes out of scope (a failure to remove is ignored: the
// file may have been renamed away).
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { ::unlink(path_.c_str()); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

struct CreatedFile {
  int fd;
  std::string path;
};
struct CreateFailure {
  int err;  // errno of the last attempt
  Error error;
};

// Creates a new file `dir`/`prefix`<random decimal> exclusively with `mode` (less the umask).
std::expected<CreatedFile, CreateFailure> CreateTemp(FileOps& files, std::mt19937_64& random,
                                                     const std::string& dir,
                                                     std::string_view prefix, mode_t mode) {
  int err = 0;
  for (int i = 0; i < kCreateAttempts; ++i) {
    std::string path = JoinPath(dir, fmt::format("{}{}", prefix, random() % 10'000'000'000ULL));
    const int fd = files.Open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return CreatedFile{fd, std::move(path)};
    err = errno;
    if (err != EEXIST) return std::unexpected(CreateFailure{err, ErrnoError("create", path, err)});
  }
  return std::unexpected(CreateFailure{err, ErrnoError("create temporary file in", dir, err)});
}

// Whether a failure to create a file says the directory takes no new file from this process
// (as opposed to a full disk or a missing directory).
bool RefusesNewFiles(int err) { return err == EACCES || err == EPERM; }

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Buffered writes to a file descriptor; the first failure sticks and fails every later write.
class BufferedWriter {
 public:
  explicit BufferedWriter(int fd) : fd_(fd) { buf_.reserve(kWriteBufferSize); }

  bool Write(std::string_view s) {
    if (failed_) return false;
    if (buf_.size() + s.size() > kWriteBufferSize) {
      if (!Flush()) return false;
      if (s.size() >= kWriteBufferSize) {
        failed_ = !WriteAll(fd_, s.data(), s.size());
        return !failed_;
      }
    }
    buf_.append(s);
    return true;
  }
  bool Flush() {
    if (failed_) return false;
    failed_ = !WriteAll(fd_, buf_.data(), buf_.size());
    buf_.clear();
    return !failed_;
  }

 private:
  int fd_;
  std::string buf_;
  bool failed_ = false;
};

// Copies what remains of `in` (read from `source`) to `out` (written to `target`).
Result<> CopyAll(int in, const std::string& source, int out, const std::string& target) {
  char buf[kWriteBufferSize * 4];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", source, errno));
    }
    if (n == 0) return {};
    if (!WriteAll(out, buf, static_cast<size_t>(n))) {
      return Fail(ErrnoError("write", target, errno));
    }
  }
}

// Moves `source` to `destination`: a rename, or, when that fails (another file system, or a
// directory that takes no new entry), a copy into a hidden temporary file beside the
// destination that is renamed over it. The spool file is therefore replaced whole or not at
// all; the temporary copy is removed in every case. Only when the destination's directory
// refuses the temporary file is the destination itself truncated and rewritten: its own
// permissions may still allow that, and it is the one way left to deliver the content.
Result<> MoveOrCopyFile(FileOps& files, std::mt19937_64& random, const std::string& source,
                        const std::string& destination) {
  if (files.Rename(source, destination) == 0) return {};

  Fd in(files.Open(source, O_RDONLY | O_CLOEXEC, 0));
  if (in.get() < 0) return Fail(ErrnoError("open", source, errno));

  const std::filesystem::path dst(destination);
  auto created = CreateTemp(files, random, dst.parent_path().string(),
                            "." + dst.filename().string() + ".", 0666);
  if (!created) {
    if (!RefusesNewFiles(created.error().err)) return Fail(created.error().error);
    Fd out(files.Open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() < 0) return Fail(ErrnoError("open", destination, errno));
    if (auto r = CopyAll(in.get(), source, out.get(), destination); !r) return r;
    if (!out.Close()) return Fail(ErrnoError("close", destination, errno));
    return {};
  }
  Fd out(created->fd);
  const RemoveOnExit remove_copy(created->path);
  if (auto r = CopyAll(in.get(), source, out.get(), created->path); !r) return r;
  if (!out.Close()) return Fail(ErrnoError("close", created->path, errno));
  if (files.Rename(created->path, destination) != 0) {
    return Fail(ErrnoError("rename", created->path, errno));
  }
  return {};
}

// The texts of one spool file kind.
struct SpoolKind {
  std::string_view suffix;
  std::string_view headers;
  std::string_view create_error;
  std::string_view flushed_message;
  std::string_view moving_message;
  std::string_view move_error;
};

constexpr SpoolKind kMetricsKind{
    ".txt",
    "<<<vq_generic_metrics>>>\n",
    "failed to create temporary generic metrics spool file",
    "Flushed {} Chain Monitoring generic metrics to {}",
    "Moving temporary generic metrics spool file from {} to {}",
    "failed to move or copy temporary generic metrics spool file to spool directory"};

constexpr SpoolKind kStatsKind{
    "_stats.txt",
    "<<<stats>>>\nFORMAT=MLF1\n",
    "failed to create temporary stats spool file",
    "Flushed {} Chain Monitoring stats to {}",
    "Moving temporary stats spool file from {} to {}",
    "failed to move or copy temporary stats spool file to spool directory"};

// Writes one spool file: headers, then every line of every entry of `walk` after its prefix,
// into a temporary file that is then moved to `target`.
Result<> WriteSpoolFile(FileOps& files, std::mt19937_64& random, const SpoolKind& kind,
                        const std::string& name, const std::string& target,
                        const std::string& service, const std::string& line_prefix,
                        const std::function<Result<>(const Store::Callback&)>& walk) {
  auto created = CreateTemp(files, random, TempDirectory(), name, 0600);
  if (!created) return Fail(Error(std::string(kind.create_error)));
  Fd file(created->fd);
  const std::string& temp_path = created->path;
  const RemoveOnExit remove_temp(temp_path);

  BufferedWriter writer(file.get());
  writer.Write(kind.headers);
  int count = 0;
  // Line failures are counted, not returned: the remaining metrics are still written.
  (void)walk([&](const std::string& check, Identifiable& entry) -> Result<> {
    auto* marshaler = dynamic_cast<Marshaler*>(&entry);
    if (marshaler == nullptr) return {};
    const std::string& check_name = check == kServicePlaceholder ? service : check;
    const std::string prefix =
        line_prefix.empty() ? check_name : fmt::format("{} {}", line_prefix, check_name);
    for (const std::string& line : marshaler->MarshalLines()) {
      if (!writer.Write(fmt::format("{} {}\n", prefix, line))) {
        return Fail(Error("failed to write spool line"));
      }
    }
    ++count;
    return {};
  });
  // A file that could not be written completely never replaces the agent's spool file: the
  // last complete one stays until the next flush.
  const bool flushed = writer.Flush();
  const bool closed = file.Close();
  if (!flushed || !closed) return Fail(Error("failed to write spool file"));

  log::Tracef(fmt::runtime(kind.flushed_message), count, temp_path);
  log::Tracef(fmt::runtime(kind.moving_message), temp_path, target);
  if (!MoveOrCopyFile(files, random, temp_path, target)) {
    return Fail(Error(std::string(kind.move_error)));
  }
  return {};
}

}  // namespace

int FileOps::Open(const std::string& path, int flags, mode_t mode) {
  return ::open(path.c_str(), flags, mode);
}

int FileOps::Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str());
}

FileOps& SystemFileOps() {
  static FileOps files;
  return files;
}

Result<> Validate(const Config* config) {
  if (config == nullptr) return Fail(kErrConfigNil);
  if (config->service.empty() || !IsValidName(config->service)) {
    return Fail(Errorf("empty or invalid service name '{}'", config->service));
  }
  return {};
}

Spooler::Spooler(Store& store, Clock& clock, std::string default_spool_directory, FileOps& files)
    : store_(store),
      clock_(clock),
      default_spool_directory_(std::move(default_spool_directory)),
      files_(files),
      random_(std::random_device{}()) {}

Spooler::~Spooler() {
  Stop();
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    task = std::move(task_);
  }
  // `task` joins here, outside the lock its last flush may need.
}

Result<> Spooler::Configure(const Config* config) {
  std::lock_guard lock(mu_);
  if (auto r = Validate(config); !r) return r;
  config_ = *config;
  return {};
}

bool Spooler::IsConfiguredLocked() const {
  return config_.has_value() && Validate(&*config_).has_value();
}

Duration Spooler::FlushIntervalLocked() const {
  // A negative interval cannot pace a loop; it counts as unset.
  if (IsConfiguredLocked() && config_->flush_interval > Duration::zero()) {
    return config_->flush_interval;
  }
  return kDefaultFlushInterval;
}

std::string Spooler::SpoolDirectoryLocked() const {
  if (IsConfiguredLocked() && !NotExists(config_->spool_directory)) {
    return config_->spool_directory;
  }
  return default_spool_directory_;
}

std::string Spooler::SpoolFileNameLocked() const {
  if (!config_->spool_file_name.empty() && IsValidName(config_->spool_file_name)) {
    return config_->spool_file_name;
  }
  return ToLower(config_->service);
}

void Spooler::LogConfigLocked() const {
  if (!config_->spool_file_name.empty() && !IsValidName(config_->spool_file_name)) {
    log::Debugf("Using service name {} as spool file name", ToLower(config_->service));
  }
  if (config_->flush_interval <= Duration::zero()) {
    log::Debugf("Using default value {} as flush interval", FormatDuration(kDefaultFlushInterval));
  }
  if (config_->aggregation_interval == Duration::zero()) {
    log::Debugf("Using default value {} as aggregation interval",
                FormatDuration(kDefaultAggregationInterval));
  }
  if (NotExists(config_->spool_directory)) {
    log::Debugf("Using default spool directory {}", default_spool_directory_);
  }
}

Result<> Spooler::Start(std::stop_token stop, WaitGroup& wg) {
  std::jthread previous;
  {
    std::lock_guard lock(mu_);
    if (!config_) return Fail(kErrConfigurationNotSet);
    if (config_->is_disabled) return {};
    if (auto r = Validate(&*config_); !r) return r;

    log::Debug("Starting Chain Monitoring spooler");
    LogConfigLocked();

    if (cancel_) cancel_->request_stop();
    std::stop_source cancel;
    cancel_ = cancel;
    const Duration period = FlushIntervalLocked();
    wg.Add(1);
    previous = std::move(task_);
    task_ = std::jthread([this, stop = std::move(stop), cancel, period, &wg]() mutable {
      Run(std::move(stop), std::move(cancel), period, wg);
    });
  }
  // A task started before stops and is joined here, outside the lock its flush may need.
  return {};
}

void Spooler::Run(std::stop_token parent, std::stop_source cancel, Duration period, WaitGroup& wg) {
  // The task stops on the caller's token as well as on Stop.
  std::stop_callback link(parent, [cancel]() mutable { cancel.request_stop(); });
  const std::stop_token stop = cancel.get_token();
  Clock::SteadyPoint next = SaturatingAdd(clock_.Steady(), period);
  while (clock_.SleepUntil(stop, next)) {
    // Ticks that fell due while the task waited to wake coalesce with this one.
    next = NextTickAfter(next, period, clock_.Steady());
    LogErrorIfNeeded(Flush());
    // Ticks that fell due during the flush give one flush at once, then the period resumes
    // on its phase. Here next <= now, so the difference cannot overflow.
    if (const Clock::SteadyPoint now = clock_.Steady(); next <= now) {
      next = SaturatingAdd(next, Ticks(period, (now - next) / period));
    }
  }
  log::Debug("Stopping Chain Monitoring spooler");
  wg.Done();
}

void Spooler::Stop() {
  std::lock_guard lock(mu_);
  if (cancel_) cancel_->request_stop();
}

std::string Spooler::GetService() {
  std::lock_guard lock(mu_);
  if (IsConfiguredLocked()) return config_->service;
  return std::string(kServicePlaceholder);
}

Duration Spooler::GetAggregationInterval() {
  std::lock_guard lock(mu_);
  if (IsConfiguredLocked() && config_->aggregation_interval != Duration::zero()) {
    return config_->aggregation_interval;
  }
  return kDefaultAggregationInterval;
}

RateMetric* Spooler::Rate(std::string_view title, std::string_view subtitle) {
  return RateWithCheck(GetService(), title, subtitle);
}

RateMetric* Spooler::RateWithCheck(std::string_view check, std::string_view title,
                                   std::string_view subtitle) {
  return store_.Rate(check, title, subtitle);
}

HistogramMetric* Spooler::Histogram(std::string_view title) {
  return HistogramWithCheck(GetService(), title);
}

HistogramMetric* Spooler::HistogramWithCheck(std::string_view check, std::string_view title) {
  return store_.Histogram(check, title, GetAggregationInterval());
}

Result<> Spooler::Flush() {
  std::lock_guard lock(mu_);
  if (!IsConfiguredLocked()) return Fail(kErrConfigurationNotSet);
  if (auto r = FlushMetricsLocked(); !r) return r;
  return FlushStatsLocked();
}

Result<> Spooler::FlushMetricsLocked() {
  const std::string name = SpoolFileNameLocked();
  const std::string& service = config_->service;
  return WriteSpoolFile(files_, random_, kMetricsKind, name + std::string(kMetricsKind.suffix),
                        JoinPath(SpoolDirectoryLocked(), name + std::string(kMetricsKind.suffix)),
                        service, "",
                        [this](const Store::Callback& fn) { return store_.ForEachMetric(fn); });
}

Result<> Spooler::FlushStatsLocked() {
  const std::string name = SpoolFileNameLocked();
  const std::string& service = config_->service;
  const std::string stamp = GetChainMonitoringTimestamp(clock_.Now());
  return WriteSpoolFile(files_, random_, kStatsKind, name + std::string(kStatsKind.suffix),
                        JoinPath(SpoolDirectoryLocked(), name + std::string(kStatsKind.suffix)),
                        service, stamp,
                        [this](const Store::Callback& fn) { return store_.ForEachStat(fn); });
}

void Spooler::LogErrorIfNeeded(const Result<>& result) {
  if (result) {
    previous_error_.clear();
    return;
  }
  if (result.error().Text() == previous_error_) {
    log::Debug(result.error().Text());
    return;
  }
  previous_error_ = result.error().Text();
  log::WithError(result.error()).Error("Failed to flush Chain Monitoring data");
}

Store& StoreInstance() {
  static Store store;
  return store;
}

Spooler& SpoolerInstance() {
  static Spooler spooler(StoreInstance());
  return spooler;
}

Result<> Configure(const Config* config) { return SpoolerInstance().Configure(config); }
Result<> Start(std::stop_token stop, WaitGroup& wg) {
  return SpoolerInstance().Start(std::move(stop), wg);
}
void Stop() { SpoolerInstance().Stop(); }
RateMetric* Rate(std::string_view title, std::string_view subtitle) {
  return SpoolerInstance().Rate(title, subtitle);
}
RateMetric* RateWithCheck(std::string_view check, std::string_view title,
                          std::string_view subtitle) {
  return SpoolerInstance().RateWithCheck(check, title, subtitle);
}
HistogramMetric* Histogram(std::string_view title) { return SpoolerInstance().Histogram(title); }
HistogramMetric* HistogramWithCheck(std::string_view check, std::string_view title) {
  return SpoolerInstance().HistogramWithCheck(check, title);
}

}  // namespace varnel::chainmonitoring
