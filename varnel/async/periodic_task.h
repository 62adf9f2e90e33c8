// File: varnel/async/periodic_task.h
//
// `PeriodicTask` runs a `Task` at a fixed interval on a thread of its own (Start), or as a
// coroutine on an event loop (StartOn), until the shared context ends, then calls the task's
// Stop. A failing run is logged at warning level
// ("Failed to complete periodic task <name>", the error under "error"); the same error text
// repeated run after run is logged once and then suppressed up to `max_log_lines` times, so
// with 60 an error that never goes away is logged every 61st run.
//
//   auto task = NewPeriodicTask("r1", service, std::chrono::seconds(10), std::nullopt,
//                               /*disabled=*/false, /*start_immediately=*/false, 60);
//   task->Start(ctx.get_token(), wg);   // returns at once; the loop joins `wg`
//   ...  ctx.request_stop(); wg.Wait();  // the loop calls service.Stop() and leaves `wg`
//
// Ticks follow the clock's rhythm: the first comes one interval after Start, the next ones
// every interval after that. Ticks are not queued: when a run takes longer than the interval,
// one tick waits and the others are lost, so the next run starts right after the long one.
// A run is never cut short; the end of the context is noticed between runs. On an event loop
// (StartOn) with the real clock, a tick's run starts at the first step of the wake grid
// (coro::kWakeGrid, 4 ms) at or after the tick (coro::SleepUntil); the ticks themselves keep
// their times.
//
// Thread contract: Start or StartOn is called once, from one thread. The task's Run and Stop are
// called from the loop only (or, for the immediate first run, from the caller of Start). Destroying
// a started PeriodicTask ends its loop (as if the context had ended) and waits for it; it must
// not be destroyed on the event loop that runs it.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

#include "varnel/async/task.h"
#include "varnel/base/clock.h"
#include "varnel/base/error.h"
#include "varnel/base/wait_group.h"

namespace varnel::async {

class PeriodicTask {
 public:
  // Prefer NewPeriodicTask. `interval` must be positive. `pre_setup_done`, when given, is
  // waited for (a value or a broken promise) at the beginning of Start.
  PeriodicTask(std::string name, Task& task, std::chrono::nanoseconds interval,
               std::optional<std::shared_future<bool>> pre_setup_done, bool disabled,
               bool start_immediately, int max_log_lines, Clock& clock);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Waits for the pre-set-up signal if any; when disabled only logs; otherwise runs the task
  // once at once if asked to, joins `wg` and starts the loop. Returns once the loop is started.
  void Start(std::stop_token ctx, WaitGroup& wg);
  // The same, with the loop as a coroutine on `executor` instead of a thread of its own: the
  // task's AsyncRun is awaited at each tick, so many tasks share one event loop. An immediate
  // first run happens on the loop, before the first wait.
  void StartOn(boost::asio::any_io_executor executor, std::stop_token ctx, WaitGroup& wg);

  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  // Waits for the pre-set-up signal and links the context; false when the task is disabled.
  bool Prepare(std::stop_token ctx);
  void Loop(WaitGroup& wg);
  coro::Task<void> LoopOnExecutor(WaitGroup& wg, std::promise<void> done);
  void RunAndHandleError(std::stop_token ctx);
  void HandleResult(const Result<>& result);

  const std::string name_;
  Task& task_;
  const std::chrono::nanoseconds interval_;
  std::optional<std::shared_future<bool>> pre_setup_done_;
  const bool disabled_;
  const bool start_immediately_;
  Clock& clock_;

  // Touched only by the thread that runs the task (see the thread contract).
  std::optional<Error> previous_error_;
  int log_counter_ = 0;
  const int max_log_lines_;

  Clock::SteadyPoint next_tick_{};
  // Stopped when the shared context ends or this object is destroyed; the loop waits on it.
  std::stop_source loop_stop_;
  std::optional<std::stop_callback<std::function<void()>>> link_;
  std::thread thread_;
  // Becomes ready when a loop started by StartOn has ended (or its coroutine was destroyed).
  std::optional<std::future<void>> loop_done_;
};

// Creates a task; see PeriodicTask. The service passes no pre-set-up signal, not disabled,
// no immediate first run and 60 as `max_log_lines`.
std::unique_ptr<PeriodicTask> NewPeriodicTask(
    std::string name, Task& task, std::chrono::nanoseconds interval,
    std::optional<std::shared_future<bool>> pre_setup_done, bool disabled, bool start_immediately,
    int max_log_lines, Clock& clock = SystemClock());

}  // namespace varnel::async
