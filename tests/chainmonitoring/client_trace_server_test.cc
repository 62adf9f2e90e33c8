// Traces real requests of the HTTP transport, through the tracing layer, to a small
// HTTP/1.1 server on 127.0.0.1 that keeps connections alive and answers with the status named
// in the path ("/status/204").
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnel/async/test_http_client.h"
#include "varnel/chainmonitoring/http/tracing_client.h"
#include "varnel/chainmonitoring/kzv/prefix.h"
#include "varnel/chainmonitoring/spooler.h"
#include "varnel/clients/http_transport.h"
#include "varnel/testing/fake_clock.h"
#include "varnel/testing/log_capture.h"

namespace varnel::chainmonitoring::http {
namespace {

using varnel::testing::FakeClock;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Serves one connection at a time until stopped; every wait is bounded by a short poll.
class TinyServer {
 public:
  TinyServer() {
    const async::testing::LoopbackListener listener = async::testing::ListenOnLoopback();
    if (listener.fd < 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~TinyServer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (!async::testing::ReadableSoon(fd_)) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      accepted_.fetch_add(1);
      const int one = 1;
      ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ServeConnection(stop, conn);
      ::close(conn);
    }
  }

  void ServeConnection(std::stop_token stop, int conn) {
    std::string buffer;
    while (!stop.stop_requested()) {
      const size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (!async::testing::ReadableSoon(conn)) continue;
        char chunk[1024];
        const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
        if (n <= 0) return;  // the client closed the connection
        buffer.append(chunk, static_cast<size_t>(n));
        continue;
      }
      const std::string request = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      int status = 200;
      if (const size_t at = request.find("/status/"); at != std::string::npos) {
        status = std::stoi(request.substr(at + 8, 3));
      }
      if (request.find("/slow") != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      const std::string response =
          "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n\r\n";
      if (::send(conn, response.data(), response.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::jthread thread_;
};

class ClientTraceServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.service = "svc";
    ASSERT_TRUE(spooler_.Configure(&config_));
  }

  // GET http://<host>:<port><path> through `client`.
  Result<varnel::http::HttpResponse> Get(varnel::http::HttpClient& client, const std::string& host,
                                         const std::string& path) {
    varnel::http::HttpRequest request;
    request.method = "GET";
    request.url =
        varnel::http::ParseUrl("http://" + host + ":" + std::to_string(server_.port()) + path)
            .value();
    return client.Do(request, nullptr);
  }
  std::vector<double> Samples(const std::string& title) {
    std::vector<double> out;
    (void)store_.ForEachMetric([&](const std::string&, Identifiable& m) -> Result<> {
      if (m.GetTitle() == title) out = dynamic_cast<HistogramMetric&>(m).GetValues();
      return {};
    });
    return out;
  }
  TracingClient Traced(Clock& clock) {
    return TracingClient(kzv::GetName(kzv::Prefix::kToQUMA, {"DeviceStatus"}), transport_, nullptr,
                         spooler_, clock);
  }

  TinyServer server_;
  Config config_;
  FakeClock wall_;
  Store store_{wall_};
  Spooler spooler_{store_, wall_};
  clients::HttpTransport transport_{std::chrono::seconds(5)};
};

TEST_F(ClientTraceServerTest, FreshAndReusedConnections) {
  varnel::testing::LogCapture logs;
  // Each reading of the steady clock moves it on by one millisecond, so a recorded duration
  // counts the clock readings between the start event and End.
  FakeClock clock;
  clock.StepOnRead(std::chrono::milliseconds(1));
  TracingClient traced = Traced(clock);
  // Fresh connection to localhost: lookup start, connection attempt, connection ready, end:
  // timed over three readings from the lookup start.
  auto r = Get(traced, "localhost", "/status/204");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status_code, 204);

  // Reused connection: only the connection-ready event fires; timed from there.
  r = Get(traced, "localhost", "/status/503");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status_code, 503);

  // A status outside the three classes is returned as it came and not recorded.
  r = Get(traced, "localhost", "/status/304");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status_code, 304);
  const std::string url = "http://localhost:" + std::to_string(server_.port()) + "/status/304";
  const auto not_ended = logs.With("cannot end HTTP client trace for request to " + url);
  ASSERT_EQ(not_ended.size(), 1u);
  EXPECT_EQ(not_ended[0].level, log::Level::kDebug);
  EXPECT_EQ(not_ended[0].error, "not interested in response code 304");

  ASSERT_TRUE(Get(traced, "localhost", "/status/204"));
  // The transport alone, untraced, on the same connection.
  ASSERT_TRUE(Get(transport_, "localhost", "/status/204"));

  EXPECT_EQ(server_.accepted(), 1);
  EXPECT_THAT(Samples("ToQUMA_DeviceStatus_2xx"), ElementsAre(3, 1));
  EXPECT_THAT(Samples("ToQUMA_DeviceStatus_5xx"), ElementsAre(1));
  EXPECT_THAT(Samples("ToQUMA_DeviceStatus_3xx"), IsEmpty());
}

TEST_F(ClientTraceServerTest, RealClockCoversTheServerTime) {
  TracingClient traced = Traced(SystemClock());
  ASSERT_TRUE(Get(traced, "127.0.0.1", "/slow/status/200"));
  const std::vector<double> samples = Samples("ToQUMA_DeviceStatus_2xx");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_GE(samples[0], 30);
  EXPECT_LT(samples[0], 5000);
}

}  // namespace
}  // namespace varnel::chainmonitoring::http
