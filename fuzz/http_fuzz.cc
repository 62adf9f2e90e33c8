// Fuzzes the health and metrics HTTP servers with raw bytes on a socket. Both servers run once
// per process on loopback ports chosen by the system: the health router (/infoz, /livez,
// /readyz, with a readiness condition) and the metrics router ("/metrics" over a registry with
// samples), each on the HTTP server the service uses.
//
// Input: byte 0 picks the server (even: health, odd: metrics); the rest is sent as it is on a
// new connection, which is then half-closed. The answer is read with a bounded time-out.
//
// Checks, beyond not crashing: whatever the server answers begins with an HTTP/1.1 status
// line (HTTP/1.0 for an HTTP/1.0 request); the server closes the connection once the client has
// half-closed it; and afterwards it answers a well-formed request on a new connection with 200.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <prometheus/registry.h>

#include "varnel/async/server.h"
#include "varnel/base/wait_group.h"
#include "varnel/chainmonitoring/spooler.h"
#include "varnel/health/router.h"
#include "varnel/log/log.h"
#include "varnel/metrics/exposition.h"
#include "varnel/metrics/metrics.h"
#include "varnel/router/router.h"

#include "fuzz/fd_check.h"

namespace {

using Clock = std::chrono::steady_clock;

// Longest wait for the server to answer and close, per connection: generous, so that a loaded
// machine is not taken for a fault (afl-fuzz's own per-input limit catches slow inputs).
constexpr auto kReadLimit = std::chrono::seconds(10);

[[noreturn]] void Fault(const char* what, int port, const std::string& answer) {
  std::fprintf(stderr, "http_fuzz: %s (port %d)\nanswer: %s\n", what, port, answer.c_str());
  std::abort();
}

struct Servers {
  varnel::WaitGroup wg;
  int health_port = 0;
  int metrics_port = 0;
  std::function<void()> shutdown_health;
  std::function<void()> shutdown_metrics;
};

// Started on the first input (after AFL++'s fork server has forked); shut down at exit.
Servers& TheServers() {
  static Servers* servers = [] {
    varnel::log::SetThreshold(varnel::log::Level::kPanic);
    auto* s = new Servers;
    auto health = varnel::health::NewRouter("varnel");
    if (!health) Fault("cannot build the health router", 0, "");
    auto condition = std::make_shared<varnel::health::ReadinessCondition>("snmp", true);
    (*health)->AddReadinessCondition(condition);
    const varnel::async::ServerOptions options;
    auto h = varnel::async::StartServerWithOptions(s->wg, "127.0.0.1", 0, (*health)->AsHandler(),
                                                   options);
    s->health_port = h.port;
    s->shutdown_health = h.shutdown;

    // The metrics endpoint as the service serves it, over a registry with samples.
    auto registry = std::make_shared<prometheus::Registry>();
    static varnel::metrics::Metrics metrics(registry);
    varnel::metrics::Config config;
    config.prometheus = std::make_shared<varnel::metrics::PrometheusConfig>();
    config.prometheus->enabled = true;
    config.prometheus->port = 1;  // required by the configuration; this harness picks its own
    static std::stop_source stop;
    if (!metrics.Configure(stop.get_token(), s->wg, &config, nullptr)) {
      Fault("cannot configure metrics", 0, "");
    }
    metrics.RecordHTTPSendRequest(varnel::chainmonitoring::kzv::Prefix::kToQUMA, "/status",
                                  "localhost", "POST", "200", std::chrono::milliseconds(3));
    varnel::router::Router r;
    if (!r.Handle("/metrics", varnel::metrics::NewExpositionHandler(registry))) {
      Fault("cannot route /metrics", 0, "");
    }
    auto m = varnel::async::StartServerWithOptions(s->wg, "127.0.0.1", 0, r.AsHandler(), options);
    s->metrics_port = m.port;
    s->shutdown_metrics = m.shutdown;
    if (s->health_port == 0 || s->metrics_port == 0) Fault("cannot listen", 0, "");
    std::atexit([] {
      Servers& all = *servers;
      all.shutdown_health();
      all.shutdown_metrics();
      stop.request_stop();
      all.wg.Wait();
    });
    return s;
  }();
  return *servers;
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fault("socket", port, "");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    Fault("cannot connect: the server is down", port, "");
  }
  return fd;
}

// Sends `request` (as much as the server takes), half-closes, and reads until the server
// closes or the time limit passes. Returns the bytes read and whether the server closed.
std::pair<std::string, bool> Exchange(int port, std::string_view request) {
  const int fd = Connect(port);
  const auto deadline = Clock::now() + kReadLimit;
  std::string answer;
  bool closed = false;
  std::size_t sent = 0;
  bool write_open = true;
  char buf[16384];
  while (Clock::now() < deadline) {
    if (write_open && sent == request.size()) {
      ::shutdown(fd, SHUT_WR);
      write_open = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
    if ((p.revents & POLLOUT) != 0 && write_open) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else {
        write_open = false;  // the server closed its side; it may still have answered
      }
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return {answer, closed};
}

}  // namespace

int VarnelFuzzOne(const std::uint8_t* data, std::size_t size) {
  Servers& s = TheServers();
  varnel::fuzz::CheckNoDescriptorGrowth("http_fuzz");
  if (size == 0) return 0;
  const bool metrics = (data[0] & 1) != 0;
  const int port = metrics ? s.metrics_port : s.health_port;
  const std::string_view request(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto [answer, closed] = Exchange(port, request);
  if (!answer.empty() && !answer.starts_with("HTTP/1.1 ") && !answer.starts_with("HTTP/1.0 ")) {
    Fault("answer without a status line", port, answer);
  }
  if (!closed) Fault("connection still open after the client half-closed", port, answer);

  const std::string_view follow_up =
      metrics ? "GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
              : "GET /readyz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  const auto [next, next_closed] = Exchange(port, follow_up);
  if (!next.starts_with("HTTP/1.1 200 ")) Fault("no 200 for a well-formed request", port, next);
  (void)next_closed;
  return 0;
}
