/*
 * Exercises the size rule, the backup names and the clean-up of RotatingFile on real files in a
 * temporary directory that the fixture makes anew for each of its tests. Time comes from a fake
 * clock that starts at kStart and moves when a test advances it, so the names of the backups can
 * be worked out in advance. The writer tests send entries through one RotatingFile and then
 * compare the directory listing or the file contents with what the rotations should have left.
 */
#include "varnel/logging/rotating_file.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "varnel/testing/fake_clock.h"

namespace varnel::logging {
namespace {

using varnel::testing::FakeClock;

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;

// 2025-06-13T07:31:30.123Z
const Time kStart = Time::FromUnixNanos(1749799890'123000000);

// nullopt means that the file could not be opened, which keeps a missing file apart from an empty
// one.
std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> DirNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Backup names hold fixed-width times, so sorting them also puts the backups of one file in
  // order of age, oldest first.
  std::sort(names.begin(), names.end());
  return names;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CET-1", 1);  // backup names must not depend on the local zone
    tzset();
    std::string tmpl = (fs::temp_directory_path() / "rotating_file_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  FakeClock clock_{kStart};
};

TEST(SizeLimitTest, MegabytesToBytes) {
  EXPECT_EQ(SizeLimitBytes(std::nullopt), 5 * 1048576);
  EXPECT_EQ(SizeLimitBytes(0), 100 * 1048576);
  EXPECT_EQ(SizeLimitBytes(2), 2 * 1048576);
  EXPECT_LT(SizeLimitBytes(-1), 0);
  EXPECT_EQ(SizeLimitBytes(int64_t{1} << 62), std::numeric_limits<int64_t>::max());
}

TEST_F(RotatingFileTest, BackupNamesUseUtcBeforeTheExtension) {
  const struct {
    const char* filename;
    const char* want;
  } cases[] = {
      {"/var/log/varnel.log", "/var/log/varnel-2025-06-13T07-31-30.123.log"},
      {"varnel.log", "varnel-2025-06-13T07-31-30.123.log"},
      {"logs.d/varnel", "logs.d/varnel-2025-06-13T07-31-30.123"},
      {"a/archive.tar.gz", "a/archive.tar-2025-06-13T07-31-30.123.gz"},
  };
  for (const auto& c : cases) {
    // The test zone is one hour ahead of UTC, so a name made from local time would show 08-31
    // instead of 07-31.
    EXPECT_EQ(BackupName(c.filename, kStart), c.want) << c.filename;
  }
}

// The second case has 95 bytes and adds 10, which would pass 100, so the old content moves aside
// before the first write. In the third, 5 + 5 fills the limit of 10 and only "x" rotates. The
// negative limit refuses even the empty write, and since the refusal comes before the opening, no
// file appears.
TEST_F(RotatingFileTest, WritesAndRotatesAtTheLimit) {
  const struct {
    const char* name;
    std::optional<std::string> existing;
    int64_t max_bytes;
    std::vector<std::string> writes;
    std::vector<bool> ok;
    std::optional<std::string> want_file;   // nullopt: never created
    std::vector<std::string> want_backups;  // oldest first
  } cases[] = {
      {"existing file is continued", "old\n", 100, {"new\n"}, {true}, "old\nnew\n", {}},
      {"existing file the first write would overflow is rotated first",
       std::string(95, 'a'),
       100,
       {"0123456789"},
       {true},
       "0123456789",
       {std::string(95, 'a')}},
      {"file fills up to the limit exactly",
       std::nullopt,
       10,
       {"12345", "67890", "x"},
       {true, true, true},
       "x",
       {"1234567890"}},
      {"entry larger than the limit is not written",
       std::nullopt,
       10,
       {"12345678901", "short"},
       {false, true},
       "short",
       {}},
      {"negative limit writes nothing",
       std::nullopt,
       -1,
       {"a", ""},
       {false, false},
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const fs::path file = dir_ / "varnel.log";
    if (c.existing) WriteFile(file, *c.existing);
    RotatingFile writer({.filename = file.string(), .max_bytes = c.max_bytes}, clock_);
    for (size_t i = 0; i < c.writes.size(); ++i) {
      // A new second for each write gives the rotations of a case different times in their names.
      clock_.Advance(seconds(1));
      const Result<> r = writer.Write(c.writes[i]);
      EXPECT_EQ(r.has_value(), c.ok[i]) << "write " << i;
      if (!r) {
        EXPECT_TRUE(r.error().Is(kEntryTooLarge)) << r.error().Text();
      }
    }
    EXPECT_EQ(ReadFile(file), c.want_file);
    std::vector<std::string> backups;
    for (const std::string& name : DirNames(dir_)) {
      if (name != "varnel.log") backups.push_back(*ReadFile(dir_ / name));
    }
    EXPECT_EQ(backups, c.want_backups);
  }
}

TEST_F(RotatingFileTest, KeepsTheThreeNewestBackups) {
  const fs::path file = dir_ / "varnel.log";
  RotatingFile writer({.filename = file.string(), .max_bytes = 100}, clock_);
  auto line = [](int i) { return fmt::format("line {:02}{}\n", i, std::string(22, '.')); };
  ASSERT_EQ(line(0).size(), 30u);  // three lines per file
  // Three lines make 90 bytes and a fourth would make 120, past the limit of 100, so 18 lines
  // cause five rotations.
  for (int i = 0; i < 18; ++i) {
    clock_.Advance(seconds(1));  // line i is written at kStart + (i+1) s
    ASSERT_TRUE(writer.Write(line(i)));
  }
  // Rotations happened while writing lines 3, 6, 9, 12 and 15; the last three remain.
  auto at = [&](int i) { return Time(kStart.point() + seconds(i + 1)); };
  std::vector<std::string> want = {"varnel.log"};
  for (int i : {9, 12, 15}) want.push_back(fs::path(BackupName(file.string(), at(i))).filename());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(DirNames(dir_), want);
  EXPECT_EQ(ReadFile(BackupName(file.string(), at(15))), line(12) + line(13) + line(14));
  EXPECT_EQ(ReadFile(file), line(15) + line(16) + line(17));
}

TEST_F(RotatingFileTest, RemovesBackupsOlderThanADayAndLeavesOtherFiles) {
  const fs::path file = dir_ / "varnel.log";
  // Not backups of this file: another log, a name that holds no time, a backup of another file.
  const std::vector<std::string> others = {"other.log", "varnel-latest.log",
                                           "other-2025-06-13T07-31-30.123.log"};
  // "varnel-latest.log" has the prefix and the extension of a backup, but what stands between them
  // is no time, so the clean-up must leave it.
  for (const std::string& name : others) WriteFile(dir_ / name, "x");
  // A backup left by an earlier run, two days old, goes when the file is first opened.
  WriteFile(BackupName(file.string(), Time(kStart.point() - hours(48))), "old");

  RotatingFile writer({.filename = file.string(), .max_bytes = 10}, clock_);
  ASSERT_TRUE(writer.Write("0123456789"));
  ASSERT_TRUE(writer.Write("a"));  // rotation 1 at kStart
  clock_.Advance(hours(23));
  ASSERT_TRUE(writer.Write("0123456789"));  // rotation 2 at kStart+23h
  // The cutoff moves to kStart+1h, so the backup from kStart is too old while the one from
  // kStart+23h stays. The next write brings the backups to three, the number allowed, so age alone
  // removes the first.
  clock_.Advance(hours(2));
  ASSERT_TRUE(writer.Write("b"));  // rotation 3 at kStart+25h: rotation 1 is now too old

  std::vector<std::string> want = others;
  want.push_back("varnel.log");
  for (Time t : {Time(kStart.point() + hours(23)), Time(kStart.point() + hours(25))}) {
    want.push_back(fs::path(BackupName(file.string(), t)).filename());
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(DirNames(dir_), want);
}

TEST_F(RotatingFileTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  const fs::path file = dir_ / "varnel.log";
  RotatingFile writer({.filename = file.string(), .max_bytes = 2}, clock_);
  // Each entry fills the 2-byte limit and the clock stands still, so both rotations ask for .123
  // and the second has to move on to .124.
  for (const char* data : {"1\n", "2\n", "3\n"}) ASSERT_TRUE(writer.Write(data));
  EXPECT_EQ(ReadFile(BackupName(file.string(), kStart)), "1\n");
  EXPECT_EQ(
      ReadFile(BackupName(file.string(), Time(kStart.point() + std::chrono::milliseconds(1)))),
      "2\n");
  EXPECT_EQ(ReadFile(file), "3\n");
}

TEST_F(RotatingFileTest, ConcurrentWritesStayWholeAndWithinTheLimit) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  // A line is 38 bytes with its newline, so a file holds 107 of them and the 3200 lines need 30
  // files. The clock stands still, so the 29 rotations take successive milliseconds for their
  // names.
  constexpr int64_t kLimit = 4096;
  const fs::path file = dir_ / "varnel.log";
  // Backups are kept so that every line can be found again after dozens of rotations.
  RotatingFile writer({.filename = file.string(), .max_bytes = kLimit, .max_backups = 1000},
                      clock_);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          EXPECT_TRUE(writer.Write(fmt::format("{} {:04} {}\n", t, i, std::string(30, 'x'))));
        }
      });
    }
  }
  std::set<std::string> seen;
  size_t lines = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string content = *ReadFile(e.path());
    EXPECT_LE(static_cast<int64_t>(content.size()), kLimit) << e.path();
    std::istringstream in(content);
    for (std::string line; std::getline(in, line); ++lines) {
      EXPECT_EQ(line.size(), 37u) << e.path() << ": " << line;
      seen.insert(line);
    }
  }
  EXPECT_EQ(lines, size_t{kThreads * kPerThread});
  // A repeated line would raise the first count but not this one; a lost line lowers both.
  EXPECT_EQ(seen.size(), size_t{kThreads * kPerThread});
}

TEST_F(RotatingFileTest, FileThatCannotBeCreatedLosesEntriesUntilItCan) {
  // A regular file where the directory should be stops the writer even when run as root.
  const fs::path blocker = dir_ / "blocker";
  WriteFile(blocker, "");
  const fs::path file = blocker / "sub" / "varnel.log";
  RotatingFile writer({.filename = file.string(), .max_bytes = 100}, clock_);
  for (int i = 0; i < 3; ++i) {
    // stat fails because part of the path is a regular file. The writer stays closed, so each
    // round goes through the opening again.
    const Result<> r = writer.Write("lost\n");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(blocker.string()), std::string::npos) << r.error().Text();
  }
  // Once the path is usable the next entry is written, its directories created.
  fs::remove(blocker);
  // Now stat finds nothing at the path, which leads to openNew and its create_directories.
  ASSERT_TRUE(writer.Write("kept\n"));
  // The lost entries are not kept for later, so only the new one is here.
  EXPECT_EQ(ReadFile(file), "kept\n");
}

}  // namespace
}  // namespace varnel::logging
