// File: varnel/systemd/supervisor.h
//
// The service's side of the conversation with systemd, set up from the environment.
//
//   Supervisor systemd;           // reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID
//   ...start-up...
//   systemd.Ready({EventLoopOn("snmp engine", engine->Executor()), ...});
//   WaitForSignal();
//   systemd.Stopping();
//
// Without NOTIFY_SOCKET (not started by systemd, or not as Type=notify) nothing is sent and
// no watchdog runs. The watchdog (watchdog.h) runs only when WATCHDOG_USEC is set and
// WATCHDOG_PID is absent or names this process. Bad values of the variables and
// notifications that cannot be sent are logged as warnings; they never stop the service.
//
// Thread contract: used from one thread (the main thread).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "varnel/systemd/notify.h"
#include "varnel/systemd/watchdog.h"

namespace varnel::systemd {

class Supervisor {
 public:
  Supervisor();
  ~Supervisor();  // stops the watchdog
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Sends READY=1. When the watchdog is asked for, also starts feeding it while every loop
  // of `loops` keeps answering (watchdog.h); a later call starts no second one.
  void Ready(std::vector<EventLoop> loops = {});
  // Stops the watchdog, then sends STOPPING=1.
  void Stopping();

 private:
  void Send(std::string_view state) const;

  Notifier notifier_;
  std::optional<std::chrono::microseconds> watchdog_interval_;
  std::unique_ptr<Watchdog> watchdog_;
};

}  // namespace varnel::systemd
