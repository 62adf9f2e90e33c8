// File: varnel/device/service.h
//
// The polling service of one device: the Task of the device's PeriodicTask. Each Run is one
// poll: connect if needed, let the handler and the getter fetch every property, gather the
// property entries in the order of the status message (Properties::MessageOrder), append the
// two synthetic entries "SNMPErrorCounter" and "SNMPStatus", and store the list as the
// device's current state, which the sender encodes through AppendJson.
//
//   auto service = NewService("router1", *handler, *getter, properties, 5m);
//   auto task = async::NewPeriodicTask("router1", *service, interval, ...);
//
// Offline back-off: from the 10th consecutive poll that finds the device unavailable on,
// every poll is followed by a pause of the back-off time on the device's own task (not cut
// short by shut-down); the first poll that finds the device available ends it. A poll that
// fails to connect changes neither the stored state nor the streak.
// Logged at information level: "device unavailable" when a poll finds the device unavailable
// after one that found it available (or at its first poll), "device available again" (with
// since when it was not) on the way back.
//
// Thread contract: Run (or AsyncRun) and Stop run on the device's polling task only, one poll
// at a time.
// GetReceivedDevice may be called from any thread at any time: it copies the stored state
// under the read lock; a poll holds the write lock only while it writes its finished result
// over the stored list, in place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "varnel/async/task.h"
#include "varnel/base/clock.h"
#include "varnel/base/duration.h"
#include "varnel/base/error.h"
#include "varnel/base/time.h"
#include "varnel/device/handler.h"
#include "varnel/device/observed_conn.h"
#include "varnel/device/properties.h"
#include "varnel/metrics/device_metrics.h"
#include "varnel/sender/sender.h"
#include "varnel/snmp/getter.h"
#include "varnel/status/status.h"

namespace varnel::device {

inline constexpr std::string_view kErrorCounterPropertyName = "SNMPErrorCounter";
inline constexpr std::string_view kStatusPropertyName = "SNMPStatus";
// The number of consecutive unavailable polls after which every poll is followed by a pause.
inline constexpr int64_t kOfflineBackoffThreshold = 10;

class Service final : public async::Task, public sender::Device {
 public:
  // Use NewService. `handler`, `getter`, `properties` and `clock` must outlive the service.
  Service(std::string name, Handler& handler, snmp::Getter& getter, const Properties& properties,
          Duration backoff_timeout, Clock& clock);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // One poll. Returns the handler's connect error unchanged; otherwise no error. `ctx` ends
  // only a count walk in progress: that poll is dropped (nothing stored, counted or checked
  // for back-off). Otherwise a poll and its back-off pause always run to the end.
  Result<> Run(std::stop_token ctx) override;
  // The same poll as an awaitable, for the device's loop coroutine: its waits (requests,
  // pauses) suspend the poll instead of blocking a thread.
  coro::Task<Result<>> AsyncRun(std::stop_token ctx) override;
  // Logs that the device's periodic routine ends.
  void Stop() override;
  // A copy of the stored state. Before the first completed poll: no properties, unavailable.
  [[nodiscard]] status::ReceivedDevice GetReceivedDevice() const override;
  // Encodes the stored state under the read lock, without copying it.
  bool AppendJson(std::string& out) const override;

  // Why the device is unavailable, for maintainers: read with the stored state.
  struct Health {
    // The failure of the last poll that left the device unavailable, in the words the
    // maintainer tools use ("time-out: snmp: request timeout", "connect error: ...",
    // "no answer"); empty while the device is available.
    std::string failure_reason;
    // When the first poll of the current unavailable streak ended; zero while available.
    Time unavailable_since;
    // In back-off: the end of the pause after the last poll, before which the device is not
    // polled again; zero otherwise.
    Time backoff_until;
  };

  // The stored state, the time the poll that stored it finished (the zero time before the
  // first completed poll) and the device's health, read together under the read lock.
  struct PolledState {
    status::ReceivedDevice device;
    Time polled_at;
    Health health;
    // The SNMP error count the stored state reports (0 before the first completed poll).
    int64_t error_count = 0;
  };
  [[nodiscard]] PolledState GetPolledState() const;

  // Per-device telemetry, set before the device's task starts: `conn` (may be null) is the
  // layer that sees every request's outcome and gives the failure reason; `series` (may be
  // null) receives each poll's result. Both must outlive the service.
  void Observe(ObservedConn* conn, metrics::DeviceSeries* series) {
    observed_ = conn;
    series_ = series;
  }

  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  // The poll's fetches and the stored state; an error when `ctx` ended a walk, with
  // nothing stored.
  coro::Task<Result<>> retrieve(std::stop_token ctx);
  void offlineCheck();
  // After a poll that stored a state (or failed to connect: `connect_error`), records the
  // device's health and its poll series.
  void recordHealth(Clock::SteadyPoint started, const Error* connect_error);
  // An information line when the device becomes unavailable (also at its first poll) and
  // when it is available again (`unavailable_since`: when it went down).
  void logAvailabilityChange(bool available, Time now, Time unavailable_since);
  // Stores the poll's result: every property's entries in the message order, then the two
  // synthetic entries.
  void setState();
  // The stored state as a copy, under the read lock (held by the caller).
  void copyState(status::ReceivedDevice& device) const;

  const std::string name_;
  Handler& handler_;
  snmp::Getter& getter_;
  // The properties' entries in the order of the status message, and the name of each entry
  // followed by the two synthetic names; made once, at construction, and never changed. The
  // names view the properties' shared descriptions and the synthetic names' constants.
  const std::vector<const status::Entry*> slots_;
  const std::vector<std::string_view> names_;
  const Duration backoff_timeout_;
  Clock& clock_;

  mutable std::shared_mutex state_mutex_;
  // One entry per name of names_; empty before the first completed poll.
  std::vector<status::Entry> state_entries_;  // guarded by state_mutex_
  bool state_is_available_ = false;           // guarded by state_mutex_
  int64_t state_error_count_ = 0;             // guarded by state_mutex_
  Time state_polled_at_;                      // guarded by state_mutex_
  Health health_;                             // guarded by state_mutex_
  ObservedConn* observed_ = nullptr;
  metrics::DeviceSeries* series_ = nullptr;

  // Polling task only.
  int64_t repeated_offline_count_ = 0;
  bool backoff_ = false;
  std::optional<bool> logged_available_;  // empty before the first poll
};

// `properties` are the device's properties, whose entries the handler writes; the stored
// state lists them in Properties::MessageOrder. `backoff_timeout` is the pause after each poll
// in back-off.
std::unique_ptr<Service> NewService(std::string name, Handler& handler, snmp::Getter& getter,
                                    const Properties& properties, Duration backoff_timeout,
                                    Clock& clock = SystemClock());

}  // namespace varnel::device
