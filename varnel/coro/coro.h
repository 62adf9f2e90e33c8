// File: varnel/coro/coro.h
//
// Coroutines on an Asio event loop: the shared vocabulary of the components whose work runs
// as awaitables (the SNMP client, the device handler, the polling service, periodic tasks).
//
//   coro::Task<Result<>> Poll() { co_await coro::SleepUntil(clock, stop, deadline); ... }
//   Result<> r = coro::RunToCompletion(Poll());   // blocking form, on a private loop
//
// Thread contract: RunToCompletion may be called from any thread that is not running an
// event loop the awaitable needs. SleepUntil runs on the calling coroutine's executor.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stop_token>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "varnel/base/clock.h"

namespace varnel::coro {

template <class T>
using Task = boost::asio::awaitable<T>;

// Runs `task` to its end on a loop of its own in the calling thread and returns its result.
// Work the task hands to other loops (the SNMP engine) completes back into this one.
template <class T>
T RunToCompletion(Task<T> task) {
  boost::asio::io_context io{1};
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// With the real clock a sleep ends on the next multiple of this step of the steady clock (at
// most one step after its deadline). The device loops whose ticks fall within one step then
// wake together: one wake of the loop and one setting of its timer for all of them instead of
// one each, which costs far more than the step on a virtual machine's timer. 4 ms against
// 1 ms: fewer wakes at 1,000 devices polled every second, and still far below any interval.
inline constexpr std::chrono::nanoseconds kWakeGrid = std::chrono::milliseconds(4);

// The first multiple of kWakeGrid at or after `t`.
inline Clock::SteadyPoint OnWakeGrid(Clock::SteadyPoint t) {
  return t + (kWakeGrid - t.time_since_epoch() % kWakeGrid) % kWakeGrid;
}

// Waits until `deadline` of `clock`'s steady time (with the real clock, until the first
// multiple of kWakeGrid at or after it); false when `stop` is (or becomes) requested first,
// true otherwise. With the real clock the wait is a timer of the calling coroutine's loop,
// which runs other work meanwhile; a test clock's own SleepUntil blocks the loop instead,
// which suits tests that drive a private loop with a fake clock.
Task<bool> SleepUntil(Clock& clock, std::stop_token stop, Clock::SteadyPoint deadline);

inline Task<bool> SleepFor(Clock& clock, std::stop_token stop, std::chrono::nanoseconds d) {
  return SleepUntil(clock, std::move(stop), SaturatingAdd(clock.Steady(), d));
}

}  // namespace varnel::coro
