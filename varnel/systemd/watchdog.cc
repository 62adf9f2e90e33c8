/*
 * Runs a thread that posts small checks to event loops and pings the service manager when the
 * watched ones have answered. Each check sets an atomic flag, which the thread reads at its next
 * wake-up. A wake-up judges the old answers, pings or holds back, and only then posts new checks,
 * because posting clears the flag.
 */
#include "varnel/systemd/watchdog.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>

#include "varnel/base/duration.h"
#include "varnel/log/log.h"

namespace varnel::systemd {
namespace {

struct Watched {
  EventLoop loop;
  // Set by the check when it runs on the loop; shared with the check in flight, which may
  // outlive the watchdog.
  std::shared_ptr<std::atomic<bool>> answered = std::make_shared<std::atomic<bool>>(false);
  bool ended = false;
  bool stall_logged = false;
};

void PostCheck(Watched& w) {
  // Cleared before posting: the loop may run the check at once, and a later clear would wipe out
  // its answer.
  w.answered->store(false, std::memory_order_relaxed);
  if (!w.loop.post([answered = w.answered] { answered->store(true, std::memory_order_release); })) {
    w.ended = true;
    log::Infof("event loop {} has ended; the watchdog no longer checks it", w.loop.name);
  }
}

}  // namespace

EventLoop EventLoopOn(std::string name, boost::asio::any_io_executor executor) {
  return {std::move(name), [executor = std::move(executor)](std::function<void()> fn) {
            boost::asio::post(executor, std::move(fn));
            return true;
          }};
}

Watchdog::Watchdog(Notifier notifier, std::chrono::microseconds interval,
                   std::vector<EventLoop> loops, Clock& clock) {
  std::vector<Watched> watched;
  for (EventLoop& l : loops) {
    if (l.post) watched.push_back(Watched{.loop = std::move(l)});
  }
  // An interval of 10 s gives a period of 5 s; 1 us halves to zero and is raised to 1 us, so the
  // deadline still moves forward.
  const std::chrono::microseconds period = std::max(std::chrono::microseconds(1), interval / 2);
  // The clock is captured by reference and must outlive the thread.
  thread_ = std::jthread([notifier = std::move(notifier), period, watched = std::move(watched),
                          &clock](std::stop_token stop) mutable {
    for (Watched& w : watched) PostCheck(w);
    Clock::SteadyPoint next = clock.Steady() + period;
    bool send_failed = false;
    while (clock.SleepUntil(stop, next)) {
      next += period;
      // After a suspension of the machine, count from now rather than catching up.
      if (const Clock::SteadyPoint now = clock.Steady(); next <= now) next = now + period;
      bool all_answered = true;
      for (Watched& w : watched) {
        // Tested before the flag, which stays false once a post is refused and would hold back
        // pings for good.
        if (w.ended) continue;
        if (w.answered->load(std::memory_order_acquire)) {
          w.stall_logged = false;
          continue;
        }
        all_answered = false;
        if (!w.stall_logged) {
          w.stall_logged = true;
          log::Warnf("event loop {} has not run a check for {}; the watchdog is not fed",
                     w.loop.name, FormatDuration(period));
        }
      }
      if (all_answered) {
        if (auto r = notifier.Send(kWatchdog); !r && !send_failed) {
          send_failed = true;  // logged once: the same failure would repeat every period
          log::WithError(r.error()).Warn("cannot notify the service manager");
        } else if (r) {
          send_failed = false;
        }
      }
      for (Watched& w : watched) {
        // Reads the flag again, so a loop that answered since the pass above gets its next check
        // now, even though this wake-up sent no ping.
        if (!w.ended && w.answered->load(std::memory_order_acquire)) PostCheck(w);
      }
    }
  });
}

Watchdog::~Watchdog() { Stop(); }

void Watchdog::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace varnel::systemd
