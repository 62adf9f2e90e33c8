/*
 * Keeps an estimate of a remote engine's clock: Accept first adopts newer boots and time, then
 * judges the message against the stored values, so an adopted message is measured against itself.
 */
#include "varnel/snmp/usm/engine_time.h"

#include <algorithm>

namespace varnel::snmp::usm {

void EngineTime::Discover(std::span<const uint8_t> engine_id) {
  engine_id_.assign(engine_id.begin(), engine_id.end());
  synchronized_ = false;
  boots_ = 0;
  time_ = 0;
  updated_ = {};
}

void EngineTime::Reset() { Discover({}); }

int64_t EngineTime::EstimatedTime(SteadyPoint now) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - updated_).count();
  // Summed in 64 bits, so it cannot wrap: 2147483637 + 60 is cut to 2147483647, which also fits
  // the cast in Outgoing.
  return std::min<int64_t>(int64_t{time_} + std::max<int64_t>(elapsed, 0), kMaxEngineTime);
}

Timeliness EngineTime::Accept(uint32_t boots, uint32_t time, SteadyPoint now) {
  if (!synchronized_ || boots > boots_ || (boots == boots_ && time > time_)) {
    synchronized_ = true;
    boots_ = boots;
    time_ = time;
    updated_ = now;
  }
  // Lower boots are never adopted, so the limit, once stored, holds until Discover.
  if (boots_ >= kMaxEngineBoots || boots != boots_) return Timeliness::kNotInTimeWindow;
  const int64_t diff = int64_t{time} - EstimatedTime(now);
  if (diff > kTimeWindow.count() || diff < -kTimeWindow.count()) {
    return Timeliness::kNotInTimeWindow;
  }
  return Timeliness::kInWindow;
}

BootsAndTime EngineTime::Outgoing(SteadyPoint now) const {
  if (!synchronized_) return {};
  return {boots_, static_cast<uint32_t>(EstimatedTime(now))};
}

}  // namespace varnel::snmp::usm
