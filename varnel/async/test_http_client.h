// File: varnel/async/test_http_client.h
//
// A minimal HTTP/1.1 client over plain sockets, for tests that talk to a server on loopback:
// it sends exactly the bytes a test gives (so tests can leave connections idle, send half a
// header or pipeline requests) and parses replies with a Content-Length, chunked replies
// (HttpReply::chunked tells) and replies that end where the server closes the connection.
//
//   auto conn = TestConnection::Dial(port);
//   auto reply = conn->RoundTrip("GET", "/livez");
//   EXPECT_EQ(reply->status, 200);
//
// Connects to 127.0.0.1 only. Every read waits at most the connection's receive time-out.
// Thread contract: one TestConnection per thread.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "varnel/base/error.h"

namespace varnel::async::testing {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;                            // a chunked body decoded
  bool chunked = false;
};

class TestConnection {
 public:
  static Result<TestConnection> Dial(
      int port, std::chrono::milliseconds receive_timeout = std::chrono::seconds(5));
  TestConnection(TestConnection&& other) noexcept;
  TestConnection& operator=(TestConnection&& other) noexcept;
  ~TestConnection();

  Result<> Send(std::string_view bytes);
  // Reads one reply. A reply to HEAD has no body whatever its Content-Length says. A reply
  // with neither a length nor chunks, closing the connection, is read up to the close.
  Result<HttpReply> ReadReply(bool head = false);
  // From now on each read takes at most `bytes` and waits `pause` first: a slow client.
  void ReadSlowly(size_t bytes, std::chrono::milliseconds pause) {
    read_size_ = bytes;
    read_pause_ = pause;
  }
  // Sends one keep-alive request ("Host: localhost", a Content-Length when there is a body)
  // and reads its reply.
  Result<HttpReply> RoundTrip(std::string_view method, std::string_view target,
                              std::string_view body = {});
  // True when the peer has closed the connection (EOF or reset) within the receive time-out
  // and sent nothing before that.
  bool PeerClosed();

 private:
  explicit TestConnection(int fd) : fd_(fd) {}
  Result<> Fill();  // reads more bytes into buf_

  // Reads a chunked body (after the header) into `body`.
  Result<> ReadChunked(std::string& body);

  int fd_ = -1;
  std::string buf_;
  size_t read_size_ = 4096;
  std::chrono::milliseconds read_pause_{0};
};

// One request on a fresh connection.
Result<HttpReply> Fetch(int port, std::string_view method, std::string_view target);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// A TCP socket listening on 127.0.0.1 at a free port; fd -1 when none could be made.
struct LoopbackListener {
  int fd = -1;
  int port = 0;
};
LoopbackListener ListenOnLoopback();

// Whether `fd` is readable (or has a connection to accept) within 50 ms: the bounded wait of
// test servers that must notice a stop request promptly.
bool ReadableSoon(int fd);

}  // namespace varnel::async::testing
