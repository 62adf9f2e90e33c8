#include "varnel/async/server.h"

#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "varnel/async/test_http_client.h"
#include "varnel/testing/log_capture.h"

namespace varnel::async {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::TestConnection;
using varnel::testing::LogCapture;

// Holds body producers until the test opens it, counting those that wait.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  bool AwaitWaiting(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// What the streaming producers did: how many ran, how many pieces were taken, whether one
// was refused, and how many have returned.
class StreamLog {
 public:
  void Started() {
    std::lock_guard lock(mu_);
    ++started_;
  }
  void Ended(size_t taken, bool refused) {
    std::lock_guard lock(mu_);
    ++ended_;
    taken_ = taken;
    refused_ = refused;
    cv_.notify_all();
  }
  // Waits (bounded) until `n` producers have returned.
  bool AwaitEnded(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return ended_ >= n; });
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  size_t taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }
  bool refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int ended_ = 0;
  size_t taken_ = 0;
  bool refused_ = false;
};

// The body "/stream?<pieces>x<bytes>" writes: piece i is `bytes` times the letter 'a' + i % 26.
std::string StreamedPiece(size_t i, size_t bytes) {
  return std::string(bytes, static_cast<char>('a' + i % 26));
}

// Echoes what it received; "/slow" waits until the test releases it; "/throw" throws;
// "/produce" leaves its body to a producer that passes the gate; "/produce-throw" to one
// that throws; "/stream?<pieces>x<bytes>" streams its body in pieces, stopping at the first
// refused one; "/stream-throw?<pieces>" throws after that many pieces.
class TestHandler {
 public:
  router::Response operator()(router::Request& r) {
    if (r.path == "/stream" || r.path == "/stream-throw") {
      router::Response resp = router::Response::Text(200, "ignored");
      resp.headers.Set("X-Streamed", "yes");
      const bool fails = r.path == "/stream-throw";
      const size_t x = r.query.find('x');
      const size_t pieces = std::stoul(r.query.substr(0, x));
      const size_t bytes = x == std::string::npos ? 1 : std::stoul(r.query.substr(x + 1));
      resp.stream_body = [this, fails, pieces, bytes](router::BodyWriter& out) {
        streams_.Started();
        size_t taken = 0;
        bool refused = false;
        for (size_t i = 0; i < pieces && !refused; ++i) {
          if (out.Write(StreamedPiece(i, bytes))) {
            ++taken;
          } else {
            refused = true;
          }
        }
        streams_.Ended(taken, refused);
        if (fails) throw std::runtime_error("streaming bug");
      };
      return resp;
    }
    if (r.path == "/produce" || r.path == "/produce-throw") {
      router::Response resp = router::Response::Text(200, "ignored");
      resp.headers.Set("X-Produced", "yes");
      const bool fails = r.path == "/produce-throw";
      resp.produce_body = [this, fails]() -> std::string {
        if (fails) throw std::runtime_error("producer bug");
        gate_.Pass();
        return "produced body";
      };
      return resp;
    }
    if (r.path == "/slow") {
      entered_.set_value();
      release_.get_future().wait();
      return router::Response::Text(200, "slow done");
    }
    if (r.path == "/throw") throw std::runtime_error("handler bug");
    if (r.path == "/badstatus") return router::Response::Status(1000);
    if (r.path == "/nocontent") return router::Response::Status(204);
    router::Response resp = router::Response::Text(
        r.path == "/missing" ? 404 : 200, fmt::format("{} {} q={} body={} x={}", r.method, r.path,
                                                      r.query, r.body, r.headers.Get("x-test")));
    resp.headers.Set("X-Remote", r.remote_address);
    return resp;
  }

  std::promise<void> entered_;
  std::promise<void> release_;
  Gate gate_;
  StreamLog streams_;
};

class ServerTest : public ::testing::Test {
 protected:
  StartedServer Start(std::string_view host = "127.0.0.1", int64_t port = 0,
                      ServerOptions options = {}) {
    return StartServerWithOptions(
        wg_, host, port, [this](router::Request& r) { return handler_(r); }, options);
  }

  LogCapture logs_;
  WaitGroup wg_;
  TestHandler handler_;
};

TEST_F(ServerTest, ServesRequestsOnKeptAliveConnections) {
  StartedServer server = Start();
  ASSERT_GT(server.port, 0);
  EXPECT_EQ(wg_.count(), 1);
  EXPECT_EQ(logs_.Count(fmt::format("HTTP interface starting on 127.0.0.1:0")), 1);

  auto conn = TestConnection::Dial(server.port);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  ASSERT_TRUE(
      conn->Send("POST /echo?a=1 HTTP/1.1\r\nHost: x\r\nX-Test: yes\r\n"
                 "Content-Length: 5\r\n\r\nhello"));
  auto first = conn->ReadReply();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "POST /echo q=a=1 body=hello x=yes");
  EXPECT_TRUE(first->headers["x-remote"].starts_with("127.0.0.1:"));
  EXPECT_EQ(first->headers["content-type"], "text/plain; charset=utf-8");

  // Same connection: a HEAD (length without body), then two pipelined requests.
  auto head = conn->RoundTrip("HEAD", "/h");
  ASSERT_TRUE(head.has_value()) << head.error().Text();
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->headers["content-length"], "19");  // "HEAD /h q= body= x="
  ASSERT_TRUE(
      conn->Send("GET /p1 HTTP/1.1\r\nHost: x\r\n\r\nGET /missing HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto p1 = conn->ReadReply();
  auto p2 = conn->ReadReply();
  ASSERT_TRUE(p1.has_value() && p2.has_value());
  EXPECT_EQ(p1->body, "GET /p1 q= body= x=");
  EXPECT_EQ(p2->status, 404);

  auto none = conn->RoundTrip("GET", "/nocontent");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->status, 204);
  EXPECT_EQ(none->headers.count("content-length"), 0u);

  // HTTP/1.0 without keep-alive: the server closes after the answer.
  auto old = TestConnection::Dial(server.port);
  ASSERT_TRUE(old->Send("GET /old HTTP/1.0\r\n\r\n"));
  auto old_reply = old->ReadReply();
  ASSERT_TRUE(old_reply.has_value());
  EXPECT_EQ(old_reply->status, 200);
  EXPECT_TRUE(old->PeerClosed());

  server.shutdown();
  EXPECT_TRUE(wg_.WaitFor(5s));
  const auto stopped = logs_.With("http server stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].error, "http: Server closed");
  EXPECT_EQ(logs_.Count("http server stopped unexpectedly"), 0);
  EXPECT_EQ(logs_.Count("http server shutdown complete"), 1);
}

TEST_F(ServerTest, PortInUseIsLoggedNotFatal) {
  StartedServer first = Start();
  ASSERT_GT(first.port, 0);
  logs_.Clear();

  StartedServer second = Start("127.0.0.1", first.port);
  EXPECT_EQ(second.port, 0);
  EXPECT_EQ(wg_.count(), 1);  // only the first server
  const auto lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, fmt::format("HTTP interface starting on 127.0.0.1:{}", first.port));
  EXPECT_EQ(lines[1].message, "http server stopped unexpectedly");
  EXPECT_EQ(lines[1].level, log::Level::kError);
  EXPECT_EQ(lines[1].error,
            fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", first.port));
  EXPECT_EQ(lines[2].message, "http server stopped");
  EXPECT_EQ(lines[2].level, log::Level::kInfo);
  EXPECT_EQ(lines[2].error, lines[1].error);

  logs_.Clear();
  second.shutdown();
  EXPECT_EQ(logs_.Messages(), std::vector<std::string>{"http server shutdown complete"});

  // The first server is unaffected.
  auto reply = Fetch(first.port, "GET", "/still");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  first.shutdown();
  EXPECT_TRUE(wg_.WaitFor(5s));
}

TEST_F(ServerTest, ListenErrorsComeBackAsStopMessages) {
  struct Case {
    std::string host;
    int64_t port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"example.com", 0,
       "listen tcp example.com:0: lookup example.com: only IP addresses and "
       "localhost are served"},
      {"127.0.0.1", 70000, "listen tcp 127.0.0.1:70000: invalid port 70000"},
      {"127.0.0.1", -1, "listen tcp 127.0.0.1:-1: invalid port -1"},
      // Ports that a 32-bit or 16-bit narrowing would turn into 0, a port that always binds.
      {"127.0.0.1", int64_t{1} << 32, "listen tcp 127.0.0.1:4294967296: invalid port 4294967296"},
      {"127.0.0.1", -(int64_t{1} << 32),
       "listen tcp 127.0.0.1:-4294967296: invalid port -4294967296"},
      {"127.0.0.1", 65536, "listen tcp 127.0.0.1:65536: invalid port 65536"},
      {"192.0.2.1", 0, "listen tcp 192.0.2.1:0: bind: Cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    logs_.Clear();
    StartedServer s = Start(c.host, c.port);
    EXPECT_EQ(s.port, 0);
    const auto unexpected = logs_.With("http server stopped unexpectedly");
    ASSERT_EQ(unexpected.size(), 1u);
    EXPECT_EQ(unexpected[0].error, c.error);
    EXPECT_EQ(logs_.Count("http server stopped"), 1);
    s.shutdown();
  }
  EXPECT_EQ(wg_.count(), 0);
}

TEST_F(ServerTest, ServesEveryHostForm) {
  for (const std::string host : {"", "localhost", "::1", "[::1]", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    StartedServer s = Start(host);
    ASSERT_GT(s.port, 0);
    if (host.find(':') == std::string::npos) {  // the test client speaks IPv4
      auto reply = Fetch(s.port, "GET", "/x");
      ASSERT_TRUE(reply.has_value()) << reply.error().Text();
      EXPECT_EQ(reply->status, 200);
    }
    s.shutdown();
  }
  EXPECT_TRUE(wg_.WaitFor(5s));
}

TEST_F(ServerTest, ShutdownLetsInFlightRequestFinishAndClosesIdleConnections) {
  StartedServer server = Start();
  // An idle kept-alive connection, and one that never sent anything.
  auto idle = TestConnection::Dial(server.port);
  ASSERT_TRUE(idle.has_value());
  ASSERT_TRUE(idle->RoundTrip("GET", "/warmup").has_value());
  auto silent = TestConnection::Dial(server.port);
  ASSERT_TRUE(silent.has_value());

  auto busy = TestConnection::Dial(server.port);
  ASSERT_TRUE(busy->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  handler_.entered_.get_future().wait();

  const auto begin = std::chrono::steady_clock::now();
  auto shutdown = std::async(std::launch::async, server.shutdown);
  std::this_thread::sleep_for(100ms);  // let the shutdown begin while the request runs
  handler_.release_.set_value();

  auto reply = busy->ReadReply();
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "slow done");
  shutdown.get();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);  // well inside the 10 s bound
  EXPECT_TRUE(busy->PeerClosed());
  EXPECT_TRUE(idle->PeerClosed());
  EXPECT_TRUE(silent->PeerClosed());
  EXPECT_TRUE(wg_.WaitFor(5s));
  EXPECT_EQ(logs_.Count("http server shutdown complete"), 1);
  for (const std::string& m : logs_.Messages())
    EXPECT_FALSE(m.starts_with("http server shutdown error"));
  EXPECT_FALSE(Fetch(server.port, "GET", "/after").has_value());  // no longer listening
}

TEST_F(ServerTest, ShutdownIsBoundedWhenARequestDoesNotFinish) {
  ServerOptions options;
  options.shutdown_timeout = 200ms;
  StartedServer server = Start("127.0.0.1", 0, options);
  auto conn = TestConnection::Dial(server.port);
  ASSERT_TRUE(conn->Send("GET /x HTTP/1.1\r\nHo"));  // a request begun, never completed
  std::this_thread::sleep_for(50ms);

  const auto begin = std::chrono::steady_clock::now();
  server.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  const auto errors = logs_.Messages();
  EXPECT_EQ(logs_.Count("http server shutdown error: context deadline exceeded"), 1);
  EXPECT_EQ(logs_.Count("http server shutdown complete"), 1);
  EXPECT_TRUE(conn->PeerClosed());  // cut off after the time-out
  EXPECT_TRUE(wg_.WaitFor(5s));
}

// The liveness check of a watchdog: what is posted runs on the I/O thread, so a handler that
// blocks holds it back; once the loop has ended, or when it never started, posting refuses.
TEST_F(ServerTest, PostRunsOnTheIoThreadUntilTheLoopEnds) {
  StartedServer server = Start();
  auto busy = TestConnection::Dial(server.port);
  ASSERT_TRUE(busy->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  handler_.entered_.get_future().wait();

  std::promise<void> ran;
  ASSERT_TRUE(server.post([&ran] { ran.set_value(); }));
  auto ran_future = ran.get_future();
  EXPECT_EQ(ran_future.wait_for(200ms), std::future_status::timeout);  // the handler blocks
  handler_.release_.set_value();
  EXPECT_EQ(ran_future.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(busy->ReadReply().has_value());

  server.shutdown();
  EXPECT_TRUE(wg_.WaitFor(5s));
  EXPECT_FALSE(server.post([] { ADD_FAILURE() << "ran after the loop ended"; }));

  StartedServer unbound = Start("127.0.0.1", 70000);
  EXPECT_FALSE(unbound.post([] {}));
  unbound.shutdown();
}

TEST_F(ServerTest, HeaderDeadlineCoversTheWholeHeader) {
  ServerOptions options;
  options.read_header_timeout = 300ms;
  StartedServer server = Start("127.0.0.1", 0, options);

  // A client dripping one header byte every 50 ms is cut off at the deadline.
  auto drip = TestConnection::Dial(server.port, 20ms);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(drip->Send("GET /x HTTP/1.1\r\n"));
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - begin < 3s) {
    std::this_thread::sleep_for(30ms);
    if (!drip->Send("a")) break;
    closed = drip->PeerClosed();
  }
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 2s);

  // A new connection that sends nothing is closed by the same deadline.
  auto silent = TestConnection::Dial(server.port, 3s);
  EXPECT_TRUE(silent->PeerClosed());

  // Between requests a kept-alive connection waits without a deadline.
  auto kept = TestConnection::Dial(server.port);
  ASSERT_TRUE(kept->RoundTrip("GET", "/one").has_value());
  std::this_thread::sleep_for(700ms);
  auto again = kept->RoundTrip("GET", "/two");
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->status, 200);

  server.shutdown();
  EXPECT_TRUE(wg_.WaitFor(5s));
}

TEST_F(ServerTest, MalformedRequestsAndFailingHandlers) {
  StartedServer server = Start();
  struct Case {
    std::string raw;
    int status;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"NOT HTTP\r\n\r\n", 400, true},
      {"GET /x HTTP/1.1\r\nBad Header\r\n\r\n", 400, true},
      {"GET /x HTTP/1.1\r\nX: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431, true},
      {"POST /x HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", 413, true},
      {"GET /throw HTTP/1.1\r\n\r\n", 500, true},
      {"GET /badstatus HTTP/1.1\r\n\r\n", 500, true},
      {"FOO /x HTTP/1.1\r\n\r\n", 200, false},  // any method token reaches the handler
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 40));
    auto conn = TestConnection::Dial(server.port);
    (void)conn->Send(c.raw);  // the server may close before reading all of a large request
    auto reply = conn->ReadReply();
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->status, c.status);
    if (c.closes) {
      EXPECT_TRUE(conn->PeerClosed());
    }
  }
  EXPECT_EQ(logs_.Count("http handler failed"), 2);
  server.shutdown();
  EXPECT_TRUE(wg_.WaitFor(5s));
}

TEST_F(ServerTest, ProducedBodiesLeaveTheIOThreadFree) {
  StartedServer server = Start();
  // Four bodies in production at once, each held at the gate.
  std::vector<TestConnection> held;
  for (int i = 0; i < 4; ++i) {
    auto conn = TestConnection::Dial(server.port);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Send(i == 0 ? "HEAD /produce HTTP/1.1\r\nHost: x\r\n\r\n"
                                  : "GET /produce HTTP/1.1\r\nHost: x\r\n\r\n"));
    held.push_back(std::move(*conn));
  }
  ASSERT_TRUE(handler_.gate_.AwaitWaiting(4));

  // Meanwhile other requests are answered, and a fifth body finds no place.
  auto quick = Fetch(server.port, "GET", "/quick");
  ASSERT_TRUE(quick.has_value()) << quick.error().Text();
  EXPECT_EQ(quick->status, 200);
  auto busy = Fetch(server.port, "GET", "/produce");
  ASSERT_TRUE(busy.has_value()) << busy.error().Text();
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->headers["retry-after"], "1");

  handler_.gate_.Open();
  for (size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(i);
    auto reply = held[i].ReadReply(/*head=*/i == 0);
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->headers["x-produced"], "yes");
    EXPECT_EQ(reply->headers["content-length"], "13");
    EXPECT_EQ(reply->body, i == 0 ? "" : "produced body");
  }
  // The connection stays usable, and the places are free again.
  auto again = held[1].RoundTrip("GET", "/produce");
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->body, "produced body");

  // A producer that throws ends in a 500 answer and a closed connection.
  auto failing = TestConnection::Dial(server.port);
  auto failed = failing->RoundTrip("GET", "/produce-throw");
  ASSERT_TRUE(failed.has_value()) << failed.error().Text();
  EXPECT_EQ(failed->status, 500);
  EXPECT_TRUE(failing->PeerClosed());
  EXPECT_EQ(logs_.Count("http handler failed"), 1);

  server.shutdown();
  EXPECT_TRUE(wg_.WaitFor(5s));
}

TEST_F(ServerTest, ShutdownWaitsForABodyInProduction) {
  StartedServer server = Start();
  auto conn = TestConnection::Dial(server.port);
  ASSERT_TRUE(conn->Send("GET /produce HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(handler_.gate_.AwaitWaiting(1));
  auto shutdown = std::async(std::launch::async, server.shutdown);
  std::this_thread::sleep_for(100ms);  // let the shutdown begin while the body is produced
  EXPECT_EQ(wg_.count(), 1);
  handler_.gate_.Open();
  auto reply = conn->ReadReply();
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->body, "produced body");
  shutdown.get();
  EXPECT_TRUE(conn->PeerClosed());
  EXPECT_TRUE(wg_.WaitFor(5s));
}

// The body a "/stream?<pieces>x<bytes>" request should bring.
std::string StreamedBody(size_t pieces, size_t bytes) {
  std::string body;
  for (size_t i = 0; i < pieces; ++i) body += StreamedPiece(i, bytes);
  return body;
}

TEST_F(ServerTest, StreamedBodiesAreChunkedOnHttp11AndEndWithTheConnectionOnHttp10) {
  StartedServer server = Start();
  struct Case {
    const char* request;
    size_t pieces;
    size_t bytes;
    bool chunked;
    bool closes;
  };
  const Case cases[] = {
      {"GET /stream?3x100000 HTTP/1.1\r\nHost: x\r\n\r\n", 3, 100000, true, false},
      {"GET /stream?0 HTTP/1.1\r\nHost: x\r\n\r\n", 0, 1, true, false},
      {"GET /stream?1x1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1, 1, true, true},
      {"GET /stream?5x70000 HTTP/1.0\r\n\r\n", 5, 70000, false, true},
      {"GET /stream?2x10 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 2, 10, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto conn = TestConnection::Dial(server.port);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Send(c.request));
    auto reply = conn->ReadReply();
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->headers["x-streamed"], "yes");
    EXPECT_EQ(reply->chunked, c.chunked);
    EXPECT_EQ(reply->headers.count("content-length"), 0u);
    EXPECT_EQ(reply->body, StreamedBody(c.pieces, c.bytes));
    if (c.closes) {
      EXPECT_TRUE(conn->PeerClosed());
    } else {
      // The connection serves the next request.
      auto next = conn->RoundTrip("GET", "/next");
      ASSERT_TRUE(next.has_value()) << next.error().Text();
      EXPECT_EQ(next->body, "GET /next q= body= x=");
    }
  }
  EXPECT_EQ(handler_.streams_.started(), static_cast<int>(std::size(cases)));

  // HEAD: the header alone, the body never produced, the connection kept.
  auto conn = TestConnection::Dial(server.port);
  auto head = conn->RoundTrip("HEAD", "/stream?1x10");
  ASSERT_TRUE(head.has_value()) << head.error().Text();
  EXPECT_TRUE(head->chunked);
  EXPECT_EQ(head->body, "");
  auto next = conn->RoundTrip("GET", "/stream?2x3");
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  EXPECT_EQ(next->body, "aaabbb");
  EXPECT_EQ(handler_.streams_.started(), static_cast<int>(std::size(cases)) + 1);

  server.shutdown();
  EXPECT_TRUE(wg_.WaitFor(5s));
}

TEST_F(ServerTest, StreamingProducerThatThrows) {
  StartedServer server = Start();
  // Before its first piece: an ordinary 500 answer.
  auto early = TestConnection::Dial(server.port);
  auto failed = early->RoundTrip("GET", "/stream-throw?0");
  ASSERT_TRUE(failed.has_value()) << failed.error().Text();
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->headers["content-length"], "0");
  EXPECT_TRUE(early->PeerClosed());

  // After it: the connection is cut before the last chunk, so the client sees no whole body.
  auto late = TestConnection::Dial(server.port);
  auto cut = late->RoundTrip("GET", "/stream-throw?2x1000");
  EXPECT_FALSE(cut.has_value());
  EXPECT_EQ(logs_.Count("http handler failed"), 2);

  // Both places are free again: four streams at once are served.
  std::vector<TestConnection> conns;
  for (int i = 0; i < 4; ++i) {
    auto conn = TestConnection::Dial(server.port);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Send("GET /stream?1x5 HTTP/1.1\r\nHost: x\r\n\r\n"));
    conns.push_back(std::move(*conn));
  }
  for (auto& conn : conns) {
    auto reply = conn.ReadReply();
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->status, 200);
  }
  server.shutdown();
  EXPECT_TRUE(wg_.WaitFor(5s));
}

TEST_F(ServerTest, StreamEndsWhenTheClientGoesAwayOrStalls) {
  ServerOptions options;
  options.write_timeout = 300ms;
  StartedServer server = Start("127.0.0.1", 0, options);
  // 1 GiB in pieces of 1 MiB: far more than the socket buffers hold.
  constexpr size_t kPieces = 1024;
  constexpr const char* kRequest = "GET /stream?1024x1048576 HTTP/1.1\r\nHost: x\r\n\r\n";

  // A client that never reads: the write time-out ends the body and closes the connection.
  auto stalled = TestConnection::Dial(server.port);
  ASSERT_TRUE(stalled->Send(kRequest));
  ASSERT_TRUE(handler_.streams_.AwaitEnded(1));
  EXPECT_TRUE(handler_.streams_.refused());
  EXPECT_LT(handler_.streams_.taken(), kPieces);

  // A client that goes away once it has asked: the pieces after its reset are refused.
  {
    auto gone = TestConnection::Dial(server.port);
    ASSERT_TRUE(gone->Send(kRequest));
  }
  ASSERT_TRUE(handler_.streams_.AwaitEnded(2));
  EXPECT_TRUE(handler_.streams_.refused());
  EXPECT_LT(handler_.streams_.taken(), kPieces);

  // A slow client that keeps reading gets the whole body.
  auto slow = TestConnection::Dial(server.port, 10s);
  slow->ReadSlowly(size_t{64} << 10, 2ms);
  auto whole = slow->RoundTrip("GET", "/stream?40x100000");
  ASSERT_TRUE(whole.has_value()) << whole.error().Text();
  EXPECT_EQ(whole->body, StreamedBody(40, 100000));

  server.shutdown();
  EXPECT_TRUE(wg_.WaitFor(5s));
}

}  // namespace
}  // namespace varnel::async
