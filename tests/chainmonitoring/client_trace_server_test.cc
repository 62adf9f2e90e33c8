// Traces real libcurl requests to a small HTTP/1.1 server on 127.0.0.1 that keeps
// connections alive and answers with the status named in the path ("/status/204").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnel/base/fake_clock.h"
#include "varnel/chainmonitoring/spooler.h"
#include "varnel/cmhttp/client_trace.h"
#include "varnel/kzv/prefix.h"

namespace varnel::chainmonitoring::http {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Serves one connection at a time until stopped; every wait is bounded by a short poll.
class TinyServer {
 public:
  TinyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(addr.sin_port);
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
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }

  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (!Readable(fd_)) continue;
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
        if (!Readable(conn)) continue;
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

// Each reading of the steady clock moves it on by one millisecond, so a recorded duration
// counts the clock readings between the start event and End.
class StepClock final : public Clock {
 public:
  Time Now() override { return Time::FromUnixNanos(0); }
  SteadyPoint Steady() override {
    std::lock_guard lock(mu_);
    now_ += std::chrono::milliseconds(1);
    return now_;
  }
  bool SleepUntil(std::stop_token, SteadyPoint) override { return true; }

 private:
  std::mutex mu_;
  SteadyPoint now_{};
};

class ClientTraceServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
  static void TearDownTestSuite() { curl_global_cleanup(); }

  void SetUp() override {
    config_.service = "svc";
    ASSERT_TRUE(spooler_.Configure(&config_));
    curl_ = curl_easy_init();
    ASSERT_NE(curl_, nullptr);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 5000L);
  }
  void TearDown() override { curl_easy_cleanup(curl_); }

  // Performs GET http://<host>:<port><path> on the shared handle, traced when `trace` is set.
  void Get(const std::string& host, const std::string& path, ClientTrace* trace) {
    const std::string url = "http://" + host + ":" + std::to_string(server_.port()) + path;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    if (trace != nullptr) {
      ASSERT_TRUE(trace->Attach(curl_));
    }
    ASSERT_EQ(curl_easy_perform(curl_), CURLE_OK) << url;
  }
  long NumConnects() {
    long n = -1;
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &n);
    return n;
  }
  std::vector<double> Samples(const std::string& title) {
    std::vector<double> out;
    (void)store_.ForEachMetric([&](const std::string&, Identifiable& m) -> Result<> {
      if (m.GetTitle() == title) out = dynamic_cast<HistogramMetric&>(m).GetValues();
      return {};
    });
    return out;
  }
  std::unique_ptr<ClientTrace> NewTrace(Clock& clock) {
    return std::move(
        WithClientTrace(kzv::GetName(kzv::Prefix::kToQUMA, {"DeviceStatus"}), spooler_, clock)
            .value());
  }

  TinyServer server_;
  Config config_;
  FakeClock wall_;
  Store store_{wall_};
  Spooler spooler_{store_, wall_};
  CURL* curl_ = nullptr;
};

TEST_F(ClientTraceServerTest, FreshAndReusedConnections) {
  StepClock clock;
  // Fresh connection to localhost: lookup start, connection attempt, connection ready, End:
  // timed over three readings from the lookup start.
  auto trace = NewTrace(clock);
  Get("localhost", "/status/204", trace.get());
  EXPECT_EQ(NumConnects(), 1);
  ASSERT_TRUE(trace->End(curl_));
  EXPECT_TRUE(trace->IsSuccess());
  EXPECT_EQ(trace->GetDuration().value(), std::chrono::milliseconds(3));

  // Reused connection: only the connection-ready event fires; timed from there.
  trace = NewTrace(clock);
  Get("localhost", "/status/503", trace.get());
  EXPECT_EQ(NumConnects(), 0);
  ASSERT_TRUE(trace->End(curl_));
  EXPECT_FALSE(trace->IsSuccess());
  EXPECT_EQ(trace->GetDuration().value(), std::chrono::milliseconds(1));

  trace = NewTrace(clock);
  Get("localhost", "/status/304", trace.get());
  auto r = trace->End(curl_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrNotInterested));
  EXPECT_EQ(r.error().Text(), "not interested in response code 304");
  EXPECT_FALSE(trace->IsSuccess());

  trace = NewTrace(clock);
  Get("localhost", "/status/204", trace.get());
  ASSERT_TRUE(trace->End(curl_));
  trace.reset();  // detaches the hooks; an untraced request on the handle still works
  Get("localhost", "/status/204", nullptr);

  EXPECT_EQ(server_.accepted(), 1);
  EXPECT_THAT(Samples("ToQUMA_DeviceStatus_2xx"), ElementsAre(3, 1));
  EXPECT_THAT(Samples("ToQUMA_DeviceStatus_5xx"), ElementsAre(1));
  EXPECT_THAT(Samples("ToQUMA_DeviceStatus_3xx"), IsEmpty());
}

TEST_F(ClientTraceServerTest, RealClockCoversTheServerTime) {
  auto trace = NewTrace(SystemClock());
  Get("127.0.0.1", "/slow/status/200", trace.get());
  ASSERT_TRUE(trace->End(curl_));
  const std::vector<double> samples = Samples("ToQUMA_DeviceStatus_2xx");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_GE(samples[0], 30);
  EXPECT_LT(samples[0], 5000);
}

}  // namespace
}  // namespace varnel::chainmonitoring::http
