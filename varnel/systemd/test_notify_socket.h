// File: varnel/systemd/test_notify_socket.h
//
// Test helper: a datagram socket that stands in for the service manager's notify socket.
//
//   Result<TestNotifySocket> s = TestNotifySocket::Abstract();   // or ::AtPath(dir + "/n")
//   setenv("NOTIFY_SOCKET", s->address().c_str(), 1);
//   std::optional<std::string> m = s->Receive(5s);               // "READY=1"
//
// Thread contract: one thread at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "varnel/base/error.h"

namespace varnel::systemd::testing {

class TestNotifySocket {
 public:
  // Bound to a file system path (removed again at destruction).
  static Result<TestNotifySocket> AtPath(std::string path);
  // Bound to a fresh abstract name; its address starts with '@'.
  static Result<TestNotifySocket> Abstract();

  TestNotifySocket(TestNotifySocket&& other) noexcept;
  TestNotifySocket& operator=(TestNotifySocket&&) = delete;
  TestNotifySocket(const TestNotifySocket&) = delete;
  ~TestNotifySocket();

  // The text to put into NOTIFY_SOCKET.
  const std::string& address() const { return address_; }
  // The next datagram, waiting up to `timeout`; nullopt when none came.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) const;
  // Every datagram already queued, without waiting.
  std::vector<std::string> Drain() const;
  // Closes the socket: later notifications to it fail.
  void Close();

 private:
  TestNotifySocket() = default;
  int fd_ = -1;
  std::string address_;
  std::string path_;  // bound path to unlink, empty for an abstract name
};

}  // namespace varnel::systemd::testing
