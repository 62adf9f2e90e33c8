// File: varnel/device/service.h
//
// The polling service of one device: the Task of the device's PeriodicTask. Each Run is one
// poll: connect if needed, let the handler and the getter fetch every property, gather the
// property entries in the order of the status message (Properties::MessageOrder), append the
// two synthetic entries "SNMPErrorCounter" and "SNMPStatus", and store the list as the
// device's current state, published as a snapshot the sender and the status pages pin.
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
// The stored state is a published snapshot (status::DeviceSnapshot): at the end of a poll the
// service writes the result into a snapshot no reader holds and swaps it in as the current
// one. Readers pin the current snapshot (Pin, PinState) and read it without a lock for as long
// as they like; a poll never waits for them. The device keeps a small pool of snapshots: one
// whose only holder is the pool is rewritten in place (its buffers keep their capacity, so a
// steady poll allocates nothing); a new one is made only while readers hold all the others.
// One spare is kept beside the current one and those readers hold, so a reader that holds a
// snapshot for long costs one more snapshot, not one per poll; once readers let go the pool
// shrinks back to two (the current one and the next to write). The
// entry names are one shared list per property configuration, interned across devices.
//
// Thread contract: Run (or AsyncRun) and Stop run on the device's polling task only, one poll
// at a time. Pin, PinState, GetReceivedDevice and GetPolledState may be called
// from any thread at any time: they take a small lock only to copy the current snapshot's
// pointer (and the health), never while a poll does its SNMP work or writes its result.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
#include "varnel/status/snapshot.h"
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
  // The current snapshot: the stored state as the last completed poll left it, with its
  // error count and the time that poll finished; null before the first completed poll.
  [[nodiscard]] std::shared_ptr<const status::DeviceSnapshot> Pin() const override;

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

  // The current snapshot and the device's health, read together: what the status pages show
  // of a device without copying its state.
  struct PinnedState {
    // Null before the first completed poll.
    std::shared_ptr<const status::DeviceSnapshot> snapshot;
    Health health;
    // When the poll that stored the snapshot finished (the zero time before the first
    // completed poll), and the SNMP error count it reports (0 before then).
    Time polled_at;
    int64_t error_count = 0;
  };
  [[nodiscard]] PinnedState PinState() const;

  // The stored state as a copy, the time the poll that stored it finished (the zero time before
  // the first completed poll) and the device's health, read together (PinState, copied).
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

  // What the device's snapshots take: the pool's snapshots (their own size and HeapBytes) and
  // the pool's list. Call it from the polling task, or while no poll runs.
  [[nodiscard]] size_t SnapshotBytes() const;
  // The number of snapshots in the pool, and how many the device has made in all; same
  // calling rule.
  [[nodiscard]] size_t SnapshotPoolSize() const { return pool_.size(); }
  [[nodiscard]] int64_t SnapshotsMade() const { return snapshots_made_; }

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
  // synthetic entries, written into a snapshot no reader holds and published.
  void setState();
  // A snapshot of the pool that no reader holds (a new one when readers hold them all).
  status::DeviceSnapshot& writableSnapshot();
  // Makes pool_[next_] the current snapshot and drops the spares beyond one.
  void publish();

  const std::string name_;
  Handler& handler_;
  snmp::Getter& getter_;
  const Properties& properties_;
  // The name of every entry of the stored state, the synthetic ones last; shared by every
  // device with the same property configuration.
  const std::shared_ptr<const status::EntryNames> names_;
  const Duration backoff_timeout_;
  Clock& clock_;

  // Taken only to copy or swap the pointer.
  mutable std::mutex current_mutex_;
  std::shared_ptr<const status::DeviceSnapshot> current_;  // guarded by current_mutex_
  // Written by the polling task; taken only to copy or write the health.
  mutable std::mutex health_mutex_;
  Health health_;  // guarded by health_mutex_
  ObservedConn* observed_ = nullptr;
  metrics::DeviceSeries* series_ = nullptr;

  // Polling task only.
  // The snapshots this device writes: the current one, the one the next poll writes, and any
  // that readers still held when a poll needed one. The pool's own reference is one of their
  // holders, so use_count() == 1 means no reader holds that snapshot and none can pin it.
  std::vector<std::shared_ptr<status::DeviceSnapshot>> pool_;
  // The index in pool_ of the snapshot being written; the current one is published_.
  size_t next_ = 0;
  const status::DeviceSnapshot* published_ = nullptr;
  int64_t snapshots_made_ = 0;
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
