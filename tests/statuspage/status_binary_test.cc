// Runs the binary and checks from outside what its ports serve beside the devices' work:
// the status pages only when they are switched on, and the process metrics in /metrics.

#include <signal.h>

#include <cstdlib>
#include <string>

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

}  // namespace
}  // namespace varnel::testing
