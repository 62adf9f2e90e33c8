#include "varnel/async/periodic_task.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "varnel/log/log.h"

namespace varnel::async {

PeriodicTask::PeriodicTask(std::string name, Task& task, std::chrono::nanoseconds interval,
                           std::optional<std::shared_future<bool>> pre_setup_done, bool disabled,
                           bool start_immediately, int max_log_lines, Clock& clock)
    : name_(std::move(name)),
      task_(task),
      interval_(interval),
      pre_setup_done_(std::move(pre_setup_done)),
      disabled_(disabled),
      start_immediately_(start_immediately),
      clock_(clock),
      max_log_lines_(max_log_lines) {}

PeriodicTask::~PeriodicTask() {
  link_.reset();
  loop_stop_.request_stop();
  if (thread_.joinable()) thread_.join();
  if (loop_done_) loop_done_->wait();
}

bool PeriodicTask::Prepare(std::stop_token ctx) {
  // A value or a broken promise (the sender went away) both release the wait.
  if (pre_setup_done_ && pre_setup_done_->valid()) pre_setup_done_->wait();

  if (disabled_) {
    log::Infof("Attempted to start disabled periodic task {}", name_);
    return false;
  }
  if (interval_ <= std::chrono::nanoseconds::zero()) {
    // A ticker cannot run at a non-positive period; configuration validation keeps such
    // values out, so reaching this is a programming error.
    log::Write(log::Level::kPanic, fmt::format("non-positive interval for periodic task {}", name_),
               {});
  }

  // The loop (and the immediate first run) sees the end of the shared context and the
  // destruction of this object through one token.
  link_.emplace(ctx, [this] { loop_stop_.request_stop(); });
  next_tick_ = SaturatingAdd(clock_.Steady(), interval_);
  return true;
}

void PeriodicTask::Start(std::stop_token ctx, WaitGroup& wg) {
  if (!Prepare(std::move(ctx))) return;
  if (start_immediately_) RunAndHandleError(loop_stop_.get_token());

  wg.Add(1);
  thread_ = std::thread([this, &wg] { Loop(wg); });
}

void PeriodicTask::Loop(WaitGroup& wg) {
  WaitGroupDone done(wg);
  log::Debugf("{} periodic task started", name_);
  const std::stop_token stop = loop_stop_.get_token();
  while (clock_.SleepUntil(stop, next_tick_)) {
    // The tick due at next_tick_ is taken now. Ticks that fell due while the previous run
    // was still going were not queued: the next one is the first after this moment.
    next_tick_ = NextTickAfter(next_tick_, interval_, clock_.Steady());
    RunAndHandleError(stop);
  }
  task_.Stop();
  log::Debugf("{} periodic task stopped", name_);
}

void PeriodicTask::StartOn(boost::asio::any_io_executor executor, std::stop_token ctx,
                           WaitGroup& wg) {
  if (!Prepare(std::move(ctx))) return;
  wg.Add(1);
  std::promise<void> done;
  loop_done_ = done.get_future();
  boost::asio::co_spawn(std::move(executor), LoopOnExecutor(wg, std::move(done)),
                        boost::asio::detached);
}

coro::Task<void> PeriodicTask::LoopOnExecutor(WaitGroup& wg, std::promise<void> done) {
  WaitGroupDone leave(wg);
  log::Debugf("{} periodic task started", name_);
  const std::stop_token stop = loop_stop_.get_token();
  if (start_immediately_) HandleResult(co_await task_.AsyncRun(stop));
  while (co_await coro::SleepUntil(clock_, stop, next_tick_)) {
    // As in Loop: ticks that fell due during a long run are not queued.
    next_tick_ = NextTickAfter(next_tick_, interval_, clock_.Steady());
    HandleResult(co_await task_.AsyncRun(stop));
  }
  task_.Stop();
  log::Debugf("{} periodic task stopped", name_);
  done.set_value();
}

void PeriodicTask::RunAndHandleError(std::stop_token ctx) {
  HandleResult(task_.Run(std::move(ctx)));
}

void PeriodicTask::HandleResult(const Result<>& result) {
  if (result.has_value()) {
    previous_error_.reset();
    log_counter_ = 0;
    return;
  }
  const Error& err = result.error();
  if (previous_error_ && previous_error_->Text() == err.Text() && log_counter_ < max_log_lines_) {
    ++log_counter_;
    return;
  }
  previous_error_ = err;
  log_counter_ = 0;
  log::WithError(err).Warn(fmt::format("Failed to complete periodic task {}", name_));
}

std::unique_ptr<PeriodicTask> NewPeriodicTask(
    std::string name, Task& task, std::chrono::nanoseconds interval,
    std::optional<std::shared_future<bool>> pre_setup_done, bool disabled, bool start_immediately,
    int max_log_lines, Clock& clock) {
  return std::make_unique<PeriodicTask>(std::move(name), task, interval, std::move(pre_setup_done),
                                        disabled, start_immediately, max_log_lines, clock);
}

}  // namespace varnel::async
