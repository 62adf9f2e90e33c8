// File: varnel/sender/sender.h
//
// The sender: at every tick of its periodic task it pins every device's current snapshot of its
// stored state (no lock is held past the pin, none across the network), takes the message
// time once, counts the exact length of the status message for the whole train, and hands the
// client a body that is encoded device by device into one small reused buffer as it goes out.
// The message is never held whole; between sends the service holds only that buffer (and no
// pin).
//
//   Service sender("4711", {&router, &switch_}, client, SystemClock());
//   sender.Run(stop);   // one send cycle; always succeeds
//
// Thread contract: Run and Stop are called from the sender's task only; the devices guard
// their own state and hand out snapshots that need no lock.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/async/task.h"
#include "varnel/base/clock.h"
#include "varnel/base/error.h"
#include "varnel/base/streamed_body.h"
#include "varnel/base/time.h"
#include "varnel/sender/message.h"
#include "varnel/status/snapshot.h"

namespace varnel::sender {

// A device whose stored state can be read (the device polling service).
class Device {
 public:
  virtual ~Device() = default;
  virtual ReceivedDevice GetReceivedDevice() const = 0;
  // The stored state as an immutable snapshot the caller may hold without a lock while the
  // device goes on polling; null before the first completed poll. The default makes one from
  // GetReceivedDevice; a device that keeps snapshots hands out its current one.
  [[nodiscard]] virtual std::shared_ptr<const status::DeviceSnapshot> Pin() const;
};

// Delivers one message; every outcome ends in logs and metrics.
class Client {
 public:
  virtual ~Client() = default;
  // Marshals `message` and sends it as SendEncoded does.
  void Send(const MessageRequest& message);
  // Sends one encoded message body; `body` is only read, during the call.
  virtual void SendEncoded(std::string_view body) = 0;
  // Sends one message body that is produced as it goes out, with its length known up front
  // (the sender's way); `body` is used only during the call and may be produced more than
  // once. The default collects the body into a string for SendEncoded, for clients that keep
  // what they send.
  virtual void SendStreamed(StreamedBody& body);
};

// What the sends of the status message did, for the status pages: the time of the last
// success, and of the last failure with its reason. Written by the client after each send,
// read from any thread.
class SendRecord {
 public:
  struct State {
    Time last_success;  // zero before the first success
    Time last_failure;  // zero before the first failure
    std::string failure_reason;
  };
  void Succeeded(Time at) {
    std::lock_guard lock(mu_);
    state_.last_success = at;
  }
  void Failed(Time at, std::string reason) {
    std::lock_guard lock(mu_);
    state_.last_failure = at;
    state_.failure_reason = std::move(reason);
  }
  [[nodiscard]] State Read() const {
    std::lock_guard lock(mu_);
    return state_;
  }

 private:
  mutable std::mutex mu_;
  State state_;
};

class Service final : public async::Task {
 public:
  Service(std::string rolling_stock_number, std::vector<const Device*> devices, Client& client,
          Clock& clock = SystemClock());

  // One send cycle. Devices that have not completed a poll yet are left out; with no device
  // left nothing is sent.
  Result<> Run(std::stop_token stop) override;
  void Stop() override;

 private:
  std::string rolling_stock_number_;
  std::vector<const Device*> devices_;
  Client& client_;
  Clock& clock_;
  // The snapshots of one send, pinned for its length; emptied after it (the capacity is kept).
  std::vector<std::shared_ptr<const status::DeviceSnapshot>> pins_;
  // The part of the message not yet handed to the connection: it is handed on once it holds
  // kFlushBytes, so it stays below that plus one device's entry.
  std::string pending_;
};

// The bytes the sender's message buffer collects before it hands them to the connection.
inline constexpr size_t kFlushBytes = size_t{32} << 10;

}  // namespace varnel::sender
