#include "varnel/async/periodic_task.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "varnel/testing/fake_clock.h"
#include "varnel/testing/log_capture.h"

namespace varnel::async {
namespace {

using varnel::testing::FakeClock;

using std::chrono::seconds;
using varnel::testing::LogCapture;

constexpr std::chrono::nanoseconds kInterval = seconds(10);
constexpr std::string_view kFailed = "Failed to complete periodic task t";

// Answers run i with script[i] ("" = success, otherwise an error with that text; success
// after the script ends) and records when each run started.
class ScriptedTask : public Task {
 public:
  ScriptedTask(Clock& clock, std::vector<std::string> script)
      : clock_(clock), script_(std::move(script)) {}

  Result<> Run(std::stop_token) override {
    std::lock_guard lock(mu_);
    const size_t i = run_times_.size();
    run_times_.push_back(clock_.Steady());
    run_threads_.push_back(std::this_thread::get_id());
    if (on_run) on_run(i);
    if (i < script_.size() && !script_[i].empty()) return Fail(Error(script_[i]));
    return {};
  }
  void Stop() override { ++stops; }

  std::vector<Clock::SteadyPoint> run_times() {
    std::lock_guard lock(mu_);
    return run_times_;
  }
  std::vector<std::thread::id> run_threads() {
    std::lock_guard lock(mu_);
    return run_threads_;
  }

  std::function<void(size_t)> on_run;  // set before Start
  std::atomic<int> stops = 0;

 private:
  Clock& clock_;
  std::vector<std::string> script_;
  std::mutex mu_;
  std::vector<Clock::SteadyPoint> run_times_;
  std::vector<std::thread::id> run_threads_;
};

class PeriodicTaskTest : public ::testing::Test {
 protected:
  std::unique_ptr<PeriodicTask> Make(Task& task, int max_log_lines = 60, bool disabled = false,
                                     bool start_immediately = false,
                                     std::optional<std::shared_future<bool>> pre = std::nullopt) {
    return NewPeriodicTask("t", task, kInterval, std::move(pre), disabled, start_immediately,
                           max_log_lines, clock_);
  }

  // Lets `n` ticks happen, each once the loop sleeps, and returns when the loop sleeps again.
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      clock_.AwaitSleepCalls(sleeps_);
      clock_.Advance(kInterval);
      ++sleeps_;
    }
    clock_.AwaitSleepCalls(sleeps_);
  }

  void StopAndWait() {
    ctx_.request_stop();
    wg_.Wait();
  }

  LogCapture logs_;
  FakeClock clock_;
  WaitGroup wg_;
  std::stop_source ctx_;
  long sleeps_ = 1;  // the loop's sleep calls so far, counting the one it begins with
};

TEST_F(PeriodicTaskTest, RepeatedErrorsAreSuppressed) {
  struct Case {
    std::string name;
    std::vector<std::string> script;
    int max_log_lines;
    std::vector<std::string> logged;  // error texts of the warnings, in order
  };
  const std::vector<std::string> a62(62, "A");
  std::vector<std::string> a61(61, "A");
  std::vector<std::string> a123(123, "A");
  const std::vector<Case> cases = {
      {"A A A B A", {"A", "A", "A", "B", "A"}, 60, {"A", "B", "A"}},
      {"61 times A", a61, 60, {"A"}},
      {"62 times A", a62, 60, {"A", "A"}},
      {"123 times A", a123, 60, {"A", "A", "A"}},
      {"success resets", {"A", "", "A", "A"}, 60, {"A", "A"}},
      {"same text, other case", {"A", "a"}, 60, {"A", "a"}},
      {"no suppression", {"A", "A", "A"}, 0, {"A", "A", "A"}},
      {"suppress two", {"A", "A", "A", "A", "A", "A"}, 2, {"A", "A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    WaitGroup wg;
    std::stop_source ctx;
    ScriptedTask task(clock, c.script);
    logs_.Clear();
    auto periodic =
        NewPeriodicTask("t", task, kInterval, std::nullopt, false, false, c.max_log_lines, clock);
    periodic->Start(ctx.get_token(), wg);
    for (long i = 1; i <= static_cast<long>(c.script.size()); ++i) {
      clock.AwaitSleepCalls(i);
      clock.Advance(kInterval);
    }
    clock.AwaitSleepCalls(static_cast<long>(c.script.size()) + 1);
    ctx.request_stop();
    wg.Wait();

    EXPECT_EQ(task.run_times().size(), c.script.size());
    std::vector<std::string> logged;
    for (const auto& line : logs_.With(kFailed)) {
      EXPECT_EQ(line.level, log::Level::kWarning);
      logged.push_back(line.error);
    }
    EXPECT_EQ(logged, c.logged);
  }
}

TEST_F(PeriodicTaskTest, TicksFollowTheIntervalAndAreNotQueued) {
  ScriptedTask task(clock_, {});
  const Clock::SteadyPoint t0 = clock_.Steady();
  // The second run lasts three intervals.
  task.on_run = [&](size_t i) {
    if (i == 1) clock_.Advance(3 * kInterval);
  };
  auto periodic = Make(task);
  periodic->Start(ctx_.get_token(), wg_);
  EXPECT_EQ(wg_.count(), 1);

  Ticks(2);   // run 0 at t0+1i; run 1 at t0+2i lasts until t0+5i; the lost ticks give one run
  ++sleeps_;  // the loop found the one pending tick without waiting
  clock_.AwaitSleepCalls(sleeps_);
  ASSERT_EQ(task.run_times().size(), 3u);
  Ticks(1);  // the rhythm continues at t0+6i
  StopAndWait();

  const std::vector<Clock::SteadyPoint> expected = {t0 + kInterval, t0 + 2 * kInterval,
                                                    t0 + 5 * kInterval, t0 + 6 * kInterval};
  EXPECT_EQ(task.run_times(), expected);
  EXPECT_EQ(task.stops, 1);
  EXPECT_EQ(wg_.count(), 0);
  EXPECT_EQ(logs_.Count("t periodic task started"), 1);
  EXPECT_EQ(logs_.Count("t periodic task stopped"), 1);
}

TEST_F(PeriodicTaskTest, IntervalNearTheLimitWaitsInsteadOfOverflowing) {
  // The largest interval, and the hours that reach the limit once the clock has run an hour:
  // the first tick lies at the end of time, so the task never runs and never spins.
  for (const std::chrono::nanoseconds interval :
       {std::chrono::nanoseconds::max(), std::chrono::nanoseconds(std::chrono::hours(2562047))}) {
    FakeClock clock;
    clock.Advance(std::chrono::hours(1));
    WaitGroup wg;
    std::stop_source ctx;
    ScriptedTask task(clock, {});
    auto periodic = NewPeriodicTask("t", task, interval, std::nullopt, false, false, 60, clock);
    periodic->Start(ctx.get_token(), wg);
    clock.AwaitSleepCalls(1);
    clock.Advance(std::chrono::hours(24 * 365));
    clock.AwaitSleepCalls(1);
    ctx.request_stop();
    wg.Wait();
    EXPECT_TRUE(task.run_times().empty());
  }
}

TEST_F(PeriodicTaskTest, ContextAlreadyCancelled) {
  ScriptedTask task(clock_, {});
  auto periodic = Make(task);
  ctx_.request_stop();
  periodic->Start(ctx_.get_token(), wg_);
  wg_.Wait();
  EXPECT_TRUE(task.run_times().empty());
  EXPECT_EQ(task.stops, 1);
  const std::vector<std::string> expected = {"t periodic task started", "t periodic task stopped"};
  EXPECT_EQ(logs_.Messages(), expected);
}

TEST_F(PeriodicTaskTest, DisabledOnlyLogs) {
  ScriptedTask task(clock_, {});
  auto periodic = Make(task, 60, /*disabled=*/true, /*start_immediately=*/true);
  periodic->Start(ctx_.get_token(), wg_);
  EXPECT_EQ(wg_.count(), 0);
  clock_.Advance(3 * kInterval);
  periodic.reset();
  EXPECT_TRUE(task.run_times().empty());
  EXPECT_EQ(task.stops, 0);
  ASSERT_EQ(logs_.Lines().size(), 1u);
  EXPECT_EQ(logs_.Lines()[0].message, "Attempted to start disabled periodic task t");
  EXPECT_EQ(logs_.Lines()[0].level, log::Level::kInfo);
}

TEST_F(PeriodicTaskTest, StartImmediatelyRunsOnTheCallerBeforeTheFirstTick) {
  ScriptedTask task(clock_, {"boom"});
  const Clock::SteadyPoint t0 = clock_.Steady();
  auto periodic = Make(task, 60, false, /*start_immediately=*/true);
  periodic->Start(ctx_.get_token(), wg_);
  ASSERT_EQ(task.run_times().size(), 1u);  // already done when Start returns
  EXPECT_EQ(task.run_threads()[0], std::this_thread::get_id());
  EXPECT_EQ(logs_.With(kFailed).at(0).error, "boom");
  Ticks(1);
  StopAndWait();
  const std::vector<Clock::SteadyPoint> expected = {t0, t0 + kInterval};
  EXPECT_EQ(task.run_times(), expected);
  EXPECT_NE(task.run_threads()[1], std::this_thread::get_id());
}

TEST_F(PeriodicTaskTest, StartWaitsForThePreSetupSignal) {
  for (const bool close_instead : {false, true}) {
    SCOPED_TRACE(close_instead ? "closed" : "value");
    ScriptedTask task(clock_, {});
    std::optional<std::promise<bool>> ready(std::in_place);
    auto periodic = Make(task, 60, false, false, ready->get_future().share());
    std::atomic<bool> started = false;
    std::thread starter([&] {
      periodic->Start(ctx_.get_token(), wg_);
      started = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(started);
    EXPECT_EQ(wg_.count(), 0);
    if (close_instead) {
      ready.reset();  // a broken promise releases the wait as a closed channel would
    } else {
      ready->set_value(true);
    }
    starter.join();
    EXPECT_TRUE(started);
    EXPECT_EQ(wg_.count(), 1);
    periodic.reset();  // destroying a running task ends its loop
    EXPECT_EQ(wg_.count(), 0);
    EXPECT_EQ(task.stops, 1);
  }
}

}  // namespace
}  // namespace varnel::async
