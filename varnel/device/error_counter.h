// File: varnel/device/error_counter.h
//
// The SNMP error counter of one device, with the times the reported counter and status last
// changed. Every failed batch and every failed count walk of a poll raises it by one,
// saturating at kMaxErrorCount (the counter and its times then stay); a poll free of errors
// sets it back to 0 when it ends, and moves both times on, also when nothing changed.
//
//   counter.StartPoll();
//   counter.Raise(clock.Now());                // per failure
//   bool ok = counter.Settle(clock.Now());     // at the end of the poll
//
// Thread contract: belongs to one device's polling task; no lock.
#pragma once

#include <cstdint>

#include "varnel/base/time.h"
#include "varnel/device/handler.h"

namespace varnel::device {

class ErrorCounter {
 public:
  // Starts a poll: free of errors until Raise.
  void StartPoll() { error_free_ = true; }
  // One failure of the current poll.
  void Raise(Time now) {
    error_free_ = false;
    if (count_ >= kMaxErrorCount) return;
    ++count_;
    count_updated_at_ = now;
    if (count_ == kMaxErrorCount) status_updated_at_ = now;
  }
  // Ends the poll: after a poll free of errors the count goes back to 0 and both times to
  // `now`. True when the poll was free of errors (never before the first StartPoll).
  bool Settle(Time now) {
    if (!error_free_) return false;
    count_ = 0;
    count_updated_at_ = now;
    status_updated_at_ = now;
    return true;
  }

  // 0 to kMaxErrorCount.
  [[nodiscard]] int64_t count() const { return count_; }
  // When the count, and when the status it gives (StatusValue), last changed; the zero time
  // before that.
  [[nodiscard]] Time count_updated_at() const { return count_updated_at_; }
  [[nodiscard]] Time status_updated_at() const { return status_updated_at_; }

 private:
  bool error_free_ = false;
  int64_t count_ = 0;
  Time count_updated_at_;
  Time status_updated_at_;
};

}  // namespace varnel::device
