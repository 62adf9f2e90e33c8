// Runs the binary and checks from outside what its ports serve beside the devices' work:
// the status pages only when they are switched on, and the process metrics in /metrics.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "varnel/base/time.h"

#include "tests/statuspage/train.h"

namespace varnel::testing {
namespace {

// The value of the sample line `name <value>` of an exposition, or -1.
double Sample(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + name.size() + 2, nullptr);
}

TEST(StatusBinaryTest, PagesAreNotFoundWhenOffAndMetricsCarryTheProcess) {
  const double started = static_cast<double>(Time::Now().UnixNanos()) / 1e9;
  Train train(/*status_page=*/false, /*agents=*/false);
  ChildProcess varnel = train.StartService();
  ASSERT_TRUE(varnel.WaitForOutput("Started varnel(", 20s)) << varnel.Output();

  for (const char* path : {"/status", "/status.json"}) {
    SCOPED_TRACE(path);
    auto reply = Train::Get(train.service_port, path);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 404);
  }
  auto live = Train::Get(train.service_port, "/livez");
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->status, 200);

  auto metrics = Train::Get(train.metrics_port, "/metrics");
  ASSERT_TRUE(metrics.has_value());
  ASSERT_EQ(metrics->status, 200);
  const std::string& text = metrics->body;
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos) << text;
  EXPECT_GT(Sample(text, "process_resident_memory_bytes"), 1 << 20) << text;
  EXPECT_GT(Sample(text, "process_virtual_memory_bytes"), 1 << 20);
  EXPECT_GE(Sample(text, "process_open_fds"), 3);
  EXPECT_GT(Sample(text, "process_max_fds"), 0);
  EXPECT_GE(Sample(text, "process_cpu_seconds_total"), 0);
  // The service started after this test did, give or take the clock ticks of /proc.
  const double start = Sample(text, "process_start_time_seconds");
  EXPECT_GE(start, started - 1);
  EXPECT_LE(start, static_cast<double>(Time::Now().UnixNanos()) / 1e9);

  varnel.Signal(SIGTERM);
  ExitResult exit = varnel.Wait(30s);
  ASSERT_FALSE(exit.timed_out);
  EXPECT_EQ(exit.status, 0) << varnel.Output();
}

// The values of the samples of `text` whose line starts with `prefix` ("name{labels}"), in
// order.
std::vector<double> Samples(const std::string& text, const std::string& prefix) {
  std::vector<double> out;
  for (size_t at = text.find("\n" + prefix); at != std::string::npos;
       at = text.find("\n" + prefix, at + 1)) {
    const size_t value = text.find(" ", at + 1);
    if (value == std::string::npos) break;
    out.push_back(std::strtod(text.c_str() + value + 1, nullptr));
  }
  return out;
}

// With one device answering and one dead, /metrics shows each device's state and why.
TEST(StatusBinaryTest, MetricsShowEachDeviceUpOrDown) {
  const double started = static_cast<double>(Time::Now().UnixNanos()) / 1e9;
  Train train(/*status_page=*/true, /*agents=*/true);
  ASSERT_TRUE(train.agents_ok());
  ChildProcess varnel = train.StartService();
  ASSERT_TRUE(varnel.WaitForOutput("Started varnel(", 20s)) << varnel.Output();
  ASSERT_FALSE(train.AwaitSettledTrain(30s).is_null()) << varnel.Output();

  // Scraped once the sender has tried at least once (its first tick comes a second after
  // the start, the devices may settle before).
  std::string text;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(250ms)) {
    auto metrics = Train::Get(train.metrics_port, "/metrics");
    ASSERT_TRUE(metrics.has_value());
    ASSERT_EQ(metrics->status, 200);
    text = metrics->body;
    if (Sample(text, "status_send_duration_seconds_count") >= 1) break;
  }
  EXPECT_EQ(Sample(text, "device_up{device=\"router\"}"), 1) << text;
  EXPECT_EQ(Sample(text, "device_up{device=\"door-controller\"}"), 0) << text;
  EXPECT_GE(Sample(text, "device_snmp_errors{device=\"door-controller\"}"), 1);
  EXPECT_EQ(Sample(text, "device_snmp_errors{device=\"router\"}"), 0);
  EXPECT_GE(
      Sample(text, "device_snmp_requests_total{device=\"door-controller\",outcome=\"timeout\"}"),
      1);
  EXPECT_GE(Sample(text, "device_snmp_requests_total{device=\"router\",outcome=\"ok\"}"), 1);
  EXPECT_EQ(Sample(text, "device_snmp_requests_total{device=\"router\",outcome=\"timeout\"}"), 0);
  EXPECT_GE(Sample(text, "device_last_available_poll_timestamp_seconds{device=\"router\"}"),
            started - 1);
  EXPECT_EQ(
      Sample(text, "device_last_available_poll_timestamp_seconds{device=\"door-controller\"}"), 0);

  // The router's histogram: cumulative buckets ending at the count of polls.
  const std::vector<double> buckets =
      Samples(text, "device_poll_duration_seconds_bucket{device=\"router\",");
  ASSERT_GE(buckets.size(), 2u) << text;
  for (size_t i = 1; i < buckets.size(); ++i) EXPECT_GE(buckets[i], buckets[i - 1]);
  const double count = Sample(text, "device_poll_duration_seconds_count{device=\"router\"}");
  EXPECT_GE(count, 1);
  EXPECT_EQ(buckets.back(), count);

  // What the SNMP engine drops, by reason (the dead device answers nothing: all zero here).
  EXPECT_EQ(Sample(text, "snmp_engine_dropped_total{reason=\"not_authentic\"}"), 0) << text;
  EXPECT_EQ(Sample(text, "snmp_engine_dropped_total{reason=\"wrong_source\"}"), 0) << text;

  // Every status message send is timed (this train's receiver refuses them all).
  EXPECT_GE(Sample(text, "status_send_duration_seconds_count"), 1) << text;
  EXPECT_EQ(Sample(text, "status_send_last_success_timestamp_seconds"), 0) << text;

  // The exposition passes promtool's lint but for the names fixed long ago.
  ASSERT_EQ(std::system("command -v promtool > /dev/null"), 0)
      << "promtool is not installed (scripts/setup.sh installs it)";
  const std::string scrape = train.dir.Write("scrape.txt", text);
  const std::string findings = train.dir.path() + "/promtool.txt";
  (void)std::system(("promtool check metrics < " + scrape + " > " + findings + " 2>&1").c_str());
  std::ifstream lint(findings);
  for (std::string line; std::getline(lint, line);) {
    EXPECT_TRUE(line.starts_with("snmp_calls ") || line.starts_with("http_send_count ")) << line;
  }

  // The status JSON says why the dead device is down.
  auto json = Train::Get(train.service_port, "/status.json");
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->body.find("\"failureReason\":\"time-out: "), std::string::npos) << json->body;

  varnel.Signal(SIGTERM);
  ExitResult exit = varnel.Wait(30s);
  ASSERT_FALSE(exit.timed_out);
  EXPECT_EQ(exit.status, 0) << varnel.Output();
}

}  // namespace
}  // namespace varnel::testing
