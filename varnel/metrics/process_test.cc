/*
 * Tests the parsers on literal text, the collector on a temporary directory laid out like /proc,
 * and the whole path through an HTTP scrape of a running metrics server. StatLine feeds both the
 * parser and the collector tests, so their expected numbers come from the same line. Values
 * flattens collected families into a map, while Sample picks numbers out of the scraped text. The
 * first two kinds compare exact numbers; the scrape reports on the test process itself, so its
 * values can only be checked against bounds.
 */
#include "varnel/metrics/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnel/async/test_http_client.h"
#include "varnel/metrics/metrics.h"
#include "varnel/testing/fake_clock.h"

namespace varnel::metrics {
namespace {

using varnel::testing::FakeClock;

using ::testing::HasSubstr;

// A /proc/<pid>/stat line: pid 4711, the given command name, then fields 3..52 where utime
// (14) is 250, stime (15) 150, starttime (22) 12345, vsize (23) 987654321 and rss (24) 2048.
std::string StatLine(const std::string& comm) {
  // The name is inserted unescaped, as the kernel does, so a caller can place misleading
  // parentheses in it. The fields after rss show that a longer line is accepted.
  return "4711 (" + comm +
         ") S 1 4711 4711 0 -1 4194560 1234 0 0 0 250 150 0 0 20 0 7 0 12345 987654321 2048 "
         "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
}

TEST(ParseProcessStat, CountsFieldsFromTheLastParenthesis) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // In the second case a parser that stopped at the first ')' would take "1" as the state and
  // shift the later fields. The line cut short has 21 fields after the name, one fewer than
  // needed.
  const Case cases[] = {
      {"plain name", StatLine("varnel"), true},
      {"spaces and parentheses in the name", StatLine("a) 1 2 (b c) S"), true},
      {"empty name", StatLine(""), true},
      {"no parentheses", "4711 varnel S 1 2 3\n", false},
      {"cut short before rss",
       "4711 (varnel) S 1 4711 4711 0 -1 4194560 1234 0 0 0 250 150 0 0 "
       "20 0 7 0 12345 987654321",
       false},
      {"a field that is no number",
       "4711 (varnel) S 1 4711 4711 0 -1 4194560 1234 0 0 0 25x 150 "
       "0 0 20 0 7 0 12345 987654321 2048 0",
       false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ProcessStat> s = ParseProcessStat(c.text);
    // Error() is read only when there is no value, since a successful Result holds no error to
    // print.
    ASSERT_EQ(s.has_value(), c.ok) << (s.has_value() ? "" : s.error().Text());
    if (!c.ok) continue;
    EXPECT_EQ(s->user_ticks, 250u);
    EXPECT_EQ(s->system_ticks, 150u);
    EXPECT_EQ(s->start_ticks, 12345u);
    EXPECT_EQ(s->virtual_bytes, 987654321u);
    EXPECT_EQ(s->resident_pages, 2048);
  }
}

TEST(ParseProcFiles, BootTimeAndOpenFileLimit) {
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1765800000\nprocesses 9\n").value(),
            1765800000);
  // In order: no such line, a line without a value, a value that is no number, and a name that
  // merely ends in btime.
  for (const char* bad : {"cpu 1 2 3\n", "btime\n", "btime soon\n", "xbtime 12\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseBootTime(bad).has_value());
  }

  // The second line already contains "unlimited", so a parser that ignored the line's name would
  // return the wrong limit.
  const std::string header =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max cpu time              unlimited            unlimited            seconds   \n";
  struct Case {
    std::string line;
    std::optional<double> want;
  };
  // Soft and hard limits differ in the first case, which shows that the soft one is taken. As a
  // double, 18446744073709551615.0 rounds to 2^64, just as the parser's converted 64-bit maximum
  // does, so exact comparison works.
  const Case cases[] = {
      {"Max open files            1024                 524288               files     \n", 1024},
      {"Max open files            unlimited            unlimited            files     \n",
       18446744073709551615.0},
      {"Max open files            many                 524288               files     \n",
       std::nullopt},
      {"Max open files\n", std::nullopt},
      {"Max processes             63431                63431                processes \n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result<double> got = ParseMaxOpenFiles(header + c.line);
    // Stops the test on a mismatch, so the dereference of `got` below is reached only when it
    // holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// A fake /proc with the files the collector reads.
class FakeProc {
 public:
  // Creates self and self/fd up front, because Write does not make directories.
  FakeProc() {
    // Must be a writable array: mkdtemp replaces the X's in place with the unique name.
    char tmpl[] = "/tmp/varnel-proc-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/self/fd");
  }
  // Also runs when a failed ASSERT returns early from the test, so the directory does not stay
  // behind.
  ~FakeProc() { std::filesystem::remove_all(root_); }
  // The temporary stream closes at the end of the statement, so the content is on file before the
  // next Collect. An existing file is replaced, which lets a test change a source between scrapes.
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(root_ + "/" + name) << content;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Maps each family's name to its one sample, read from the member that matches its type.
std::map<std::string, double> Values(const std::vector<prometheus::MetricFamily>& families) {
  std::map<std::string, double> out;
  for (const auto& f : families) {
    EXPECT_EQ(f.metric.size(), 1u) << f.name;
    // EXPECT_EQ above records a failure but carries on, so this guard keeps metric[0] from reading
    // an empty vector.
    if (f.metric.empty()) continue;
    out[f.name] = f.type == prometheus::MetricType::Counter ? f.metric[0].counter.value
                                                            : f.metric[0].gauge.value;
  }
  return out;
}

TEST(ProcessCollector, ConvertsTicksAndPagesAndLeavesOutWhatItCannotRead) {
  FakeProc proc;
  proc.Write("self/stat", StatLine("varnel"));
  proc.Write("stat", "cpu 1 2 3\nbtime 1765800000\n");
  proc.Write("self/limits", "Max open files            4096                 8192       files\n");
  // The names have a gap, so the expected 4 is the number of entries and not the highest
  // descriptor plus one.
  for (const char* fd : {"0", "1", "2", "7"}) proc.Write(std::string("self/fd/") + fd, "");

  // Fixed conversion factors keep the expected numbers independent of the machine's clock tick and
  // page size.
  const ProcessCollector collector(proc.root(), /*ticks_per_second=*/100, /*page_size=*/4096);
  const std::vector<prometheus::MetricFamily> families = collector.Collect();
  std::map<std::string, double> got = Values(families);
  const std::map<std::string, double> want = {
      {"process_cpu_seconds_total", 4.0},  // (250 + 150) / 100
      {"process_resident_memory_bytes", 2048.0 * 4096},
      {"process_virtual_memory_bytes", 987654321.0},
      {"process_start_time_seconds", 1765800000 + 123.45},
      {"process_open_fds", 4},
      {"process_max_fds", 4096},
  };
  // Checked before the loop, because got[name] inserts a zero for a missing name and would change
  // the size.
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, value] : want) {
    SCOPED_TRACE(name);
    EXPECT_DOUBLE_EQ(got[name], value);
  }
  for (const auto& f : families) {
    EXPECT_EQ(f.type, f.name == "process_cpu_seconds_total" ? prometheus::MetricType::Counter
                                                            : prometheus::MetricType::Gauge);
  }

  // Without /proc/stat only the start time is missing; without a stat line every metric
  // taken from it goes, the descriptor counts stay.
  std::filesystem::remove(proc.root() + "/stat");
  // The same collector is used again: it must notice the removed file, as it keeps no earlier
  // result.
  got = Values(collector.Collect());
  EXPECT_EQ(got.size(), 5u);
  EXPECT_FALSE(got.contains("process_start_time_seconds"));
  // Just two fields follow the name, so parsing fails and the CPU, resident, virtual and start
  // time metrics go, leaving 6 - 4 = 2.
  proc.Write("self/stat", "4711 (varnel) S 1");
  got = Values(collector.Collect());
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(got.contains("process_open_fds"));
  EXPECT_TRUE(got.contains("process_max_fds"));
}

// The value of the sample line `name <value>` in an exposition, or NaN.
double Sample(const std::string& text, const std::string& name) {
  // The newline ties the match to the start of a line, which skips the HELP and TYPE lines where
  // the name follows a space. The trailing space stops a longer name with the same beginning from
  // matching.
  const std::string prefix = "\n" + name + " ";
  const size_t at = text.find(prefix);
  // NaN makes the comparisons in the test false, so a missing sample fails them instead of passing
  // as zero.
  if (at == std::string::npos) return std::nan("");
  return std::strtod(text.c_str() + at + prefix.size(), nullptr);
}

// Runs the server from configuration to shutdown and checks the text a scraper would receive.
TEST(ProcessMetrics, ScrapeOfTheMetricsServerCarriesThem) {
  FakeClock clock;
  chainmonitoring::Store store{clock};
  chainmonitoring::Spooler spooler(store, clock, "/nonexistent");
  Metrics metrics(std::make_shared<prometheus::Registry>(), clock, spooler);
  std::stop_source stop;
  WaitGroup wg;
  Config config;
  config.prometheus = std::make_shared<PrometheusConfig>();
  config.prometheus->enabled = true;
  config.prometheus->port = async::testing::FreeLoopbackPort();
  ASSERT_TRUE(metrics.Configure(stop.get_token(), wg, &config, nullptr).has_value());
  async::StartedServer server = metrics.Serve(wg, "127.0.0.1");
  ASSERT_GT(server.port, 0);

  auto reply = async::testing::Fetch(server.port, "GET", "/metrics");
  // Shut down and wait before looking at the reply: a failing ASSERT returns at once and would
  // skip these steps.
  server.shutdown();
  stop.request_stop();
  wg.Wait();
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  ASSERT_EQ(reply->status, 200);
  const std::string& text = reply->body;
  // Each entry joins the HELP and TYPE lines, so the help text, the type and their order are all
  // checked.
  for (const char* line : {
           "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
           "# TYPE process_cpu_seconds_total counter\n",
           "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
           "# TYPE process_resident_memory_bytes gauge\n",
           "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n"
           "# TYPE process_virtual_memory_bytes gauge\n",
           "# HELP process_open_fds Number of open file descriptors.\n"
           "# TYPE process_open_fds gauge\n",
           "# HELP process_max_fds Maximum number of open file descriptors.\n"
           "# TYPE process_max_fds gauge\n",
           "# HELP process_start_time_seconds Start time of the process since unix epoch in "
           "seconds.\n# TYPE process_start_time_seconds gauge\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // Values of this test process itself.
  const double now = static_cast<double>(Time::Now().UnixNanos()) / 1e9;
  EXPECT_GE(Sample(text, "process_cpu_seconds_total"), 0);
  // At least 1 MiB, a low bound that would expose a page count reported without conversion to
  // bytes.
  EXPECT_GT(Sample(text, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(Sample(text, "process_virtual_memory_bytes"),
            Sample(text, "process_resident_memory_bytes"));
  EXPECT_GE(Sample(text, "process_open_fds"), 3);  // at least stdin, stdout, stderr
  EXPECT_GE(Sample(text, "process_max_fds"), Sample(text, "process_open_fds"));
  const double start = Sample(text, "process_start_time_seconds");
  // The boot time is in whole seconds, so the computed start may be slightly off; one second of
  // slack covers that.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);  // this test binary started within the hour
}

}  // namespace
}  // namespace varnel::metrics
