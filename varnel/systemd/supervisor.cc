/*
 * Reads systemd's variables once, at construction, then reports start and stop through one
 * notifier; the watchdog thread starts with readiness and is joined at stopping or destruction.
 */
#include "varnel/systemd/supervisor.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "varnel/log/log.h"

namespace varnel::systemd {

Supervisor::Supervisor() {
  if (auto n = Notifier::ForAddress(std::getenv("NOTIFY_SOCKET")); n) {
    notifier_ = std::move(*n);
  } else {
    log::WithError(n.error()).Warn("not notifying the service manager");
  }
  if (!notifier_.enabled()) return;
  auto interval =
      WatchdogInterval(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
  if (interval) {
    watchdog_interval_ = *interval;
  } else {
    log::WithError(interval.error()).Warn("not feeding the service manager's watchdog");
  }
}

Supervisor::~Supervisor() {
  if (watchdog_) watchdog_->Stop();
}

void Supervisor::Ready(std::vector<EventLoop> loops) {
  Send(kReady);
  // Stopping leaves watchdog_ set, so a later Ready sends its message again but starts no new
  // thread.
  if (watchdog_interval_ && !watchdog_) {
    watchdog_ = std::make_unique<Watchdog>(notifier_, *watchdog_interval_, std::move(loops));
  }
}

void Supervisor::Stopping() {
  // Stop joins the thread, so no ping can follow the stopping message.
  if (watchdog_) watchdog_->Stop();
  Send(kStopping);
}

void Supervisor::Send(std::string_view state) const {
  if (auto r = notifier_.Send(state); !r) {
    log::WithError(r.error()).Warn("cannot notify the service manager");
  }
}

}  // namespace varnel::systemd
