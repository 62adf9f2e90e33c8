// File: varnel/status/snapshot.h
//
// One device's stored state as one poll left it, in a compact form that readers pin: the
// sender and the status pages hold a snapshot (a shared pointer to const) for as long as they
// encode it, without a lock, while polls go on and publish fresh ones.
//
//   // The device, at the end of a poll, into a snapshot no reader holds:
//   snapshot.Reset(names, device_name);
//   for (...) snapshot.Append(value, time, available);
//   snapshot.SetDevice(available, error_count, polled_at);
//   // A reader:
//   std::shared_ptr<const DeviceSnapshot> s = device.Pin();
//   for (size_t i = 0; i < s->size(); ++i) use(s->name(i), s->value(i), s->time(i), ...);
//
// Layout: per entry 16 bytes (the measurement time in nanoseconds, and where its value lies in
// the snapshot's one text buffer, with the availability in the top bit of the length); all
// values of a snapshot lie back to back in that buffer. The entry names are not copied: they
// are one shared list per property configuration (EntryNames), and the device identification
// is a view of the device's own name. Rewriting a snapshot (Reset, then Append) keeps the
// capacity of both buffers, so a device that rewrites its snapshots costs no allocation once
// they have grown to its size.
//
// Thread contract: a snapshot is written by one thread while no other thread can see it; once
// published (handed out as a pointer to const) it never changes. Readers need no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/base/time.h"
#include "varnel/status/status.h"

namespace varnel::status {

// The names of a device's entries, in the order of its stored state. Shared by every device with
// the same property configuration and by all their snapshots; never changes once made.
using EntryNames = std::vector<std::string>;

class DeviceSnapshot {
 public:
  DeviceSnapshot() = default;
  DeviceSnapshot(const DeviceSnapshot&) = delete;
  DeviceSnapshot& operator=(const DeviceSnapshot&) = delete;

  // --- reading -------------------------------------------------------------------------------
  // The device name. It views the device's own name, which outlives every snapshot it made.
  [[nodiscard]] std::string_view identification() const { return identification_; }
  [[nodiscard]] bool available() const { return available_; }
  // The SNMP error count the state reports.
  [[nodiscard]] int64_t error_count() const { return error_count_; }
  // When the poll that wrote the snapshot finished.
  [[nodiscard]] Time polled_at() const { return polled_at_; }

  // The number of entries.
  [[nodiscard]] size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  // Entry `i` (< size()): its name, value, time of measurement and availability.
  [[nodiscard]] std::string_view name(size_t i) const { return (*names_)[i]; }
  [[nodiscard]] std::string_view value(size_t i) const {
    const Stored& e = entries_[i];
    return std::string_view(text_).substr(e.offset, e.size_and_flag & kSizeMask);
  }
  [[nodiscard]] Time time(size_t i) const { return FromNanos(entries_[i].time); }
  [[nodiscard]] bool entry_available(size_t i) const {
    return (entries_[i].size_and_flag & kAvailableFlag) != 0;
  }
  // The names, shared.
  [[nodiscard]] const std::shared_ptr<const EntryNames>& names() const { return names_; }

  // --- writing (only while no other thread can see the snapshot) ----------------------------
  // Empties the snapshot for `names` (which must hold a name for every entry that will be
  // appended), keeping the capacity of its buffers.
  void Reset(std::shared_ptr<const EntryNames> names, std::string_view identification);
  // Makes room for `entries` entries and `text_bytes` bytes of values, so that a snapshot
  // filled for the first time takes its size at once rather than growing in steps.
  void Reserve(size_t entries, size_t text_bytes) {
    entries_.reserve(entries);
    text_.reserve(text_bytes);
  }
  // The bytes of all values together.
  [[nodiscard]] size_t text_size() const { return text_.size(); }
  // Appends the next entry. Values longer than kMaxValueSize bytes are cut there.
  void Append(std::string_view value, Time time, bool available);
  void SetDevice(bool available, int64_t error_count, Time polled_at) {
    available_ = available;
    error_count_ = error_count;
    polled_at_ = polled_at;
  }

  // The longest value kept, in bytes.
  static constexpr size_t kMaxValueSize = (size_t{1} << 31) - 1;

  // The heap bytes the snapshot holds (both buffers' capacity).
  [[nodiscard]] size_t HeapBytes() const {
    return entries_.capacity() * sizeof(Stored) + (text_.capacity() > 15 ? text_.capacity() : 0);
  }

  // A copy in the plain form (names copied), for tests and tools.
  [[nodiscard]] ReceivedDevice ToReceivedDevice() const;

 private:
  static constexpr uint32_t kAvailableFlag = uint32_t{1} << 31;
  static constexpr uint32_t kSizeMask = kAvailableFlag - 1;
  // The zero time; no real measurement falls on this nanosecond.
  static constexpr int64_t kZeroTime = INT64_MIN;

  static int64_t ToNanos(Time t) { return t.IsZero() ? kZeroTime : t.UnixNanos(); }
  static Time FromNanos(int64_t ns) { return ns == kZeroTime ? Time() : Time::FromUnixNanos(ns); }

  struct Stored {
    int64_t time;
    uint32_t offset;
    uint32_t size_and_flag;
  };
  static_assert(sizeof(Stored) == 16);

  std::shared_ptr<const EntryNames> names_;
  std::string_view identification_;
  std::vector<Stored> entries_;
  std::string text_;
  Time polled_at_;
  int64_t error_count_ = 0;
  bool available_ = false;
};

// A snapshot made from plain values, for tests and tools: the names are taken from
// `device.device_property`.
std::shared_ptr<const DeviceSnapshot> MakeSnapshot(const ReceivedDevice& device,
                                                   int64_t error_count = 0,
                                                   Time polled_at = Time());

}  // namespace varnel::status
