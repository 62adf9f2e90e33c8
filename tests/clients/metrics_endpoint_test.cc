// The process-wide service metrics as the entry point wires them: Configure, ServeMetrics on
// a port, sends of the device monitoring client, and a scrape of "/metrics" over HTTP.
#include <zlib.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/counter.h>

#include "varnel/async/test_http_client.h"
#include "varnel/clients/device_monitoring_client.h"
#include "varnel/metrics/metrics.h"
#include "varnel/metrics/registry.h"

#include "tests/clients/receiver.h"

namespace varnel::metrics {
namespace {

using async::testing::Fetch;
using async::testing::FreeLoopbackPort;
using async::testing::TestConnection;
using ::testing::HasSubstr;
using ::testing::Not;

// Inflates a whole gzip body in one call into a buffer of 1 MiB. A longer text would not reach the
// end of the stream and would fail the check on inflate.
std::string Gunzip(const std::string& data) {
  z_stream zs{};
  // The 15 is the largest window size, and the added 16 makes zlib accept only the gzip wrapper,
  // so a body in plain zlib format fails here too.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // The buffer was filled with zero bytes to its full size; total_out is the count actually
  // written.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(MetricsEndpoint, ServesTheWholeRegistryOnTheConfiguredPort) {
  // Registered by the device handlers in the running service.
  prometheus::BuildCounter()
      .Name("snmp_calls")
      .Help("Number of SNMP calls.")
      .Register(DefaultRegistry())
      .Add({{"device", "router"}})
      .Increment();

  const int port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  Config config;
  config.chain_monitoring = true;
  config.prometheus = std::make_shared<PrometheusConfig>();
  config.prometheus->enabled = true;
  config.prometheus->port = port;
  const BuildInfoConfig build = NewBuildInfoConfig("varnel", "1.0.0", "today", Time::Now());
  std::stop_source stop;
  WaitGroup wg;
  ASSERT_TRUE(Configure(stop.get_token(), wg, &config, &build));
  std::function<void()> shutdown = ServeMetrics(wg);

  // The receiver answers 204 unless told otherwise, which is where the status label below comes
  // from.
  clients::testing::Receiver receiver;
  const std::string base = "http://127.0.0.1:" + std::to_string(receiver.port());
  auto client = clients::NewDeviceMonitoringClient(base);
  sender::MessageRequest message;
  message.device.resize(1);
  message.device[0].device_identification = "router";
  message.device[0].device_property.push_back(
      sender::NewReceivedDeviceProperty("SNMPStatus", "1", true, Time::Now()));
  // Two sends with the same host, method, path and status land in one series, hence the counts of
  // 2 below.
  client->Send(message);
  client->Send(message);

  auto reply = Fetch(port, "GET", "/metrics");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  // The body is compared as text, so the labels must stand in the order in which the endpoint
  // prints them. The bucket line carries le after them; buckets are cumulative, so the one for 10
  // seconds holds both sends if neither took longer.
  const std::string labels = "host=\"127.0.0.1:" + std::to_string(receiver.port()) +
                             "\",method=\"PUT\",path=\"/devicestatus\",status=\"204\"";
  // This counter was incremented straight through DefaultRegistry, so finding it shows that the
  // endpoint serves metrics other code registered, not just those of the client.
  EXPECT_THAT(reply->body, HasSubstr("snmp_calls{device=\"router\"} 1\n"));
  EXPECT_THAT(reply->body, HasSubstr("http_send_count{" + labels + "} 2\n"));
  EXPECT_THAT(reply->body, HasSubstr("http_send_time_seconds_count{" + labels + "} 2\n"));
  EXPECT_THAT(reply->body,
              HasSubstr("http_send_time_seconds_bucket{" + labels + ",le=\"10\"} 2\n"));
  EXPECT_THAT(reply->body, Not(HasSubstr("build_info{")));  // 60 seconds have not passed

  // Any method; compressed for a scraper that accepts gzip.
  auto conn = TestConnection::Dial(port);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(
      conn->Send("POST /metrics HTTP/1.1\r\nHost: localhost\r\n"
                 "Accept-Encoding: gzip\r\nContent-Length: 0\r\n\r\n"));
  auto zipped = conn->ReadReply();
  ASSERT_TRUE(zipped.has_value()) << zipped.error().Text();
  EXPECT_EQ(zipped->status, 200);
  EXPECT_EQ(zipped->headers["content-encoding"], "gzip");
  // The count is still 2, because a scrape is not itself a send to the receiver.
  EXPECT_THAT(Gunzip(zipped->body), HasSubstr("http_send_count{" + labels + "} 2\n"));

  // Near misses of the path: a trailing slash or a longer name must not match.
  for (const char* path : {"/", "/metrics/", "/metricsx", "/health"}) {
    SCOPED_TRACE(path);
    auto other = Fetch(port, "GET", path);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->status, 404);
  }

  // The stop request comes before the shutdown call, and only then is the group waited for. The
  // last fetch must fail, which holds only once nothing listens on the port.
  stop.request_stop();
  shutdown();
  EXPECT_TRUE(wg.WaitFor(std::chrono::seconds(15)));
  EXPECT_EQ(Fetch(port, "GET", "/metrics").has_value(), false);  // the port is closed
}

}  // namespace
}  // namespace varnel::metrics
