// File: tests/clients/receiver.h
//
// A small HTTP/1.1 receiver on 127.0.0.1 for client tests. It serves one connection at a time,
// keeps connections alive, records every request, and behaves as the test sets it: answer
// with a status, never answer, close the connection in the middle of the request, close in
// the middle of the answer, or send a complete answer head with a body that stalls, is cut
// short or does not match its announced length; or refuse connections (it stops listening,
// and listens again on the same port when another mode is set). Every wait is bounded by a
// short poll, so stopping is prompt. It can also read slowly: a small receive buffer, a few
// bytes at a time with a pause between reads.
//
// Thread contract: the setters and readers may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnel::clients::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class Receiver {
 public:
  enum class Mode {
    kAnswer,           // "HTTP/1.1 <status>" with a short body
    kAnswerThenClose,  // answers as kAnswer, then closes the connection without saying so
    kHang,             // reads the request and never answers
    kCloseMidRequest,  // closes after the header, before the body has been read
    kCloseMidAnswer,   // sends half a status line, then closes
    // The answer head "HTTP/1.1 <status>" is always complete; then:
    kHeadThenStall,  // announces 100 bytes of body and sends none; waits for the client to close
    kHeadThenClose,  // announces 100 bytes of body, sends 2 and closes
    kShortBody,      // announces 100 bytes of body, sends 2 and waits for the client to close
    kLongBody,       // announces 2 bytes of body, sends 9 and carries on serving
    kRefuse,         // not listening: connections are refused
  };

  Receiver();
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  int port() const { return port_; }
  void set_status(int status) { status_.store(status); }
  void set_mode(Mode mode) { mode_.store(mode); }
  // Reads at most `bytes` at a time with `pause` between reads, from connections accepted
  // after the call, whose receive buffer is made small (0 bytes: read as fast as possible).
  void set_slow_reads(size_t bytes, std::chrono::microseconds pause) {
    slow_bytes_.store(bytes);
    slow_pause_.store(pause);
  }
  int accepted() const { return accepted_.load(); }
  std::vector<ReceivedRequest> requests();

 private:
  void Serve(std::stop_token stop);
  void ServeConnection(std::stop_token stop, int conn);

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> status_{204};
  std::atomic<Mode> mode_{Mode::kAnswer};
  std::atomic<int> accepted_{0};
  std::atomic<size_t> slow_bytes_{0};
  std::atomic<std::chrono::microseconds> slow_pause_{};
  std::mutex mu_;
  std::vector<ReceivedRequest> requests_;  // guarded by mu_
  std::jthread thread_;                    // last member: stopped first
};

}  // namespace varnel::clients::testing
