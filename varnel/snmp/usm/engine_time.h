// File: varnel/snmp/usm/engine_time.h
//
// One session's notion of its agent's engine: engine ID, boots and time, and the steady-clock
// instant of the last update, after RFC 3414 §2.3 and §3.2 step 7b (the non-authoritative
// side). The train's wall clock jumps, so the estimate runs on Clock::Steady() only.
//
//   EngineTime t;
//   t.Discover(engine_id);                   // from the discovery Report
//   t.Accept(boots, time, clock.Steady())    // every authentic message: updates the notion
//                                            // when newer, then says whether it is in window
//   t.Outgoing(clock.Steady())               // boots and time to put in a request
//
// The notion is updated from an authentic message whose boots is greater than the known boots,
// or equal with a greater time. The message is then outside the time window when the known
// boots is 2^31-1 (latched: the agent must be re-keyed), when its boots differs from the known
// boots, or when its time differs from the estimate by more than 150 s. The estimate is the
// last received time plus the whole steady seconds since it was received.
//
// Each device session keeps its own; two agents sharing an engine ID never share one.
//
// Thread contract: a plain value; one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "varnel/base/clock.h"

namespace varnel::snmp::usm {

// RFC 3414 §2.2.3: the time window, and the boots value that ends an engine's life.
inline constexpr std::chrono::seconds kTimeWindow{150};
inline constexpr uint32_t kMaxEngineBoots = 2'147'483'647;
inline constexpr uint32_t kMaxEngineTime = 2'147'483'647;

enum class Timeliness { kInWindow, kNotInTimeWindow };

struct BootsAndTime {
  uint32_t boots = 0;
  uint32_t time = 0;
  friend bool operator==(const BootsAndTime&, const BootsAndTime&) = default;
};

class EngineTime {
 public:
  using SteadyPoint = Clock::SteadyPoint;

  EngineTime() = default;

  // Starts over with a newly learned engine ID: boots and time unknown until the next
  // authentic message.
  void Discover(std::span<const uint8_t> engine_id);
  // Forgets the engine ID and the time (rediscovery after the agent stopped answering).
  void Reset();

  // Applies the boots and time of an authentic message received at `now` and says whether the
  // message is inside the time window. The first authentic message after Discover sets the
  // notion and is in window unless its boots is 2^31-1.
  Timeliness Accept(uint32_t boots, uint32_t time, SteadyPoint now);

  // Boots and the estimated time to send at `now`; zeros while unsynchronized.
  [[nodiscard]] BootsAndTime Outgoing(SteadyPoint now) const;

  [[nodiscard]] std::span<const uint8_t> engine_id() const { return engine_id_; }
  [[nodiscard]] bool discovered() const { return !engine_id_.empty(); }
  // Whether boots and time came from an authentic message.
  [[nodiscard]] bool synchronized() const { return synchronized_; }

 private:
  [[nodiscard]] int64_t EstimatedTime(SteadyPoint now) const;

  std::vector<uint8_t> engine_id_;
  bool synchronized_ = false;
  uint32_t boots_ = 0;
  uint32_t time_ = 0;      // latestReceivedEngineTime
  SteadyPoint updated_{};  // when time_ was received
};

}  // namespace varnel::snmp::usm
