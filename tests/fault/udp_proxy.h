// File: tests/fault/udp_proxy.h
//
// A UDP relay on a free loopback port in front of an SNMP agent, for faults that a real agent
// does not produce on demand: answers that come later than the client waits, or requests that
// are held (never answered) so that a poll is certainly in flight.
//
//   auto proxy = UdpProxy::Start(agent_port);
//   proxy->Address();                          // "127.0.0.1:<port>": give it to the device
//   proxy->Delay(std::chrono::milliseconds(900));  // every request reaches the agent late
//   proxy->Hold();                             // requests are counted and dropped
//   proxy->Pass();                             // relays at once again
//   proxy->held();                             // requests dropped while holding
//
// Each client address gets its own upstream socket, so answers go back to the socket that
// asked. Served by one thread; every wait is bounded by a short poll.
//
// Thread contract: every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "varnel/base/error.h"

namespace varnel::fault {

class UdpProxy {
 public:
  static Result<std::unique_ptr<UdpProxy>> Start(uint16_t target_port);
  ~UdpProxy();
  UdpProxy(const UdpProxy&) = delete;
  UdpProxy& operator=(const UdpProxy&) = delete;

  [[nodiscard]] std::string Address() const;
  void Pass() {
    delay_ms_.store(0);
    hold_.store(false);
  }
  void Delay(std::chrono::milliseconds delay) {
    delay_ms_.store(delay.count());
    hold_.store(false);
  }
  void Hold() { hold_.store(true); }
  [[nodiscard]] int held() const { return held_.load(); }
  [[nodiscard]] int relayed() const { return relayed_.load(); }

 private:
  UdpProxy(int fd, uint16_t port, uint16_t target_port)
      : fd_(fd), port_(port), target_port_(target_port) {}
  void Serve(std::stop_token stop);

  int fd_;
  uint16_t port_;
  uint16_t target_port_;
  std::atomic<int64_t> delay_ms_{0};
  std::atomic<bool> hold_{false};
  std::atomic<int> held_{0};
  std::atomic<int> relayed_{0};
  std::jthread thread_;  // last member: stopped first
};

}  // namespace varnel::fault
