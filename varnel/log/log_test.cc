/*
 * Checks level parsing, the exact text and JSON lines, filtering by threshold and by output, and
 * logging from many threads. The formatter tests build entries by hand with a fixed time, while
 * the others install capturing outputs in the process-wide logger and log through the public
 * calls.
 */
#include "varnel/log/log.h"

#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace varnel::log {
namespace {

// Stores formatted lines in memory. It brings its own formatter, so the logger's current one does
// not affect the result.
class CaptureOutput : public Output {
 public:
  explicit CaptureOutput(std::shared_ptr<const Formatter> f) : formatter_(std::move(f)) {}
  void Write(const Entry& entry) override {
    std::lock_guard lock(mu_);
    lines_.push_back(formatter_->Format(entry));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so a test can inspect it while other threads still
    // write.
    return lines_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const Formatter> formatter_;
  std::vector<std::string> lines_;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pins the local zone to UTC, so that expected time stamps do not depend on the machine's
    // setting.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // The logger outlives each test, so its outputs and threshold are put back for the next one.
  void TearDown() override { ResetForTest(); }
};

TEST_F(LogTest, ParseLevelNames) {
  EXPECT_EQ(ParseLevel("Warning"), Level::kWarning);
  EXPECT_EQ(ParseLevel("WARN"), Level::kWarning);
  EXPECT_EQ(ParseLevel("trace"), Level::kTrace);
  EXPECT_EQ(ParseLevel("verbose"), std::nullopt);
  EXPECT_EQ(ParseLevel(""), std::nullopt);
  EXPECT_EQ(ToString(Level::kWarning), "warning");
}

TEST_F(LogTest, TextFormQuotesAndSortsFields) {
  Entry e{Time::FromUnixNanos(1749799890'123000000),
          Level::kWarning,
          "poll failed",
          {{"oid", std::string(".1.3.6")},
           {"deviceName", std::string("r1")},
           {"error", std::string("snmp: timeout \"x\"")},
           {"n", int64_t{-3}},
           {"ok", true},
           {"empty", std::string()}}};
  // The default form drops the .123 fraction. Fields come out in key order, not in the order
  // attached: "oid" precedes "ok" because 'i' sorts before 'k'.
  EXPECT_EQ(TextFormatter().Format(e),
            "time=\"2025-06-13T07:31:30Z\" level=warning msg=\"poll failed\" deviceName=r1 "
            "empty= error=\"snmp: timeout \\\"x\\\"\" n=-3 oid=.1.3.6 ok=true\n");
  EXPECT_EQ(TextFormatter(Fraction::kMillis).Format(Entry{e.time, Level::kInfo, "a/b@c^d+e", {}}),
            "time=\"2025-06-13T07:31:30.123Z\" level=info msg=a/b@c^d+e\n");
}

TEST_F(LogTest, JsonFormParsesWithFixedMembers) {
  Entry e{
      Time::FromUnixNanos(1749799890'123000000),
      Level::kError,
      "x<y",
      {{"deviceName", std::string("r1")}, {"count", uint64_t{3}}, {"error", std::string("boom")}}};
  const std::string line = JsonFormatter().Format(e);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line,
            "{\"@timestamp\":\"2025-06-13T07:31:30.123Z\",\"count\":3,\"deviceName\":\"r1\","
            "\"error\":\"boom\",\"level\":\"error\",\"message\":\"x\\u003cy\"}\n");
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["message"], "x<y");
}

TEST_F(LogTest, ThresholdAndPerOutputLevels) {
  auto verbose = std::make_shared<CaptureOutput>(std::make_shared<TextFormatter>());
  auto quiet = std::make_shared<CaptureOutput>(std::make_shared<TextFormatter>());
  SetOutputs({{Level::kDebug, verbose}, {Level::kError, quiet}});
  SetThreshold(Level::kInfo);
  Debug("dropped by threshold");
  Info("info");
  WithError(varnel::Error("e")).Error("error");
  // The info and error entries passed the threshold; `quiet` accepts the error alone.
  EXPECT_EQ(verbose->lines().size(), 2u);
  ASSERT_EQ(quiet->lines().size(), 1u);
  EXPECT_NE(quiet->lines()[0].find("error=e"), std::string::npos);
  // With the threshold opened up, the output levels alone decide: the debug entry becomes the
  // third line of `verbose` and is refused by `quiet`.
  SetThreshold(Level::kTrace);
  Debugf("debug {}", 1);
  EXPECT_EQ(verbose->lines().size(), 3u);
  EXPECT_EQ(quiet->lines().size(), 1u);
}

TEST_F(LogTest, ManyThreadsGiveWholeLines) {
  auto out = std::make_shared<CaptureOutput>(std::make_shared<JsonFormatter>());
  SetOutputs({{Level::kInfo, out}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) With("thread", t).With("i", i).Info("message");
    });
  }
  // All writers must finish before the lines are counted: 8 threads times 200 entries gives 1600.
  for (auto& t : threads) t.join();
  const auto lines = out->lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) EXPECT_TRUE(nlohmann::json::accept(l)) << l;
}

}  // namespace
}  // namespace varnel::log
