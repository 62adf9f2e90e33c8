/*
 * Plays an HTTP server on one background thread, which accepts a connection, serves it to its end
 * and only then takes the next. Received bytes collect in a buffer from which a header and then
 * its body are cut; the request is recorded, and the mode decides what goes back. Tests steer the
 * thread through atomics and get the recorded requests as a copy made under the lock. The
 * listening socket belongs to the thread from its start until the destructor has joined it.
 */
#include "tests/clients/receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace varnel::clients::testing {
namespace {

// The receive buffer of a slowly reading connection (the kernel doubles it). Much smaller, and
// the window updates wait on delayed acknowledgements: the reads, not the pauses, set the pace.
constexpr int kSmallReceiveBuffer = 32 * 1024;

// Waits at most 50 ms, which bounds how long a loop goes without looking at the stop request and
// the mode. A closed peer also counts as readable; the recv that follows then reports the end.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 50) > 0;
}

// The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Takes the header without its closing blank line. For "PUT /devicestatus HTTP/1.1" the spaces are
// at 3 and 17, so the method is the first 3 characters and the target the 13 between them.
ReceivedRequest ParseHeader(const std::string& head) {
  ReceivedRequest r;
  size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.rfind(' ');
  r.method = request_line.substr(0, sp1);
  r.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    // The last line has no line break after it: line_end is then npos, substr clamps the huge
    // length to the rest of the text, and the loop ends after this pass.
    const std::string line = head.substr(start, line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // A header that occurs twice keeps its last value.
    r.headers[Lower(line.substr(0, colon))] = value;
  }
  return r;
}

// Sends all of `data`; false when the connection failed.
bool Send(int conn, const std::string& data) {
  // A short count is treated as a failure, and MSG_NOSIGNAL turns a write to a closed connection
  // into an error instead of a SIGPIPE that would end the test program.
  return ::send(conn, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// A listening socket on 127.0.0.1:`port` (0: any free port); -1 on failure.
int Listen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Reusing the address lets the same port be bound again after a refusing phase, while old
  // connections on it may still be in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Receiver::Receiver() {
  fd_ = Listen(0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Started last, when fd_ and port_ are set. If listening failed, the thread is never started,
  // and the destructor finds nothing to join.
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

Receiver::~Receiver() {
  thread_.request_stop();
  // Serve may close or replace fd_, so the thread must have ended before the socket is closed
  // here.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::vector<ReceivedRequest> Receiver::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void Receiver::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Refusing means not listening at all; the port is taken again when the mode changes.
    if (mode_.load() == Mode::kRefuse) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // Comes back from refusing on the port the test already knows. If the bind fails, it is tried
    // again every 20 ms.
    if (fd_ < 0 && (fd_ = Listen(port_)) < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (!Readable(fd_)) continue;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    accepted_.fetch_add(1);
    const int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (slow_bytes_.load() > 0) {
      const int small = kSmallReceiveBuffer;
      ::setsockopt(conn, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ServeConnection(stop, conn);
    ::close(conn);
  }
}

void Receiver::ServeConnection(std::stop_token stop, int conn) {
  std::string buffer;
  // Pace is fixed for the life of the connection, whereas the mode is read anew for each request.
  const size_t slow_bytes = slow_bytes_.load();
  const std::chrono::microseconds slow_pause = slow_pause_.load();
  // Reads more bytes; false when the client closed the connection or the test ends.
  auto fill = [&]() {
    while (!stop.stop_requested()) {
      if (mode_.load() == Mode::kRefuse) return false;  // drops a kept-alive connection
      if (!Readable(conn)) continue;
      char chunk[4096];
      size_t want = sizeof chunk;
      if (slow_bytes > 0) {
        std::this_thread::sleep_for(slow_pause);
        want = std::min(want, slow_bytes);
      }
      // Zero means that the client closed the connection, a negative value that it failed; both
      // end the connection.
      const ssize_t n = ::recv(conn, chunk, want, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
    return false;
  };
  while (!stop.stop_requested()) {
    // The buffer may already hold the start of the next request, so it is searched before more is
    // read.
    const size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (!fill()) return;
      continue;
    }
    ReceivedRequest request = ParseHeader(buffer.substr(0, end));
    buffer.erase(0, end + 4);
    // Read once the header is complete, so a change made while the body arrives applies from the
    // next request. Only kRefuse acts at once, through fill.
    const Mode mode = mode_.load();
    if (mode == Mode::kCloseMidRequest) {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(request));
      return;
    }
    // Without a Content-Length the request is taken to have no body.
    const size_t length = request.headers.count("content-length")
                              ? std::strtoul(request.headers["content-length"].c_str(), nullptr, 10)
                              : 0;
    while (buffer.size() < length) {
      // A request whose body never completes is not recorded.
      if (!fill()) return;
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    {
      // Recorded before anything is sent, so a client that has its answer will find the request in
      // requests().
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(request));
    }
    if (mode == Mode::kHang) {
      while (fill()) {
      }
      return;
    }
    if (mode == Mode::kCloseMidAnswer) {
      ::send(conn, "HTTP/1.1 20", 11, MSG_NOSIGNAL);
      return;
    }
    const int status = status_.load();
    const std::string status_line = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    // Waits for the client to give up on the connection.
    const auto linger = [&] {
      while (fill()) {
      }
    };
    switch (mode) {
      case Mode::kHeadThenStall:
        Send(conn, status_line + "Content-Length: 100\r\n\r\n");
        linger();
        return;
      case Mode::kHeadThenClose:
        Send(conn, status_line + "Content-Length: 100\r\n\r\nok");
        return;
      case Mode::kShortBody:
        Send(conn, status_line + "Content-Length: 100\r\n\r\nok");
        linger();
        return;
      case Mode::kLongBody:
        // Of the 9 bytes sent, 2 belong to the answer. The other 7 stay on the open connection,
        // ahead of the answer to the next request.
        if (!Send(conn, status_line + "Content-Length: 2\r\n\r\nok-excess")) return;
        continue;
      default:
        break;
    }
    // A 204 answer has no body; the others carry a short one the client must skip. A redirect
    // names where to go.
    const std::string location =
        status >= 300 && status <= 399 ? std::string("Location: /moved\r\n") : std::string();
    // With status 302 this gives the status line, the Location header, a length of 2 and "ok";
    // with 204 the blank line follows the status line directly.
    const std::string response =
        status_line + location +
        (status == 204 ? std::string("\r\n") : std::string("Content-Length: 2\r\n\r\nok"));
    if (!Send(conn, response)) return;
    // No header announced the close, so the client learns of it only from the connection itself.
    if (mode == Mode::kAnswerThenClose) return;
  }
}

}  // namespace varnel::clients::testing
