/*
 * Implements UDP endpoints and batched datagram I/O on non-blocking sockets. Socket::Queue packs
 * payloads into one byte vector and notes each offset and length; Flush then points iovec entries
 * at them and hands up to kBatch at a time to sendmmsg. Receiver::Read goes the other way:
 * recvmmsg fills fixed slots, and each result becomes a Datagram whose span points into its slot.
 * Endpoint carries the socket address in both directions, built from text by ParseEndpoint or from
 * the kernel's report by FromSockaddr.
 */
#include "varnel/snmp/net/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <net/if.h>

namespace varnel::snmp::net {

Endpoint Endpoint::FromSockaddr(const sockaddr_storage& addr, socklen_t len) {
  Endpoint e;
  e.addr_ = addr;
  // The kernel can report a length larger than the buffer it was given, so the length is capped at
  // the storage.
  e.len_ = std::min<socklen_t>(len, sizeof addr);
  return e;
}

uint16_t Endpoint::Port() const {
  if (addr_.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&addr_)->sin_port);
  }
  if (addr_.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr_)->sin6_port);
  }
  // Other families, including the zero one of a default Endpoint, give port 0.
  return 0;
}

std::string Endpoint::ToString() const {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (addr_.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr_);
    ::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
    return fmt::format("{}:{}", text.data(), Port());
  }
  if (addr_.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr_);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size());
    return fmt::format("[{}]:{}", text.data(), Port());
  }
  return "?";
}

// Compares fields, not raw storage, so padding and the IPv6 flow label do not count. The scope id
// does: fe80::1 on two interfaces is two peers. Endpoints of other families never compare equal.
bool operator==(const Endpoint& a, const Endpoint& b) {
  if (a.addr_.ss_family != b.addr_.ss_family) return false;
  if (a.addr_.ss_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a.addr_);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b.addr_);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.addr_.ss_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.addr_);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.addr_);
    return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

Result<Endpoint> ParseEndpoint(std::string_view numeric_host, uint16_t port) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string host(numeric_host);
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* in = reinterpret_cast<sockaddr_in*>(&addr);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else {
    // A zone ("fe80::1%eth0") names the interface of a link-local address.
    const size_t percent = host.find('%');
    // For "fe80::1%eth0" percent is 7, so this is "fe80::1" and the zone below is "eth0". Without
    // a zone percent is npos and substr keeps the whole text.
    const std::string address = host.substr(0, percent);
    if (::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1) {
      return Fail(Errorf("not a numeric IP address: {}", host));
    }
    if (percent != std::string::npos) {
      const std::string zone = host.substr(percent + 1);
      const unsigned index = ::if_nametoindex(zone.c_str());
      if (index == 0) return Fail(Errorf("unknown interface in address: {}", host));
      in6->sin6_scope_id = index;
    }
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  }
  return Endpoint::FromSockaddr(addr, len);
}

Result<Socket> Socket::Open(int family, int receive_buffer) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return Fail(Errorf("udp socket: {}", std::strerror(errno)));
  // Root may go beyond the system's limit for the receive buffer; others get up to it.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof receive_buffer) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  return Socket(fd, family);
}

// The source is left with fd -1, so its destructor closes nothing and the descriptor has one
// owner.
Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      family_(other.family_),
      queued_(std::move(other.queued_)),
      bytes_(std::move(other.bytes_)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before it is overwritten, or it would leak. Datagrams still
    // queued here are discarded, not sent.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    family_ = other.family_;
    queued_ = std::move(other.queued_);
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

int Socket::ReceiveBuffer() const {
  int size = 0;
  socklen_t len = sizeof size;
  if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) return 0;
  return size;
}

void Socket::Queue(const Endpoint& to, std::span<const uint8_t> bytes) {
  // The offset is taken before the insert: payloads of 3 and 5 bytes get offsets 0 and 3. A
  // pointer would not do, as bytes_ may reallocate while it grows.
  queued_.push_back({to, bytes_.size(), bytes.size()});
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

size_t Socket::Flush() {
  size_t dropped = 0;
  std::array<mmsghdr, kBatch> headers{};
  std::array<iovec, kBatch> iov{};
  size_t next = 0;
  while (next < queued_.size()) {
    const size_t n = std::min(kBatch, queued_.size() - next);
    for (size_t i = 0; i < n; ++i) {
      Out& out = queued_[next + i];
      iov[i].iov_base = bytes_.data() + out.offset;
      iov[i].iov_len = out.length;
      msghdr& h = headers[i].msg_hdr;
      // The arrays are reused from round to round, so each header starts again from zero.
      h = msghdr{};
      h.msg_name = const_cast<sockaddr*>(out.to.Addr());
      h.msg_namelen = out.to.Length();
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
    }
    // Returns how many datagrams went out, and fails only when the first one does. If entry 10 of
    // 150 is refused, the first call returns 10, the next starts at entry 10 and fails, and
    // sending resumes at 11.
    const int sent = ::sendmmsg(fd_, headers.data(), static_cast<unsigned>(n), 0);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // The first datagram was refused (an unreachable destination, a full buffer): it is
      // dropped, the rest go on.
      ++dropped;
      ++next;
      continue;
    }
    next += static_cast<size_t>(sent);
  }
  queued_.clear();
  bytes_.clear();
  return dropped;
}

// Holds 64 slots of 65507 bytes, about 4 MB, left uninitialized because zeroing would touch every
// page.
Receiver::Receiver() : slots_(std::make_unique_for_overwrite<uint8_t[]>(kBatch * kMaxDatagram)) {}

size_t Receiver::Read(const Socket& socket) {
  std::array<mmsghdr, kBatch> headers{};
  std::array<iovec, kBatch> iov{};
  for (size_t i = 0; i < kBatch; ++i) {
    iov[i].iov_base = slots_.get() + i * kMaxDatagram;
    iov[i].iov_len = kMaxDatagram;
    msghdr& h = headers[i].msg_hdr;
    h.msg_name = &from_[i];
    // The kernel overwrites this with the sender's address length, so it is set again for each
    // read.
    h.msg_namelen = sizeof from_[i];
    h.msg_iov = &iov[i];
    h.msg_iovlen = 1;
  }
  int got = -1;
  do {
    got = ::recvmmsg(socket.fd(), headers.data(), kBatch, MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  // An error and an empty socket both end as 0, which also hides the previous batch from
  // Received().
  count_ = got > 0 ? static_cast<size_t>(got) : 0;
  for (size_t i = 0; i < count_; ++i) {
    // Keeps the span inside its slot. An empty datagram is valid in UDP and still counts, with
    // length 0.
    const size_t length = std::min<size_t>(headers[i].msg_len, kMaxDatagram);
    received_[i].from = Endpoint::FromSockaddr(from_[i], headers[i].msg_hdr.msg_namelen);
    received_[i].bytes = std::span<const uint8_t>(slots_.get() + i * kMaxDatagram, length);
    received_[i].truncated = (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
  }
  return count_;
}

}  // namespace varnel::snmp::net
