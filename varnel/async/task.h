// File: varnel/async/task.h
//
// `Task`: work that a `PeriodicTask` (varnel/async/periodic_task.h) runs at a fixed interval.
//
// Thread contract: a PeriodicTask calls Run (or AsyncRun) and Stop of its task from one thread
// at a time (its loop, or the caller of Start for an immediate first run), never concurrently.
#pragma once

#include <stop_token>

#include "varnel/base/error.h"
#include "varnel/coro/coro.h"

namespace varnel::async {

class Task {
 public:
  virtual ~Task() = default;
  // One run. `ctx` ends when the service shuts down; a long run may check it to finish early.
  virtual Result<> Run(std::stop_token ctx) = 0;
  // The awaitable form of Run, used when the task runs on an event loop; a task whose runs
  // never wait runs Run itself.
  virtual coro::Task<Result<>> AsyncRun(std::stop_token ctx) { co_return Run(std::move(ctx)); }
  // Called once, when the loop that ran the task ends.
  virtual void Stop() = 0;
};

}  // namespace varnel::async
