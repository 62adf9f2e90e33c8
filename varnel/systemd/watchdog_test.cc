#include "varnel/systemd/watchdog.h"

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "varnel/systemd/test_notify_socket.h"
#include "varnel/testing/fake_clock.h"
#include "varnel/testing/log_capture.h"

namespace varnel::systemd {
namespace {

using varnel::testing::FakeClock;

using namespace std::chrono_literals;
using testing::TestNotifySocket;
using varnel::testing::LogCapture;

// A loop the test runs by hand: checks posted to it wait until RunAll.
class ManualLoop {
 public:
  EventLoop Loop(std::string name) {
    return {std::move(name), [this](std::function<void()> fn) {
              std::lock_guard lock(mu_);
              if (ended_) return false;
              queue_.push_back(std::move(fn));
              return true;
            }};
  }
  void RunAll() {
    std::deque<std::function<void()>> run;
    {
      std::lock_guard lock(mu_);
      run.swap(queue_);
    }
    for (auto& fn : run) fn();
  }
  size_t pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool ended_ = false;
};

class WatchdogTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::microseconds kInterval = 10s;
  static constexpr auto kPeriod = kInterval / 2;

  void SetUp() override {
    auto s = TestNotifySocket::Abstract();
    ASSERT_TRUE(s.has_value());
    socket_.emplace(std::move(*s));
    auto n = Notifier::ForAddress(socket_->address().c_str());
    ASSERT_TRUE(n.has_value());
    notifier_ = *n;
  }

  // Lets the watchdog reach its first wait.
  void Started() { clock_.AwaitSleepCalls(++sleeps_); }
  // One period passes; returns once the watchdog has handled it and waits again.
  std::vector<std::string> Tick() {
    clock_.Advance(kPeriod);
    clock_.AwaitSleepCalls(++sleeps_);
    return socket_->Drain();
  }

  const std::vector<std::string> kPing{"WATCHDOG=1"};
  const std::vector<std::string> kNothing{};

  LogCapture logs_;
  FakeClock clock_;
  long sleeps_ = 0;
  std::optional<TestNotifySocket> socket_;
  Notifier notifier_;
};

TEST_F(WatchdogTest, PingsOnlyWhileEveryLoopRunsItsCheck) {
  ManualLoop manual;
  boost::asio::io_context asio;
  ManualLoop ended;
  ended.End();
  Watchdog w(notifier_, kInterval,
             {manual.Loop("manual"), EventLoopOn("asio", asio.get_executor()), ended.Loop("ended"),
              EventLoop{"no post function", nullptr}},
             clock_);
  Started();
  EXPECT_EQ(logs_.Count("event loop ended has ended; the watchdog no longer checks it"), 1);

  // No loop has run its check yet: no ping, one warning per loop.
  EXPECT_EQ(Tick(), kNothing);
  EXPECT_EQ(logs_.Count("event loop manual has not run a check for 5s; the watchdog is not fed"),
            1);
  EXPECT_EQ(logs_.Count("event loop asio has not run a check for 5s; the watchdog is not fed"), 1);
  EXPECT_EQ(manual.pending(), 1u);  // a stalled loop gets no second check

  manual.RunAll();
  asio.poll();
  EXPECT_EQ(Tick(), kPing);
  EXPECT_EQ(manual.pending(), 1u);  // a fresh check after each ping
  manual.RunAll();
  asio.restart();
  asio.poll();
  EXPECT_EQ(Tick(), kPing);

  // One loop stalls for two periods: no ping, the stall is logged once.
  manual.RunAll();
  EXPECT_EQ(Tick(), kNothing);
  manual.RunAll();
  EXPECT_EQ(Tick(), kNothing);
  EXPECT_EQ(logs_.Count("event loop asio has not run a check for 5s; the watchdog is not fed"), 2);
  EXPECT_EQ(logs_.Count("event loop manual has not run a check for 5s; the watchdog is not fed"),
            1);

  // It runs again: pings resume.
  manual.RunAll();
  asio.restart();
  asio.poll();
  EXPECT_EQ(Tick(), kPing);

  // After Stop nothing more is sent; checks still queued may run later without harm.
  w.Stop();
  clock_.Advance(kPeriod * 3);
  manual.RunAll();
  asio.restart();
  asio.poll();
  EXPECT_EQ(socket_->Receive(50ms), std::nullopt);
}

TEST_F(WatchdogTest, WithoutLoopsPingsEveryHalfIntervalAndLogsAFailingSendOnce) {
  Watchdog w(notifier_, kInterval, {}, clock_);
  Started();
  EXPECT_EQ(Tick(), kPing);
  EXPECT_EQ(Tick(), kPing);

  socket_->Close();  // the manager's socket is gone
  Tick();
  Tick();
  EXPECT_EQ(logs_.Count("cannot notify the service manager"), 1);
}

}  // namespace
}  // namespace varnel::systemd
