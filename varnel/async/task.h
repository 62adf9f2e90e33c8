// File: varnel/async/task.h
//
// `Task`: work that a `PeriodicTask` (varnel/async/periodic_task.h) runs at a fixed interval.
//
// Thread contract: a PeriodicTask calls Run and Stop of its task from one thread at a time
// (its loop, or the caller of Start for an immediate first run), never concurrently.
#pragma once

#include <stop_token>

#include "varnel/base/error.h"

namespace varnel::async {

class Task {
 public:
  virtual ~Task() = default;
  // One run. `ctx` ends when the service shuts down; a long run may check it to finish early.
  virtual Result<> Run(std::stop_token ctx) = 0;
  // Called once, when the loop that ran the task ends.
  virtual void Stop() = 0;
};

}  // namespace varnel::async
