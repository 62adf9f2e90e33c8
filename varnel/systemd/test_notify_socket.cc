/*
 * Binds a Unix datagram socket to a file path or an abstract name and keeps the address text a
 * sender needs. Both factories go through one bind helper, then fill an object that owns the
 * descriptor and, for a path, the socket file. Receiving polls first and then reads without
 * blocking, so draining is receiving with a zero timeout until nothing comes.
 */
#include "varnel/systemd/test_notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace varnel::systemd::testing {
namespace {

Result<int> BoundSocket(const sockaddr_un& addr, socklen_t len) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Fail(Errorf("bind: {}", std::strerror(err)));
  }
  return fd;
}

}  // namespace

Result<TestNotifySocket> TestNotifySocket::AtPath(std::string path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, which leaves room for the terminating zero.
  if (path.size() >= sizeof(addr.sun_path)) return Fail(Errorf("path too long: {}", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  auto fd = BoundSocket(addr, sizeof(addr));
  if (!fd) return Fail(fd.error());
  TestNotifySocket s;
  s.fd_ = *fd;
  s.address_ = path;
  s.path_ = std::move(path);
  return s;
}

Result<TestNotifySocket> TestNotifySocket::Abstract() {
  static std::atomic<int> counter{0};
  const std::string name = "varnel-test-notify-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // For an abstract name the length is significant: it covers the leading zero byte and the name.
  // Passing sizeof(addr) would make the trailing zeros part of the name.
  auto fd =
      BoundSocket(addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
  if (!fd) return Fail(fd.error());
  TestNotifySocket s;
  s.fd_ = *fd;
  s.address_ = "@" + name;
  return s;
}

// The source is left with -1 and an empty path, so its destructor neither closes the descriptor
// nor unlinks the file.
TestNotifySocket::TestNotifySocket(TestNotifySocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      address_(std::move(other.address_)),
      path_(std::exchange(other.path_, {})) {}

TestNotifySocket::~TestNotifySocket() {
  Close();
  if (!path_.empty()) ::unlink(path_.c_str());
}

void TestNotifySocket::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::optional<std::string> TestNotifySocket::Receive(std::chrono::milliseconds timeout) const {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> TestNotifySocket::Drain() const {
  std::vector<std::string> out;
  while (auto m = Receive(std::chrono::milliseconds(0))) out.push_back(std::move(*m));
  return out;
}

}  // namespace varnel::systemd::testing
