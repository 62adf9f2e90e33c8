// File: varnel/snmp/net/udp.h
//
// Datagrams for many SNMP peers over a few shared, unconnected UDP sockets.
//
// One `Socket` per address family serves every device of that family: requests go out in
// batches (sendmmsg), answers come in batches (recvmmsg), and the caller tells answers apart
// by their source `Endpoint` and their request ids. A wake of the loop therefore costs a few
// system calls for many datagrams instead of one or more per datagram.
//
//   Result<Endpoint> peer = ParseEndpoint("10.0.0.5", 161);
//   Result<Socket> socket = Socket::Open(peer->Family(), kReceiveBufferBytes);
//   socket->Queue(*peer, bytes);             // copied; sent by the next Flush
//   socket->Flush();                         // one sendmmsg per kBatch datagrams
//   Receiver receiver;
//   size_t n = receiver.Read(*socket);       // up to kBatch datagrams, never blocks
//   for (const Datagram& d : receiver.Received()) ... d.from, d.bytes, d.truncated
//
// Thread contract: a Socket and a Receiver belong to one thread (the engine's loop).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/base/error.h"

namespace varnel::snmp::net {

// The most datagrams one sendmmsg or recvmmsg call moves.
inline constexpr size_t kBatch = 64;
// The largest datagram read whole: the largest UDP payload over IPv4. A longer one (possible
// over IPv6 jumbograms only) arrives truncated and is marked so.
inline constexpr size_t kMaxDatagram = 65507;
// The receive buffer asked for: room for a burst of answers from thousands of devices that
// were asked within one millisecond (about 4,000 answers of 1.5 KB).
inline constexpr int kReceiveBufferBytes = 8 << 20;

// A peer's IP address and UDP port, compared by value.
class Endpoint {
 public:
  Endpoint() = default;
  static Endpoint FromSockaddr(const sockaddr_storage& addr, socklen_t len);

  [[nodiscard]] int Family() const { return addr_.ss_family; }
  [[nodiscard]] const sockaddr* Addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  [[nodiscard]] socklen_t Length() const { return len_; }
  [[nodiscard]] uint16_t Port() const;
  // "10.0.0.5:161", "[fe80::1]:161".
  [[nodiscard]] std::string ToString() const;

  friend bool operator==(const Endpoint& a, const Endpoint& b);

 private:
  sockaddr_storage addr_{};
  socklen_t len_ = 0;
};

// A numeric IPv4 or IPv6 address (no brackets, no name lookup) and a port.
Result<Endpoint> ParseEndpoint(std::string_view numeric_host, uint16_t port);

// One received datagram; its bytes live in the Receiver until its next Read.
struct Datagram {
  Endpoint from;
  std::span<const uint8_t> bytes;
  bool truncated = false;  // longer than kMaxDatagram: the bytes are not the whole message
};

class Socket {
 public:
  // An unbound-port (the kernel picks it) UDP socket of `family` (AF_INET or AF_INET6),
  // non-blocking and close-on-exec, its receive buffer asked to be `receive_buffer` bytes (the
  // kernel may grant less).
  static Result<Socket> Open(int family, int receive_buffer);
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] int Family() const { return family_; }
  // The receive buffer the kernel granted, in bytes.
  [[nodiscard]] int ReceiveBuffer() const;

  // Copies `bytes` for `to` into the send queue.
  void Queue(const Endpoint& to, std::span<const uint8_t> bytes);
  // Sends every queued datagram. A datagram the kernel refuses (an unreachable network, a
  // full buffer) is dropped and counted in the result; the queue is empty afterwards.
  size_t Flush();
  [[nodiscard]] size_t Queued() const { return queued_.size(); }

 private:
  Socket(int fd, int family) : fd_(fd), family_(family) {}
  struct Out {
    Endpoint to;
    size_t offset;
    size_t length;
  };
  int fd_ = -1;
  int family_ = AF_UNSPEC;
  std::vector<Out> queued_;
  std::vector<uint8_t> bytes_;  // the queued datagrams, one after the other
};

class Receiver {
 public:
  Receiver();
  // Reads the datagrams waiting on `socket`, at most kBatch; 0 when none is waiting (or the
  // socket failed: the error is not the caller's to handle, the next wake tries again).
  size_t Read(const Socket& socket);
  [[nodiscard]] std::span<const Datagram> Received() const { return {received_.data(), count_}; }

 private:
  // One slot per datagram of a batch; pages of a slot are touched only as far as a datagram
  // fills it.
  std::unique_ptr<uint8_t[]> slots_;
  std::array<sockaddr_storage, kBatch> from_{};
  std::array<Datagram, kBatch> received_{};
  size_t count_ = 0;
};

}  // namespace varnel::snmp::net
