// File: varnel/systemd/watchdog.h
//
// Feeds the service manager's watchdog only while every event loop of the process is alive.
//
//   Watchdog w(notifier, interval, {EventLoopOn("snmp engine", engine->Executor()),
//                                   {"health server", health.post}});
//   ...
//   w.Stop();
//
// One thread of its own wakes every half interval. At each wake-up it sends "WATCHDOG=1" when
// every loop has run the check posted to it at an earlier wake-up, then posts a fresh check
// (a no-op that marks the loop as answered) to each loop that answered. A loop that has not
// answered gets no second check and holds back every ping until it answers: a blocked loop
// starves the watchdog, and the service manager restarts the service. Each stall is logged
// once, as a warning naming the loop. A loop whose `post` reports that it has ended (a server
// that stopped serving for good) is no longer watched. The first ping follows half an interval
// after the start, once every loop has answered.
//
// Thread contract: constructed and stopped from one thread; `post` functions are called from
// the watchdog's thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "varnel/base/clock.h"
#include "varnel/systemd/notify.h"

namespace varnel::systemd {

struct EventLoop {
  std::string name;  // for log messages
  // Runs the given function on the loop's thread, later; false when the loop has ended and
  // will run nothing more. Never runs it inline.
  std::function<bool(std::function<void()>)> post;
};

// The loop behind an Asio executor (posting to it never fails).
EventLoop EventLoopOn(std::string name, boost::asio::any_io_executor executor);

class Watchdog {
 public:
  // Starts the thread; see the file comment. Loops without a `post` function are ignored.
  Watchdog(Notifier notifier, std::chrono::microseconds interval, std::vector<EventLoop> loops,
           Clock& clock = SystemClock());
  ~Watchdog();  // Stop()
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Stops and joins the thread; no ping follows. Idempotent.
  void Stop();

 private:
  std::jthread thread_;
};

}  // namespace varnel::systemd
