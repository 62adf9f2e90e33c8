/*
 * Checks the logger set-up end to end by logging probe entries through the process-wide logger and
 * reading the resulting files back as text or JSON lines. The fixture gives each test a temporary
 * directory, a file that stands in for standard output and a fake clock. A set-up goes through
 * Init, which resets the logger and empties the stdout file first, so one test can run a whole
 * table of configurations. Log files are not emptied there; tests that reuse a name delete the
 * file themselves, because an existing file is continued.
 */
#include "varnel/logging/logging.h"

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "varnel/testing/fake_clock.h"

namespace varnel::logging {
namespace {

using varnel::testing::FakeClock;

namespace fs = std::filesystem;
using nlohmann::json;

// A file that does not exist gives an empty list, just as an empty file does, so an empty result
// does not prove that the file was created.
std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

LogFile File(const fs::path& path, std::optional<std::string> level_filter,
             std::optional<int64_t> size_limit = std::nullopt) {
  return LogFile{path.string(), std::move(level_filter), size_limit};
}

// Runs InitLogger with standard output going to a file in a fresh directory.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sign in a POSIX zone is reversed, so -2 means UTC+2. The expected times can then end in
    // "+02:00" whatever zone the machine has; tzset makes the C library pick the change up.
    setenv("TZ", "XYZ-2", 1);  // two hours east of UTC, no daylight saving
    tzset();
    std::string tmpl = (fs::temp_directory_path() / "logging_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The reset comes before the close: a descriptor number can be reused by the next open, and an
    // entry logged through the old number would land in the wrong file.
    log::ResetForTest();
    CloseStdout();
    fs::remove_all(dir_);
  }

  void Init(Config& config) {
    log::ResetForTest();
    CloseStdout();
    fs::remove(stdout_path());
    stdout_fd_ = ::open(stdout_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(stdout_fd_, 0);
    InitLogger(config, stdout_fd_, clock_);
  }
  void CloseStdout() {
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    // -1 marks the descriptor as closed, so a repeated call, as from Init and then TearDown,
    // closes nothing twice.
    stdout_fd_ = -1;
  }
  fs::path stdout_path() const { return dir_ / "stdout"; }

  fs::path dir_;
  int stdout_fd_ = -1;
  FakeClock clock_;
};

// The levels of the probe entries found in `lines`, as initials ("EWIDT").
std::string ProbeLevels(const std::vector<std::string>& lines) {
  static const std::regex text_probe(R"( level=(\w+) msg="probe \w+")");
  std::string levels;
  for (const std::string& line : lines) {
    std::string level;
    std::smatch m;
    if (line.starts_with("{")) {
      const json j = json::parse(line);
      // Entries that InitLogger logs itself, such as a warning about an unknown level name, are
      // left out so that only the probes count.
      if (!j["message"].get<std::string>().starts_with("probe ")) continue;
      level = j["level"].get<std::string>();
    } else if (std::regex_search(line, m, text_probe)) {
      level = m[1];
    } else {
      continue;
    }
    levels.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(level[0]))));
  }
  return levels;
}

TEST_F(LoggingTest, ThresholdAndPerOutputLevels) {
  using log::Level;
  const struct {
    const char* name;
    std::string stdout_level;
    bool disable_stdout;
    std::vector<std::optional<std::string>> file_filters;
    // The standard output level counts towards the threshold even when that output is disabled:
    // level "trace" with no files still expects kTrace. With no parsable level at all kPanic is
    // expected, so the file that falls back to info receives none of the probes.
    Level threshold;
    std::string want_stdout;
    std::vector<std::string> want_files;
  } cases[] = {
      {"stdout debug, no files", "debug", false, {}, Level::kDebug, "EWID", {}},
      {"stdout error, file debug", "error", false, {"debug"}, Level::kDebug, "E", {"EWID"}},
      {"stdout info, file without filter",
       "info",
       false,
       {std::nullopt},
       Level::kInfo,
       "EWI",
       {"EWI"}},
      {"stdout disabled at trace", "trace", true, {}, Level::kTrace, "", {}},
      {"level names ignore case", "Warning", false, {}, Level::kWarning, "EW", {}},
      {"file filter not a level: info, threshold not raised",
       "info",
       false,
       {"verbose"},
       Level::kInfo,
       "EWI",
       {"EWI"}},
      {"no parsable level anywhere", "", false, {"verbose"}, Level::kPanic, "", {""}},
      {"stdout error limits a file without filter",
       "error",
       false,
       {std::nullopt},
       Level::kError,
       "E",
       {"E"}},
      {"stdout not a level: error output, most severe threshold",
       "loud",
       false,
       {"trace"},
       Level::kTrace,
       "E",
       {"EWIDT"}},
      {"files in order with their own levels",
       "warn",
       false,
       {"trace", "error", "WARN"},
       Level::kTrace,
       "EW",
       {"EWIDT", "E", "EW"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config{c.stdout_level, c.disable_stdout, "", {}};
    for (size_t i = 0; i < c.file_filters.size(); ++i) {
      const fs::path path = dir_ / fmt::format("file{}.log", i);
      fs::remove(path);
      config.log_files.push_back(File(path, c.file_filters[i]));
    }
    Init(config);
    EXPECT_EQ(log::Threshold(), c.threshold);
    // Logged from most to least severe, so a wanted string such as "EWI" shows where an output's
    // level cuts off. In the last case the debug entry passes the trace threshold but reaches only
    // file0.log.
    log::Error("probe error");
    log::Warn("probe warning");
    log::Info("probe info");
    log::Debug("probe debug");
    log::Trace("probe trace");
    EXPECT_EQ(ProbeLevels(ReadLines(stdout_path())), c.want_stdout);
    for (size_t i = 0; i < c.want_files.size(); ++i) {
      EXPECT_EQ(ProbeLevels(ReadLines(config.log_files[i].filename)), c.want_files[i])
          << config.log_files[i].filename;
    }
  }
}

TEST_F(LoggingTest, StdoutFormsAndJsonFiles) {
  const std::string millis = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+02:00)";
  // r1 stays bare while "boom: x=1", with its space and equals sign, is quoted. Nothing may follow
  // the error field.
  const std::string text_tail = R"( level=info msg="probe info" deviceName=r1 error="boom: x=1"$)";
  const std::regex text_millis("^time=\"" + millis + "\"" + text_tail);
  const std::regex text_seconds(R"(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+02:00")" + text_tail);
  const struct {
    const char* formatter;
    const char* stored;        // the section's value after the set-up
    const std::regex* stdout;  // nullptr: JSON
  } cases[] = {
      {"", "text", &text_millis},      {"text", "text", &text_millis}, {"json", "json", nullptr},
      {"JSON", "JSON", &text_seconds},  // not recognised: the default text form stays
      {"yaml", "yaml", &text_seconds},
  };
  const std::regex json_time("^" + millis + "$");
  auto check_json = [&](const std::string& line) {
    const json j = json::parse(line);
    EXPECT_TRUE(std::regex_match(j["@timestamp"].get<std::string>(), json_time)) << line;
    EXPECT_EQ(j["level"], "info");
    EXPECT_EQ(j["message"], "probe info");
    EXPECT_EQ(j["deviceName"], "r1");
    EXPECT_EQ(j["error"], "boom: x=1");
    EXPECT_EQ(j.size(), 5u) << line;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formatter);
    const fs::path file = dir_ / "varnel.log";
    fs::remove(file);
    Config config{"info", false, c.formatter, {File(file, "info")}};
    Init(config);
    // Only the empty formatter is replaced by "text"; an unrecognised name such as "yaml" stays in
    // the config as written.
    EXPECT_EQ(config.stdout_formatter, c.stored);
    log::With("deviceName", "r1").WithError(Error("boom: x=1")).Info("probe info");
    const std::vector<std::string> out = ReadLines(stdout_path());
    ASSERT_EQ(out.size(), 1u);
    if (c.stdout == nullptr) {
      check_json(out[0]);
    } else {
      EXPECT_TRUE(std::regex_match(out[0], *c.stdout)) << out[0];
    }
    const std::vector<std::string> lines = ReadLines(file);
    ASSERT_EQ(lines.size(), 1u);
    check_json(lines[0]);
  }
}

TEST_F(LoggingTest, LevelWarningsReachOnlyOutputsAttachedBefore) {
  {
    const fs::path a = dir_ / "a.log", b = dir_ / "b.log", c = dir_ / "c.log";
    // The outputs are attached one at a time: standard output and a.log are in place when the
    // level of b.log is found unusable, b.log and c.log are not yet.
    Config config{"info", false, "", {File(a, "debug"), File(b, "verbose"), File(c, "debug")}};
    Init(config);
    const std::string warning =
        fmt::format("failed to parse loglevel verbose for {}, using info as default", b.string());
    EXPECT_TRUE(Contains(ReadLines(stdout_path()), warning));
    EXPECT_TRUE(Contains(ReadLines(a), warning));
    EXPECT_FALSE(Contains(ReadLines(b), warning));
    EXPECT_FALSE(Contains(ReadLines(c), warning));
  }
  {
    // The stdout level is checked before any output exists, so its warning is seen nowhere.
    const fs::path a = dir_ / "d.log";
    Config config{"loud", false, "", {File(a, "debug")}};
    Init(config);
    // Shows that d.log does take entries, so the absence of the warning is not the result of a
    // dead output.
    log::Error("after");
    EXPECT_FALSE(Contains(ReadLines(stdout_path()), "failed to parse stdout loglevel"));
    EXPECT_FALSE(Contains(ReadLines(a), "failed to parse stdout loglevel"));
    EXPECT_TRUE(Contains(ReadLines(a), "after"));
  }
}

TEST_F(LoggingTest, FileWithoutLimitRotatesBeforeFiveMegabytes) {
  const fs::path file = dir_ / "varnel.log";
  // 5 MiB less 10 bytes is 5242870 bytes. The JSON line of the probe is longer than 10 bytes, so
  // it would pass 5242880 and forces a rotation.
  const auto existing = static_cast<uintmax_t>(5 * 1048576 - 10);
  std::ofstream(file).close();
  fs::resize_file(file, existing);
  Config config{"info", true, "", {File(file, std::nullopt)}};
  Init(config);
  log::Info("probe info");
  EXPECT_EQ(fs::file_size(BackupName(file.string(), clock_.Now())), existing);
  EXPECT_EQ(ReadLines(file).size(), 1u);
}

TEST_F(LoggingTest, UnwritableLogFileLeavesOtherOutputsWorking) {
  // A regular file in place of the directory: creation fails even for root.
  const fs::path blocker = dir_ / "blocker";
  std::ofstream(blocker).close();
  const fs::path bad = blocker / "varnel.log", good = dir_ / "good.log";
  // The unusable file is listed first, so the test also shows that its failure does not keep
  // entries from the output after it.
  Config config{"info", false, "json", {File(bad, "info"), File(good, "info")}};
  Init(config);
  for (int i = 0; i < 3; ++i) log::With("n", i).Info("probe info");
  EXPECT_EQ(ProbeLevels(ReadLines(stdout_path())), "III");
  EXPECT_EQ(ProbeLevels(ReadLines(good)), "III");
  EXPECT_FALSE(fs::exists(bad));
}

TEST_F(LoggingTest, FileFailuresAreReportedOncePerRun) {
  std::vector<std::string> reports;
  const fs::path file = dir_ / "varnel.log";
  FileOutput output({.filename = file.string(), .max_bytes = 200}, clock_,
                    [&](std::string_view r) { reports.emplace_back(r); });
  const log::Entry small{Time::Now(), log::Level::kInfo, "small", {}};
  // The message alone exceeds max_bytes = 200, so the write is refused before the file is touched.
  const log::Entry large{Time::Now(), log::Level::kInfo, std::string(300, 'x'), {}};
  // The first large entry is reported, the next two are silent, the small one succeeds and ends
  // the run, the fourth large one is reported again and the last is silent: two reports.
  for (const log::Entry* e : {&large, &large, &large, &small, &large, &large}) output.Write(*e);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].find(file.string()), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find(kEntryTooLarge.text), std::string::npos) << reports[0];
  EXPECT_EQ(ReadLines(file).size(), 1u);
}

TEST_F(LoggingTest, ConcurrentEntriesStayWholeAcrossRotations) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1000;
  const fs::path file = dir_ / "varnel.log";
  // About 2.5 MB through a 1 MiB file: a few rotations, fewer than the backups kept.
  Config config{"info", false, "json", {File(file, "info", 1)}};
  Init(config);
  const std::string padding(240, 'p');
  {
    // jthread joins in its destructor, so leaving this block waits for the 8 * 1000 entries before
    // the files are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          log::With("thread", t).With("seq", i).With("pad", padding).Info("probe info");
        }
      });
    }
  }
  // Every entry appears exactly once, as a whole JSON line, in standard output and in the
  // log file with its backups.
  auto check = [&](const std::vector<fs::path>& paths) {
    std::set<std::pair<int, int>> seen;
    size_t lines = 0;
    for (const fs::path& p : paths) {
      for (const std::string& line : ReadLines(p)) {
        ++lines;
        // A torn line yields a discarded value instead of an exception, so the next check can
        // print the line.
        const json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
        ASSERT_TRUE(j.is_object()) << p << ": " << line.substr(0, 80);
        ASSERT_EQ(j["pad"], padding);
        seen.emplace(j["thread"].get<int>(), j["seq"].get<int>());
      }
    }
    EXPECT_EQ(lines, size_t{kThreads * kPerThread});
    // Both counts are needed: with one entry lost and another written twice, lines would still be
    // 8000 but seen would hold only 7999.
    EXPECT_EQ(seen.size(), size_t{kThreads * kPerThread});
  };
  check({stdout_path()});
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path().filename().string().starts_with("varnel")) files.push_back(e.path());
  }
  EXPECT_GE(files.size(), 3u);  // rotated at least twice
  // The log file and at most three backups; a fourth rotation would have removed the oldest
  // backup, and check would miss its entries.
  EXPECT_LE(files.size(), 4u);
  check(files);
}

}  // namespace
}  // namespace varnel::logging
