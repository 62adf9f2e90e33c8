// File: varnel/device/handler.h
//
// `Handler`: the SNMP side of one device as its polling service drives it. The device SNMP
// handler (varnel/device/snmp_handler.h) implements it; tests substitute fakes.
//
// One poll, in this order:
//   Connect() -> Refresh() -> FetchCounts(stop) -> the Getter's FetchItems() (delivers values and
//   failures to the same handler, which writes them into the properties in place) ->
//   IncrementMetric() -> the error counter, the status and IsAvailable().
//
// Thread contract: a Handler belongs to one device and is driven by that device's polling
// task (or loop coroutine) only; it takes no lock.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>

#include "varnel/base/error.h"
#include "varnel/base/time.h"
#include "varnel/coro/coro.h"

namespace varnel::device {

// The error count at which the status turns to "0".
inline constexpr int64_t kMaxErrorCount = 3;

// The reported SNMP status for an error count: "1" below kMaxErrorCount, else "0".
constexpr std::string_view StatusValue(int64_t error_count) {
  return error_count < kMaxErrorCount ? "1" : "0";
}

class Handler {
 public:
  virtual ~Handler() = default;

  // Sets up the device's SNMP connection unless that is already done. An error means this
  // poll cannot proceed (the implementation pauses before it returns one).
  virtual Result<> Connect() = 0;
  // Walks the count properties and updates their state. An error (snmp::kErrWalkStopped)
  // means `stop` ended a walk: the poll is to be dropped.
  virtual Result<> FetchCounts(std::stop_token stop) = 0;
  // The awaitable forms of Connect and FetchCounts, for the device's loop; a handler that
  // only has the blocking forms (test fakes) runs those.
  virtual coro::Task<Result<>> AsyncConnect() { co_return Connect(); }
  virtual coro::Task<Result<>> AsyncFetchCounts(std::stop_token stop) {
    co_return FetchCounts(std::move(stop));
  }
  // When the SNMP error count was last set (the zero time before that).
  [[nodiscard]] virtual Time GetErrorCountUpdatedAt() const = 0;
  // The SNMP error count: 0 to kMaxErrorCount.
  [[nodiscard]] virtual int64_t ErrorCount() const = 0;
  // When the SNMP status was last set (the zero time before that).
  [[nodiscard]] virtual Time GetStatusUpdatedAt() const = 0;
  // Ends the poll's bookkeeping: records its result and settles the error count.
  virtual void IncrementMetric() = 0;
  // Whether the device answered during the current poll.
  [[nodiscard]] virtual bool IsAvailable() const = 0;
  // Whether a Connect has succeeded.
  [[nodiscard]] virtual bool IsConnected() const = 0;
  // The number of configured properties, count properties included.
  [[nodiscard]] virtual int64_t PropertyCount() const = 0;
  // Starts a poll: unavailable and error-free until the fetches say otherwise.
  virtual void Refresh() = 0;
};

}  // namespace varnel::device
