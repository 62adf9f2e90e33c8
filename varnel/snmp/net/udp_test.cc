#include "varnel/snmp/net/udp.h"

#include <arpa/inet.h>
#include <poll.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnel::snmp::net {
namespace {

// The local address a socket of the loopback family got, as an Endpoint.
Endpoint LocalEndpoint(const Socket& socket) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  EXPECT_EQ(::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Endpoint e = Endpoint::FromSockaddr(addr, len);
  // Unbound sockets get their address with the first send; until then it is the wildcard.
  Result<Endpoint> loop = ParseEndpoint(socket.Family() == AF_INET ? "127.0.0.1" : "::1", e.Port());
  return loop.has_value() ? *loop : e;
}

bool WaitReadable(const Socket& socket) {
  pollfd p{socket.fd(), POLLIN, 0};
  return ::poll(&p, 1, 2000) == 1;
}

TEST(EndpointTest, ParsesNumericAddressesAndComparesByValue) {
  const struct {
    std::string host;
    uint16_t port;
    std::string text;  // empty: refused
  } cases[] = {
      {"127.0.0.1", 161, "127.0.0.1:161"},
      {"10.0.0.5", 1161, "10.0.0.5:1161"},
      {"::1", 162, "[::1]:162"},
      {"fe80::1", 161, "[fe80::1]:161"},
      {"localhost", 161, ""},  // names are resolved before, never here
      {"10.0.0", 161, ""},
      {"", 161, ""},
      {"fe80::1%no-such-interface", 161, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Result<Endpoint> e = ParseEndpoint(c.host, c.port);
    if (c.text.empty()) {
      EXPECT_FALSE(e.has_value());
      continue;
    }
    ASSERT_TRUE(e.has_value()) << e.error().Text();
    EXPECT_EQ(e->ToString(), c.text);
    EXPECT_EQ(e->Port(), c.port);
  }
  EXPECT_EQ(*ParseEndpoint("10.0.0.5", 161), *ParseEndpoint("10.0.0.5", 161));
  EXPECT_FALSE(*ParseEndpoint("10.0.0.5", 161) == *ParseEndpoint("10.0.0.5", 162));
  EXPECT_FALSE(*ParseEndpoint("10.0.0.5", 161) == *ParseEndpoint("10.0.0.6", 161));
  EXPECT_FALSE(*ParseEndpoint("::1", 161) == *ParseEndpoint("127.0.0.1", 161));
}

// Many datagrams to many peers in one flush; each peer reads its own, and the reader sees who
// sent what, in batches of at most kBatch.
TEST(SocketTest, SendsAndReadsBatchesWithTheirSources) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    Result<Socket> sender = Socket::Open(family, kReceiveBufferBytes);
    ASSERT_TRUE(sender.has_value()) << sender.error().Text();
    EXPECT_GT(sender->ReceiveBuffer(), 0);
    std::vector<Socket> peers;
    for (int i = 0; i < 3; ++i) {
      Result<Socket> peer = Socket::Open(family, 1 << 20);
      ASSERT_TRUE(peer.has_value());
      // A first datagram to itself gives the peer its port.
      sockaddr_storage any{};
      any.ss_family = static_cast<sa_family_t>(family);
      ASSERT_EQ(::bind(peer->fd(), reinterpret_cast<sockaddr*>(&any),
                       family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)),
                0);
      peers.push_back(std::move(*peer));
    }
    constexpr int kPerPeer = 50;  // 150 in all: more than two batches
    for (int n = 0; n < kPerPeer; ++n) {
      for (size_t p = 0; p < peers.size(); ++p) {
        const std::vector<uint8_t> bytes{static_cast<uint8_t>(p), static_cast<uint8_t>(n)};
        sender->Queue(LocalEndpoint(peers[p]), bytes);
      }
    }
    EXPECT_EQ(sender->Queued(), 150u);
    EXPECT_EQ(sender->Flush(), 0u);
    EXPECT_EQ(sender->Queued(), 0u);

    Receiver receiver;
    for (size_t p = 0; p < peers.size(); ++p) {
      int seen = 0;
      while (seen < kPerPeer && WaitReadable(peers[p])) {
        const size_t n = receiver.Read(peers[p]);
        ASSERT_LE(n, kBatch);
        for (const Datagram& d : receiver.Received()) {
          ASSERT_EQ(d.bytes.size(), 2u);
          EXPECT_EQ(d.bytes[0], p);
          EXPECT_EQ(d.bytes[1], seen);  // loopback keeps the order
          EXPECT_FALSE(d.truncated);
          EXPECT_EQ(d.from.Family(), family);
          ++seen;
        }
      }
      EXPECT_EQ(seen, kPerPeer);
    }
    // Nothing waiting: an empty read, not an error.
    EXPECT_EQ(receiver.Read(peers[0]), 0u);
  }
}

TEST(SocketTest, ALargestDatagramArrivesWhole) {
  Result<Socket> a = Socket::Open(AF_INET, 1 << 20);
  Result<Socket> b = Socket::Open(AF_INET, 1 << 20);
  ASSERT_TRUE(a.has_value() && b.has_value());
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(b->fd(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  const std::vector<uint8_t> big(kMaxDatagram, 0x5a);
  a->Queue(LocalEndpoint(*b), big);
  EXPECT_EQ(a->Flush(), 0u);
  ASSERT_TRUE(WaitReadable(*b));
  Receiver receiver;
  ASSERT_EQ(receiver.Read(*b), 1u);
  EXPECT_EQ(receiver.Received()[0].bytes.size(), kMaxDatagram);
  EXPECT_FALSE(receiver.Received()[0].truncated);
}

}  // namespace
}  // namespace varnel::snmp::net
