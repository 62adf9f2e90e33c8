/*
 * Relays UDP datagrams between loopback clients and one target port, with an optional delay on
 * requests or with requests dropped. Start binds the listening socket and launches the thread that
 * runs Serve, which owns the client table and the delay queue, so neither needs a lock. Control
 * calls reach that thread only through atomics, read as each request arrives. Replies skip the
 * queue and go straight back to the client whose upstream socket received them.
 */
#include "tests/fault/udp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <vector>

#include <fmt/format.h>

namespace varnel::fault {
namespace {

using Clock = std::chrono::steady_clock;

// Upstream sockets are made per client address; a run of a test needs a handful.
constexpr size_t kMaxClients = 64;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

int BoundSocket(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = Loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Packs address and port into 48 distinct bits, so two clients never share a key. Both stay in
// network byte order, which is fine for a lookup key.
uint64_t Key(const sockaddr_in& a) { return (uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port; }

}  // namespace

Result<std::unique_ptr<UdpProxy>> UdpProxy::Start(uint16_t target_port) {
  const int fd = BoundSocket(0);
  if (fd < 0) return Fail(Error("udp proxy: cannot bind 127.0.0.1"));
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return Fail(Error("udp proxy: getsockname failed"));
  }
  std::unique_ptr<UdpProxy> proxy(new UdpProxy(fd, ntohs(addr.sin_port), target_port));
  // The thread holds a raw pointer to the proxy, which stays valid because the destructor joins
  // before the members go away.
  proxy->thread_ = std::jthread([p = proxy.get()](std::stop_token stop) { p->Serve(stop); });
  return proxy;
}

UdpProxy::~UdpProxy() {
  // The join must come before the close, since Serve still polls and sends on fd_ until it
  // returns.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

std::string UdpProxy::Address() const { return fmt::format("127.0.0.1:{}", port_); }

void UdpProxy::Serve(std::stop_token stop) {
  struct Client {
    sockaddr_in addr;
    int upstream;
  };
  struct Pending {
    Clock::time_point due;
    int upstream;
    std::vector<uint8_t> bytes;
  };
  std::map<uint64_t, Client> clients;
  std::deque<Pending> pending;  // requests waiting for their delay, in arrival order
  std::vector<uint8_t> buf(65536);
  const sockaddr_in target = Loopback(target_port_);

  while (!stop.stop_requested()) {
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    // Runs parallel to fds, with a null entry for the listening socket. The pointers survive the
    // insertion below because map nodes do not move.
    std::vector<const Client*> owners{nullptr};
    for (const auto& [key, client] : clients) {
      fds.push_back({client.upstream, POLLIN, 0});
      owners.push_back(&client);
    }
    int wait_ms = 20;
    if (!pending.empty()) {
      // Rounds up so that 0.4 ms left waits 1 ms instead of spinning at 0. The clamp turns an
      // overdue -5 into 0 and 900 into 20, which keeps stop requests noticed promptly.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(pending.front().due - Clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 20));
    }
    ::poll(fds.data(), fds.size(), wait_ms);

    while (!pending.empty() && pending.front().due <= Clock::now()) {
      const Pending& p = pending.front();
      ::sendto(p.upstream, p.bytes.data(), p.bytes.size(), 0,
               reinterpret_cast<const sockaddr*>(&target), sizeof target);
      relayed_.fetch_add(1);
      pending.pop_front();
    }
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n > 0) {
        auto it = clients.find(Key(from));
        if (it == clients.end() && clients.size() < kMaxClients) {
          const int up = BoundSocket(0);
          if (up >= 0) it = clients.emplace(Key(from), Client{from, up}).first;
        }
        // Checked on arrival only, so requests already queued still go out after Hold().
        if (hold_.load()) {
          held_.fetch_add(1);
        } else if (it != clients.end()) {
          pending.push_back({Clock::now() + std::chrono::milliseconds(delay_ms_.load()),
                             it->second.upstream,
                             std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
        }
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      const sockaddr_in& to = owners[i]->addr;
      ::sendto(fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
    }
  }
  for (const auto& [key, client] : clients) ::close(client.upstream);
}

}  // namespace varnel::fault
