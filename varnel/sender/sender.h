// File: varnel/sender/sender.h
//
// The sender: at every tick of its periodic task it encodes the stored state of every device,
// one device at a time under that device's lock, into one status message for the whole train
// (no copy of the states) and hands it to the client. The message lives on pages of its own
// (PageBuffer) that go back to the system once it is sent: between sends the service holds
// no message in memory.
//
//   Service sender("4711", {&router, &switch_}, client, SystemClock());
//   sender.Run(stop);   // one send cycle; always succeeds
//
// Thread contract: Run and Stop are called from the sender's task only; the devices guard
// their own state.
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
#include "varnel/base/page_buffer.h"
#include "varnel/base/time.h"
#include "varnel/sender/message.h"
#include "varnel/status/snapshot.h"

namespace varnel::sender {

// A device whose stored state can be read (the device polling service).
class Device {
 public:
  virtual ~Device() = default;
  virtual ReceivedDevice GetReceivedDevice() const = 0;
  // Appends the device's entry of the status message (AppendDeviceJson) to `out`, unless it
  // has no properties yet: then false and nothing appended. The default encodes a copy from
  // GetReceivedDevice; a device that guards its state encodes it in place instead.
  virtual bool AppendJson(std::string& out) const;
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
  // The message, on pages of its own that go back to the system once it is sent.
  PageBuffer body_;
  // One device's entry at a time, reused: it stays as large as the largest entry.
  std::string entry_;
};

}  // namespace varnel::sender
