/*
 * Blocking POSIX sockets carry the client: Dial connects, Send writes raw bytes, and ReadReply
 * takes one reply off the front of buf_, calling Fill whenever the buffer runs short. Bytes
 * received beyond the current reply stay in buf_ and begin the next one, which is how pipelined
 * replies are read in order. RoundTrip joins Send and ReadReply, and Fetch does the same on a
 * connection of its own. The free functions below give test servers a listening socket, a port
 * number and a bounded wait.
 */
#include "varnel/async/test_http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace varnel::async::testing {
namespace {

// Reads errno, so it has to run before any other call that could change it.
Error Errno(std::string_view what) { return Errorf("{}: {}", what, std::strerror(errno)); }

// Port 0 asks the kernel to choose a port at bind; getsockname then tells which one.
sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

Result<TestConnection> TestConnection::Dial(int port, std::chrono::milliseconds receive_timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errno("socket"));
  // From here conn owns fd, so each later return on failure closes it. The error text is built
  // before that close can change errno.
  TestConnection conn(fd);
  // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us. The kernel
  // takes an all-zero timeval as no time-out at all.
  const timeval tv{static_cast<time_t>(receive_timeout.count() / 1000),
                   static_cast<suseconds_t>((receive_timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Without TCP_NODELAY the kernel may hold back a small write while earlier data is
  // unacknowledged, which would blur tests that send a request in pieces.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(Errno("connect"));
  }
  return conn;
}

// The source is left with fd -1, so its destructor does not close the descriptor that now belongs
// here.
TestConnection::TestConnection(TestConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buf_(std::move(other.buf_)),
      read_size_(other.read_size_),
      read_pause_(other.read_pause_) {}

TestConnection& TestConnection::operator=(TestConnection&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buf_ = std::move(other.buf_);
    read_size_ = other.read_size_;
    read_pause_ = other.read_pause_;
  }
  return *this;
}

TestConnection::~TestConnection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<> TestConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test process. send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("send"));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Returns after one successful recv, however few bytes it gave, so callers loop until they have
// enough. End of stream counts as a failure, which keeps those loops from spinning on a closed
// connection; a time-out arrives as a recv error.
Result<> TestConnection::Fill() {
  std::vector<char> chunk(read_size_);
  if (read_pause_.count() > 0) std::this_thread::sleep_for(read_pause_);
  while (true) {
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n > 0) {
      buf_.append(chunk.data(), static_cast<size_t>(n));
      return {};
    }
    if (n == 0) return Fail(Error("connection closed by peer"));
    if (errno == EINTR) continue;
    return Fail(Errno("recv"));
  }
}

Result<HttpReply> TestConnection::ReadReply(bool head) {
  size_t end;
  // Searches the whole buffer again after each read, so a terminator split between two reads is
  // still found.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (auto r = Fill(); !r) return Fail(std::move(r.error()));
  }
  HttpReply reply;
  std::string_view header(buf_.data(), end);
  size_t eol = header.find("\r\n");
  const std::string_view status_line = header.substr(0, eol);
  // Twelve characters are the shortest line with a full status: in "HTTP/1.1 200" the code sits at
  // offset 9, three characters long.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) {
    return Fail(Errorf("bad status line {:?}", status_line));
  }
  reply.status = std::stoi(std::string(status_line.substr(9, 3)));
  // Worked out now because status_line points into buf_, which is erased below before http10 is
  // used.
  const bool http10 = status_line.starts_with("HTTP/1.0");
  // The last header line has no CRLF within `header`; eol is then npos, substr takes the rest, and
  // the loop ends after that line.
  while (eol != std::string_view::npos) {
    header.remove_prefix(eol + 2);
    eol = header.find("\r\n");
    const std::string_view line = header.substr(0, eol);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    // Lower-casing lets the lookups below match any spelling. The unsigned char parameter matters:
    // tolower is undefined for negative values.
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    // When a name repeats, the last value wins.
    reply.headers[name] = std::string(value);
  }
  // Drops the header and its blank line, so buf_ now starts at the body.
  buf_.erase(0, end + 4);
  if (auto it = reply.headers.find("transfer-encoding"); it != reply.headers.end()) {
    reply.chunked = it->second == "chunked";
    // Chunked framing takes precedence over a Content-Length. For HEAD the flag is still recorded,
    // but no chunks are awaited.
    if (!head && reply.chunked) {
      if (auto r = ReadChunked(reply.body); !r) return Fail(std::move(r.error()));
      return reply;
    }
  }
  const bool bodiless = head || reply.status < 200 || reply.status == 204 || reply.status == 304;
  if (!bodiless && !reply.headers.contains("content-length") && !reply.chunked &&
      (reply.headers["connection"] == "close" || http10)) {
    // The body ends where the connection does.
    while (Fill().has_value()) {
    }
    reply.body = std::move(buf_);
    buf_.clear();
    return reply;
  }
  // Stays 0 for HEAD or when no length was sent, which gives an empty body without another read.
  size_t length = 0;
  if (auto it = reply.headers.find("content-length"); it != reply.headers.end() && !head) {
    length = std::stoul(it->second);
  }
  while (buf_.size() < length) {
    if (auto r = Fill(); !r) return Fail(std::move(r.error()));
  }
  // Takes exactly `length` bytes; anything after them belongs to the next reply.
  reply.body = buf_.substr(0, length);
  buf_.erase(0, length);
  return reply;
}

// Each turn takes one chunk off buf_. For "5\r\nhello\r\n0\r\n\r\n" the first turn reads size 5,
// waits for 7 bytes and appends "hello"; the second reads size 0 and returns.
Result<> TestConnection::ReadChunked(std::string& body) {
  constexpr int kHex = 16;
  while (true) {
    size_t eol;
    while ((eol = buf_.find("\r\n")) == std::string::npos) {
      if (auto r = Fill(); !r) return r;
    }
    const std::string size_line = buf_.substr(0, eol);
    size_t size = 0;
    try {
      // stoul stops at the first character that is not a hex digit, so an extension is ignored:
      // "1a;x=y" gives 26.
      size = std::stoul(size_line, nullptr, kHex);
    } catch (const std::exception&) {
      return Fail(Errorf("bad chunk size {:?}", size_line));
    }
    buf_.erase(0, eol + 2);
    while (buf_.size() < size + 2) {
      if (auto r = Fill(); !r) return r;
    }
    if (buf_.compare(size, 2, "\r\n") != 0) return Fail(Error("chunk without its CRLF"));
    body.append(buf_, 0, size);
    buf_.erase(0, size + 2);
    // Tested only after the closing CRLF has been checked and erased, so that buf_ starts at the
    // next reply.
    if (size == 0) return {};  // the last chunk (no trailer fields are sent)
  }
}

Result<HttpReply> TestConnection::RoundTrip(std::string_view method, std::string_view target,
                                            std::string_view body) {
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n", method, target);
  if (!body.empty()) request += fmt::format("Content-Length: {}\r\n", body.size());
  request += "\r\n";
  request += body;
  if (auto r = Send(request); !r) return Fail(std::move(r.error()));
  // ReadReply cannot tell from the bytes that a reply answers HEAD; without the flag it would wait
  // for a body that never comes.
  return ReadReply(method == "HEAD");
}

bool TestConnection::PeerClosed() {
  // Unread bytes already buffered mean that the peer did send something.
  if (!buf_.empty()) return false;
  char c;
  while (true) {
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 0) return true;
    // The byte read here is not put back into buf_, so the connection is of no use for ReadReply
    // afterwards.
    if (n > 0) return false;
    if (errno == EINTR) continue;
    // A time-out gives a different errno and so returns false: the peer is still connected.
    return errno == ECONNRESET;
  }
}

Result<HttpReply> Fetch(int port, std::string_view method, std::string_view target) {
  auto conn = TestConnection::Dial(port);
  if (!conn) return Fail(std::move(conn.error()));
  return conn->RoundTrip(method, target);
}

// On success the caller owns the descriptor and must close it.
LoopbackListener ListenOnLoopback() {
  constexpr int kBacklog = 16;
  LoopbackListener out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, kBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return out;
  }
  // Filled in only once every step has succeeded, so a failure returns the defaults, fd -1 and
  // port 0.
  out.fd = fd;
  out.port = ntohs(addr.sin_port);
  return out;
}

bool ReadableSoon(int fd) {
  constexpr int kWaitMs = 50;
  pollfd p{fd, POLLIN, 0};
  // A time-out (0) and a failed or interrupted poll (-1) both give false, so callers should ask
  // again in a loop.
  return ::poll(&p, 1, kWaitMs) > 0;
}

// The port is released before returning, so another process may take it first. Returns 0 on
// failure.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace varnel::async::testing
