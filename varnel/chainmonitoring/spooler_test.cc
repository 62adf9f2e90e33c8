#include "varnel/chainmonitoring/spooler.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnel/log/log.h"
#include "varnel/testing/fake_clock.h"
#include "varnel/testing/log_capture.h"

namespace varnel::chainmonitoring {
namespace {

using varnel::testing::FakeClock;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ListDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A private directory tree per test: spool/ (the configured spool directory), default/ (the
// agent's default directory) and tmp/ (TMPDIR).
class SpoolerTest : public ::testing::Test {
 protected:
  static fs::path MakeRoot() {
    char tmpl[] = "/tmp/spooler_test.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return fs::path("/nonexistent");
    return tmpl;
  }

  void SetUp() override {
    ASSERT_TRUE(fs::is_directory(root_));
    fs::create_directories(spool_dir());
    fs::create_directories(default_dir());
    fs::create_directories(tmp_dir());
    const char* old = ::getenv("TMPDIR");
    old_tmpdir_ = old == nullptr ? std::optional<std::string>() : std::string(old);
    ::setenv("TMPDIR", tmp_dir().c_str(), 1);
    capture_.emplace(log::Level::kDebug);
  }
  void TearDown() override {
    log::ResetForTest();
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path spool_dir() const { return root_ / "spool"; }
  fs::path default_dir() const { return root_ / "default"; }
  fs::path tmp_dir() const { return root_ / "tmp"; }

  Config MakeConfig(std::string service = "my-service") {
    Config c;
    c.service = std::move(service);
    c.spool_directory = spool_dir().string();
    return c;
  }

  fs::path root_ = MakeRoot();
  std::optional<std::string> old_tmpdir_;
  // "<level> <message>[ error=<error>]" of every entry at debug level or above.
  std::vector<std::string> Lines() const { return capture_->Summaries(log::Level::kDebug); }

  std::optional<varnel::testing::LogCapture> capture_;
  FakeClock clock_;
  Store store_{clock_};
  Spooler spooler_{store_, clock_, default_dir().string()};
};

TEST_F(SpoolerTest, ValidateAndConfigure) {
  EXPECT_TRUE(Validate(nullptr).error().Is(kErrConfigNil));
  EXPECT_EQ(Validate(nullptr).error().Text(), "config cannot be nil");
  struct Case {
    std::string service;
    std::string error;
  };
  const Case cases[] = {{"", "empty or invalid service name ''"},
                        {"my service", "empty or invalid service name 'my service'"},
                        {"a/b", "empty or invalid service name 'a/b'"},
                        {"Dev-A.1_x", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    Config config = MakeConfig(c.service);
    auto r = Validate(&config);
    EXPECT_EQ(r.has_value() ? "" : r.error().Text(), c.error);
  }

  EXPECT_EQ(spooler_.GetService(), "{{.Service}}");
  EXPECT_EQ(spooler_.GetAggregationInterval(), std::chrono::seconds(60));
  Config good = MakeConfig("svc");
  good.aggregation_interval = std::chrono::seconds(10);
  ASSERT_TRUE(spooler_.Configure(&good));
  Config bad = MakeConfig("bad name");
  EXPECT_FALSE(spooler_.Configure(&bad));
  EXPECT_FALSE(spooler_.Configure(nullptr));
  // A failed Configure keeps the previous configuration.
  EXPECT_EQ(spooler_.GetService(), "svc");
  EXPECT_EQ(spooler_.GetAggregationInterval(), std::chrono::seconds(10));
  EXPECT_EQ(spooler_.Histogram("H")->interval(), std::chrono::seconds(10));
}

TEST_F(SpoolerTest, ExampleSpoolFile) {
  // Obtained before Configure: filed under the placeholder, written as the service name.
  RateMetric* fetched = spooler_.Rate("FromRS_SNMP_router1", "device_snmp_properties_fetched_ok");
  RateMetric* put = spooler_.Rate("ToQUMA_HTTP", "devicestatus_PUT_200");
  HistogramMetric* durations = spooler_.Histogram("ToQUMA_DeviceStatus_2xx");
  ASSERT_NE(fetched, nullptr);
  ASSERT_NE(put, nullptr);
  ASSERT_NE(durations, nullptr);
  EXPECT_EQ(spooler_.Rate("FromRS_SNMP_router1", "device_snmp_properties_fetched_ok"), fetched);
  EXPECT_NE(spooler_.Rate("FromRS_SNMP_router1", "other"), fetched);
  EXPECT_EQ(spooler_.Histogram("ToQUMA_DeviceStatus_2xx"), durations);
  store_.Reset();  // drop "other" again

  fetched = spooler_.Rate("FromRS_SNMP_router1", "device_snmp_properties_fetched_ok");
  put = spooler_.Rate("ToQUMA_HTTP", "devicestatus_PUT_200");
  durations = spooler_.Histogram("ToQUMA_DeviceStatus_2xx");
  for (int i = 0; i < 42; ++i) fetched->Increment();
  put->IncrementBy(7);
  durations->WithUnit(Unit::kMillisecond);
  for (double v : {1.0, 2.0, 3.0}) durations->Append(v);
  clock_.Advance(std::chrono::seconds(60));
  for (double v : {10.0, 20.0, 30.0, 40.0}) durations->Append(v);

  const Config config = MakeConfig();
  ASSERT_TRUE(spooler_.Configure(&config));
  ASSERT_TRUE(spooler_.Flush());

  EXPECT_EQ(ReadFile(spool_dir() / "my-service.txt"),
            "<<<vq_generic_metrics>>>\n"
            "my-service multi,rate FromRS_SNMP_router1,device_snmp_properties_fetched_ok 42\n"
            "my-service multi,gauge:ms ToQUMA_DeviceStatus_2xx,Avg 25.0\n"
            "my-service multi,gauge:ms ToQUMA_DeviceStatus_2xx,Median 25.0\n"
            "my-service multi,gauge:ms ToQUMA_DeviceStatus_2xx,P95 35.0\n"
            "my-service multi,gauge:ms ToQUMA_DeviceStatus_2xx,Max 40.0\n"
            "my-service multi,rate:/m ToQUMA_DeviceStatus_2xx,Count 7\n"
            "my-service multi,rate ToQUMA_HTTP,devicestatus_PUT_200 7\n");
  EXPECT_EQ(ReadFile(spool_dir() / "my-service_stats.txt"), "<<<stats>>>\nFORMAT=MLF1\n");
  EXPECT_THAT(ListDir(spool_dir()), ElementsAre("my-service.txt", "my-service_stats.txt"));
  EXPECT_THAT(ListDir(tmp_dir()), IsEmpty());
  // Moved by rename: the spool file keeps the temporary file's permissions.
  EXPECT_EQ(fs::status(spool_dir() / "my-service.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SpoolerTest, FileNamesOrderAndEmptyStore) {
  struct Case {
    std::string service, spool_file_name, file;
  };
  const Case cases[] = {{"Dev-A", "", "dev-a.txt"},
                        {"Dev-A", "has blank", "dev-a.txt"},
                        {"Dev-A", "custom.name", "custom.name.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spool_file_name);
    fs::remove_all(spool_dir());
    fs::create_directories(spool_dir());
    Config config = MakeConfig(c.service);
    config.spool_file_name = c.spool_file_name;
    ASSERT_TRUE(spooler_.Configure(&config));
    ASSERT_TRUE(spooler_.Flush());
    const std::string stats = c.file.substr(0, c.file.size() - 4) + "_stats.txt";
    EXPECT_THAT(ListDir(spool_dir()), ElementsAre(c.file, stats));
    EXPECT_EQ(ReadFile(spool_dir() / c.file), "<<<vq_generic_metrics>>>\n");
  }
  // Titles in byte order within a check: "B" before "a".
  spooler_.Rate("a", "")->Increment();
  spooler_.Rate("B", "")->Increment();
  spooler_.RateWithCheck("other", "c", "")->Increment();
  ASSERT_TRUE(spooler_.Flush());
  EXPECT_EQ(ReadFile(spool_dir() / "custom.name.txt"),
            "<<<vq_generic_metrics>>>\nDev-A rate B 1\nDev-A rate a 1\nother rate c 1\n");
}

TEST_F(SpoolerTest, InvalidNamesAreLoggedAndRefused) {
  EXPECT_EQ(spooler_.Rate("a b", "x"), nullptr);
  EXPECT_EQ(spooler_.Histogram("a/b"), nullptr);
  EXPECT_THAT(
      Lines(),
      ElementsAre("error Cannot add Chain Monitoring rate metric error=invalid title, contains "
                  "spaces or special characters: title 'a b', subtitle 'x'",
                  "error Cannot add Chain Monitoring histogram metric error=invalid title, "
                  "contains spaces or special characters: 'a/b'"));
  capture_->Clear();
  spooler_.Rate("t", "s");
  spooler_.Histogram("h");
  EXPECT_THAT(Lines(), ElementsAre("debug Added Chain Monitoring rate metric t,s",
                                   "debug Added Chain Monitoring histogram metric h"));
}

TEST_F(SpoolerTest, DefaultDirectoryIsChosenAtEachFlush) {
  Config config = MakeConfig();
  config.spool_directory = (root_ / "later").string();
  ASSERT_TRUE(spooler_.Configure(&config));
  ASSERT_TRUE(spooler_.Flush());
  EXPECT_THAT(ListDir(default_dir()), ElementsAre("my-service.txt", "my-service_stats.txt"));
  fs::create_directories(root_ / "later");
  ASSERT_TRUE(spooler_.Flush());
  EXPECT_THAT(ListDir(root_ / "later"), ElementsAre("my-service.txt", "my-service_stats.txt"));
}

TEST_F(SpoolerTest, FlushErrors) {
  Config config = MakeConfig();
  EXPECT_TRUE(spooler_.Flush().error().Is(kErrConfigurationNotSet));
  ASSERT_TRUE(spooler_.Configure(&config));

  ::setenv("TMPDIR", (root_ / "missing").c_str(), 1);
  EXPECT_EQ(spooler_.Flush().error().Text(),
            "failed to create temporary generic metrics spool file");
  EXPECT_THAT(ListDir(spool_dir()), IsEmpty());  // the stats file is not written either
  ::setenv("TMPDIR", tmp_dir().c_str(), 1);

  // A spool directory below a regular file exists in no form that can be written.
  std::ofstream(root_ / "file") << "x";
  config.spool_directory = (root_ / "file" / "spool").string();
  ASSERT_TRUE(spooler_.Configure(&config));
  EXPECT_EQ(spooler_.Flush().error().Text(),
            "failed to move or copy temporary generic metrics spool file to spool directory");
  EXPECT_THAT(ListDir(tmp_dir()), IsEmpty());
  EXPECT_THAT(ListDir(default_dir()), IsEmpty());
}

TEST_F(SpoolerTest, StartRefusesAndDisabledStartsNothing) {
  WaitGroup wg;
  std::stop_source stop;
  EXPECT_TRUE(spooler_.Start(stop.get_token(), wg).error().Is(kErrConfigurationNotSet));
  Config config = MakeConfig();
  config.is_disabled = true;
  ASSERT_TRUE(spooler_.Configure(&config));
  ASSERT_TRUE(spooler_.Start(stop.get_token(), wg));
  EXPECT_EQ(wg.count(), 0);
  EXPECT_THAT(Lines(), IsEmpty());
  // Metrics still work.
  RateMetric* rate = spooler_.Rate("t", "");
  ASSERT_NE(rate, nullptr);
  rate->Increment();
  EXPECT_EQ(rate->GetValue(), 1u);
  spooler_.Stop();  // nothing to stop
}

TEST_F(SpoolerTest, StartLogsDefaultsAndTicks) {
  Config config = MakeConfig("Dev-A");
  config.spool_file_name = "has blank";
  config.spool_directory = (root_ / "missing").string();
  ASSERT_TRUE(spooler_.Configure(&config));
  WaitGroup wg;
  std::stop_source stop;
  ASSERT_TRUE(spooler_.Start(stop.get_token(), wg));
  EXPECT_EQ(wg.count(), 1);
  EXPECT_THAT(Lines(),
              ElementsAre("debug Starting Chain Monitoring spooler",
                          "debug Using service name dev-a as spool file name",
                          "debug Using default value 5s as flush interval",
                          "debug Using default value 1m0s as aggregation interval",
                          "debug Using default spool directory " + default_dir().string()));
  clock_.AwaitSleepCalls(1);
  clock_.Advance(std::chrono::seconds(4));
  EXPECT_FALSE(fs::exists(default_dir() / "dev-a.txt"));
  clock_.Advance(std::chrono::seconds(1));
  clock_.AwaitSleepCalls(2);  // the loop sleeps again once the flush is done
  EXPECT_EQ(ReadFile(default_dir() / "dev-a.txt"), "<<<vq_generic_metrics>>>\n");

  // Cancelling the caller's token ends the task; the files stay.
  stop.request_stop();
  ASSERT_TRUE(wg.WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(fs::exists(default_dir() / "dev-a_stats.txt"));
  EXPECT_EQ(Lines().back(), "debug Stopping Chain Monitoring spooler");
}

TEST_F(SpoolerTest, StopEndsTheTask) {
  Config config = MakeConfig();
  config.flush_interval = std::chrono::seconds(1);
  ASSERT_TRUE(spooler_.Configure(&config));
  WaitGroup wg;
  ASSERT_TRUE(spooler_.Start(std::stop_token(), wg));
  clock_.AwaitSleepCalls(1);
  spooler_.Stop();
  ASSERT_TRUE(wg.WaitFor(std::chrono::seconds(10)));
  spooler_.Stop();                               // a second Stop does nothing
  EXPECT_THAT(ListDir(spool_dir()), IsEmpty());  // no final flush
}

TEST_F(SpoolerTest, RepeatedFlushErrorIsLoggedOnceAtErrorLevel) {
  std::ofstream(root_ / "file") << "x";
  Config bad = MakeConfig();
  bad.spool_directory = (root_ / "file" / "spool").string();
  bad.flush_interval = std::chrono::seconds(1);
  Config good = bad;
  good.spool_directory = spool_dir().string();
  ASSERT_TRUE(spooler_.Configure(&bad));
  WaitGroup wg;
  std::stop_source stop;
  ASSERT_TRUE(spooler_.Start(stop.get_token(), wg));
  long sleeps = 1;
  auto tick = [&] {
    clock_.AwaitSleepCalls(sleeps);
    clock_.Advance(std::chrono::seconds(1));
    clock_.AwaitSleepCalls(++sleeps);
  };
  capture_->Clear();
  const std::string error =
      "failed to move or copy temporary generic metrics spool file to spool directory";
  for (int i = 0; i < 3; ++i) tick();
  ASSERT_TRUE(spooler_.Configure(&good));
  tick();
  ASSERT_TRUE(spooler_.Configure(&bad));
  tick();
  stop.request_stop();
  ASSERT_TRUE(wg.WaitFor(std::chrono::seconds(10)));
  EXPECT_THAT(Lines(), ElementsAre("error Failed to flush Chain Monitoring data error=" + error,
                                   "debug " + error, "debug " + error,
                                   "error Failed to flush Chain Monitoring data error=" + error,
                                   "debug Stopping Chain Monitoring spooler"));
  EXPECT_THAT(ListDir(tmp_dir()), IsEmpty());
}

// A FakeClock whose wall-clock reading (taken once per flush for the stats time stamp) can
// make the next flush last a given time.
class SlowFlushClock final : public Clock {
 public:
  Time Now() override {
    Duration delay;
    {
      std::lock_guard lock(mu_);
      delay = std::exchange(delay_, Duration::zero());
    }
    if (delay > Duration::zero()) fake_.Advance(delay);
    return fake_.Now();
  }
  SteadyPoint Steady() override { return fake_.Steady(); }
  bool SleepUntil(std::stop_token stop, SteadyPoint deadline) override {
    return fake_.SleepUntil(std::move(stop), deadline);
  }
  void DelayNextFlush(Duration d) {
    std::lock_guard lock(mu_);
    delay_ = d;
  }
  FakeClock& fake() { return fake_; }

 private:
  FakeClock fake_;
  std::mutex mu_;
  Duration delay_{0};
};

// Ticks missed while the task waited coalesce into one flush; ticks that fell due during a
// flush give exactly one more flush at once.
TEST_F(SpoolerTest, MissedTicksDoNotAccumulate) {
  log::SetThreshold(log::Level::kTrace);
  SlowFlushClock clock;
  Store store(clock);
  Spooler spooler(store, clock, default_dir().string());
  Config config = MakeConfig();
  config.flush_interval = std::chrono::seconds(1);
  ASSERT_TRUE(spooler.Configure(&config));
  WaitGroup wg;
  std::stop_source stop;
  ASSERT_TRUE(spooler.Start(stop.get_token(), wg));
  auto flushes = [&] {
    return capture_->CountPrefix("Flushed 0 Chain Monitoring generic metrics");
  };
  long sleeps = 1;
  clock.fake().AwaitSleepCalls(sleeps);

  clock.fake().Advance(std::chrono::seconds(3));  // ticks at 1 s, 2 s and 3 s
  clock.fake().AwaitSleepCalls(++sleeps);
  clock.fake().AwaitSleepers(1);
  EXPECT_EQ(flushes(), 1);

  clock.DelayNextFlush(std::chrono::milliseconds(2500));  // ticks at 4 s ... 6.5 s
  clock.fake().Advance(std::chrono::seconds(1));
  sleeps += 2;
  clock.fake().AwaitSleepCalls(sleeps);
  clock.fake().AwaitSleepers(1);
  EXPECT_EQ(flushes(), 3);

  clock.fake().Advance(std::chrono::milliseconds(400));  // 6.9 s: no tick due
  clock.fake().Advance(std::chrono::milliseconds(100));  // 7 s: back on the phase
  clock.fake().AwaitSleepCalls(++sleeps);
  clock.fake().AwaitSleepers(1);
  EXPECT_EQ(flushes(), 4);

  stop.request_stop();
  ASSERT_TRUE(wg.WaitFor(std::chrono::seconds(10)));
}

// A directory on tmpfs (another file system than /tmp here), removed at the end of the test.
class ShmDir {
 public:
  ShmDir() {
    char tmpl[] = "/dev/shm/spooler_test.XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~ShmDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // True when the directory exists and lies on another file system than `other`.
  bool OtherFileSystemThan(const fs::path& other) const {
    struct stat a {
    }, b{};
    return !path_.empty() && ::stat(path_.c_str(), &a) == 0 && ::stat(other.c_str(), &b) == 0 &&
           a.st_dev != b.st_dev;
  }

 private:
  fs::path path_;
};

// With TMPDIR on another file system the spool file is copied into place: complete, with the
// permissions of a newly created file, and no temporary file is left on either side.
TEST_F(SpoolerTest, CopyFromAnotherFileSystem) {
  ShmDir shm;
  ASSERT_TRUE(shm.OtherFileSystemThan(spool_dir())) << "no second file system for the copy";
  ::setenv("TMPDIR", shm.path().c_str(), 1);
  const mode_t old_mask = ::umask(022);
  Config config = MakeConfig();
  ASSERT_TRUE(spooler_.Configure(&config));
  RateMetric* rate = spooler_.Rate("R", "");
  for (int i = 1; i <= 3; ++i) {
    rate->Increment();
    ASSERT_TRUE(spooler_.Flush());
    EXPECT_EQ(ReadFile(spool_dir() / "my-service.txt"),
              "<<<vq_generic_metrics>>>\nmy-service rate R " + std::to_string(i) + "\n");
  }
  ::umask(old_mask);
  EXPECT_EQ(fs::status(spool_dir() / "my-service.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_THAT(ListDir(spool_dir()), ElementsAre("my-service.txt", "my-service_stats.txt"));
  EXPECT_THAT(ListDir(shm.path()), IsEmpty());
}

// A directory that takes no new entry from this process (no write permission on it), whose
// existing files keep their own permissions. Root is not subject to directory permissions,
// so the refusal is acted out here, with `err` as the errno of every refused call.
class RefusingDirectory final : public FileOps {
 public:
  RefusingDirectory(fs::path dir, int err) : dir_(std::move(dir)), err_(err) {}

  int Open(const std::string& path, int flags, mode_t mode) override {
    if ((flags & O_CREAT) != 0 && Inside(path) && !fs::exists(path)) return Refuse();
    return FileOps::Open(path, flags, mode);
  }
  int Rename(const std::string& from, const std::string& to) override {
    if (Inside(from) || Inside(to)) return Refuse();
    return FileOps::Rename(from, to);
  }
  int refused() const { return refused_; }

 private:
  bool Inside(const std::string& path) const { return fs::path(path).parent_path() == dir_; }
  int Refuse() {
    ++refused_;
    errno = err_;
    return -1;
  }

  fs::path dir_;
  int err_;
  int refused_ = 0;
};

// A spool directory that refuses new files but holds writable spool files: without a
// temporary file beside them, the spool files are rewritten in place, whether TMPDIR lies
// beside the spool directory or on another file system. A spool file that does not exist yet
// cannot be made there; any other failure to create the temporary file (a full disk) leaves
// the spool files alone.
TEST_F(SpoolerTest, DirectoryRefusingNewFilesRewritesSpoolFilesInPlace) {
  ShmDir shm;
  ASSERT_TRUE(shm.OtherFileSystemThan(tmp_dir())) << "no second file system for the copy";
  const struct {
    const char* name;
    int err;
    fs::path tmpdir;
    bool rewrites;
  } cases[] = {
      {"no permission, rename refused", EACCES, tmp_dir(), true},
      {"no permission, copy from another file system", EACCES, shm.path(), true},
      {"not permitted", EPERM, tmp_dir(), true},
      {"full disk", ENOSPC, tmp_dir(), false},
  };
  Config config = MakeConfig();
  const fs::path metrics_file = spool_dir() / "my-service.txt";
  const fs::path stats_file = spool_dir() / "my-service_stats.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    RefusingDirectory files(spool_dir(), c.err);
    Store store(clock_);
    Spooler spooler(store, clock_, default_dir().string(), files);
    ASSERT_TRUE(spooler.Configure(&config));
    spooler.Rate("R", "")->Increment();
    for (const fs::path& f : {metrics_file, stats_file}) std::ofstream(f) << "old content\n";

    auto flushed = spooler.Flush();
    EXPECT_GT(files.refused(), 0);  // the directory's refusal was met
    if (c.rewrites) {
      ASSERT_TRUE(flushed) << flushed.error().Text();
      EXPECT_EQ(ReadFile(metrics_file), "<<<vq_generic_metrics>>>\nmy-service rate R 1\n");
      EXPECT_THAT(ReadFile(stats_file), ::testing::StartsWith("<<<stats>>>\nFORMAT=MLF1\n"));
    } else {
      ASSERT_FALSE(flushed);
      EXPECT_EQ(flushed.error().Text(),
                "failed to move or copy temporary generic metrics spool file to spool directory");
      EXPECT_EQ(ReadFile(metrics_file), "old content\n");
    }
    EXPECT_THAT(ListDir(spool_dir()), ElementsAre("my-service.txt", "my-service_stats.txt"));
    EXPECT_THAT(ListDir(c.tmpdir), IsEmpty());

    if (c.rewrites) {
      fs::remove(metrics_file);
      flushed = spooler.Flush();
      ASSERT_FALSE(flushed);
      EXPECT_EQ(flushed.error().Text(),
                "failed to move or copy temporary generic metrics spool file to spool directory");
      EXPECT_THAT(ListDir(spool_dir()), ElementsAre("my-service_stats.txt"));
      EXPECT_THAT(ListDir(c.tmpdir), IsEmpty());
    }
    fs::remove(metrics_file);
    fs::remove(stats_file);
  }
}

// Reads the spool file in a tight loop while it is replaced 1,000 times; every read must see
// one whole file. Run once with TMPDIR beside the spool directory (rename) and once on
// another file system (copy, then rename). The spool directory lies on tmpfs, where replacing
// a file costs no disk write-back.
TEST_F(SpoolerTest, ReplacementIsAtomic) {
  ShmDir shm;
  ASSERT_TRUE(shm.OtherFileSystemThan(tmp_dir())) << "no second file system for the copy";
  const fs::path spool = shm.path() / "spool";
  fs::create_directories(spool);
  fs::create_directories(shm.path() / "tmp");
  struct Case {
    std::string name;
    fs::path tmpdir;
  };
  const Case cases[] = {{"rename", shm.path() / "tmp"}, {"copy", tmp_dir()}};

  Config config = MakeConfig();
  config.spool_directory = spool.string();
  ASSERT_TRUE(spooler_.Configure(&config));
  for (int i = 0; i < 40; ++i) spooler_.Rate("R" + std::to_string(i), "some_subtitle")->Increment();
  HistogramMetric* h = spooler_.Histogram("H");
  const fs::path target = spool / "my-service.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    ASSERT_TRUE(spooler_.Flush());
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> bad{0};
    std::thread reader([&] {
      std::string content;
      char buf[8192];
      while (!done.load()) {
        const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        content.clear();
        if (fd >= 0) {
          ssize_t n;
          while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
          ::close(fd);
        }
        // The header, 40 rate lines and 5 histogram lines, each with its line end.
        const bool whole = content.starts_with("<<<vq_generic_metrics>>>\n") &&
                           content.ends_with("\n") &&
                           std::count(content.begin(), content.end(), '\n') == 46;
        if (!whole) bad.fetch_add(1);
        reads.fetch_add(1);
      }
    });
    for (int i = 0; i < 1000; ++i) {
      h->Append(i);
      ASSERT_TRUE(spooler_.Flush());
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_GT(reads.load(), 0);
    EXPECT_THAT(ListDir(c.tmpdir), IsEmpty());
    EXPECT_THAT(ListDir(spool), ElementsAre("my-service.txt", "my-service_stats.txt"));
  }
}

// Many threads obtain and count metrics while the spooler flushes every few milliseconds on
// the real clock: no increment is lost.
TEST_F(SpoolerTest, ConcurrentRecordingAndFlushing) {
  Store store;
  Spooler spooler(store, SystemClock(), default_dir().string());
  Config config = MakeConfig();
  config.flush_interval = std::chrono::milliseconds(2);
  ASSERT_TRUE(spooler.Configure(&config));
  WaitGroup wg;
  std::stop_source stop;
  ASSERT_TRUE(spooler.Start(stop.get_token(), wg));

  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        spooler.Rate("Calls", "s" + std::to_string((t + i) % 4))->Increment();
        if (i % 10 == 0) spooler.Histogram("Durations")->Append(i);
      }
    });
  }
  for (auto& th : threads) th.join();
  stop.request_stop();
  ASSERT_TRUE(wg.WaitFor(std::chrono::seconds(10)));
  ASSERT_TRUE(spooler.Flush());

  uint64_t total = 0;
  std::istringstream in(ReadFile(spool_dir() / "my-service.txt"));
  std::string line;
  std::string count_line;
  while (std::getline(in, line)) {
    if (line.starts_with("my-service multi,rate Calls,s")) {
      total += std::stoull(line.substr(line.rfind(' ') + 1));
    }
    if (line.find("Durations,Count") != std::string::npos) count_line = line;
  }
  EXPECT_EQ(total, uint64_t{kThreads} * kPerThread);
  EXPECT_EQ(count_line, "my-service multi,rate:/m Durations,Count " +
                            std::to_string(kThreads * kPerThread / 10));
}

// The process-wide entry points: metrics obtained before Configure are written under the
// configured service name.
TEST_F(SpoolerTest, ProcessWideEntryPoints) {
  RateMetric* early = Rate("FromRS_SNMP_early", "x");
  ASSERT_NE(early, nullptr);
  early->Increment();
  EXPECT_EQ(RateWithCheck("{{.Service}}", "FromRS_SNMP_early", "x"), early);
  EXPECT_TRUE(Configure(nullptr).error().Is(kErrConfigNil));
  Config config = MakeConfig("Proc");
  ASSERT_TRUE(Configure(&config));
  Histogram("ToQUMA_X")->Append(3);
  EXPECT_EQ(HistogramWithCheck("Proc", "ToQUMA_X"), Histogram("ToQUMA_X"));
  ASSERT_TRUE(SpoolerInstance().Flush());
  EXPECT_EQ(ReadFile(spool_dir() / "proc.txt"),
            "<<<vq_generic_metrics>>>\n"
            "Proc multi,gauge ToQUMA_X,Avg 3.0\n"
            "Proc multi,gauge ToQUMA_X,Median 3.0\n"
            "Proc multi,gauge ToQUMA_X,P95 3.0\n"
            "Proc multi,gauge ToQUMA_X,Max 3.0\n"
            "Proc multi,rate:/m ToQUMA_X,Count 1\n"
            "Proc multi,rate FromRS_SNMP_early,x 1\n");
  WaitGroup wg;
  std::stop_source stop;
  ASSERT_TRUE(Start(stop.get_token(), wg));
  Stop();
  ASSERT_TRUE(wg.WaitFor(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace varnel::chainmonitoring

namespace varnel::chainmonitoring {
namespace {

// A temporary file that cannot be written completely (here: the file size limit of the
// process) never replaces the spool file of the last good flush.
TEST_F(SpoolerTest, IncompleteWriteKeepsTheLastGoodFile) {
  RateMetric* rate = spooler_.Rate("FromRS_SNMP_router1", "device_snmp_properties_fetched_ok");
  ASSERT_NE(rate, nullptr);
  rate->Increment();
  const Config config = MakeConfig();
  ASSERT_TRUE(spooler_.Configure(&config));
  ASSERT_TRUE(spooler_.Flush());
  const std::string good = ReadFile(spool_dir() / "my-service.txt");

  for (int i = 0; i < 200; ++i) {
    RateMetric* more = spooler_.Rate(fmt::format("FromRS_SNMP_device{}", i), "fetched_ok");
    ASSERT_NE(more, nullptr);
    more->Increment();
  }
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  void (*old_handler)(int) = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto flushed = spooler_.Flush();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(ReadFile(spool_dir() / "my-service.txt"), good);
  EXPECT_THAT(ListDir(tmp_dir()), IsEmpty());
}

}  // namespace
}  // namespace varnel::chainmonitoring
