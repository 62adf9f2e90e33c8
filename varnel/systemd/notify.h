// File: varnel/systemd/notify.h
//
// The service manager's notification protocol, spoken directly: each state change is one
// datagram ("READY=1", "STOPPING=1", "WATCHDOG=1") sent to the AF_UNIX datagram socket named
// by NOTIFY_SOCKET, either a file system path ("/run/systemd/notify") or an abstract name
// written with a leading '@' ("@varnel-notify").
//
//   Result<Notifier> n = Notifier::ForAddress(std::getenv("NOTIFY_SOCKET"));
//   n->Send("READY=1");
//
// The service uses it through Supervisor (supervisor.h); the watchdog through Watchdog
// (watchdog.h).
//
// Thread contract: a Notifier is an immutable value; Send may be called from any thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "varnel/base/error.h"

namespace varnel::systemd {

inline constexpr std::string_view kReady = "READY=1";
inline constexpr std::string_view kStopping = "STOPPING=1";
inline constexpr std::string_view kWatchdog = "WATCHDOG=1";

inline constexpr Sentinel kErrBadNotifyAddress{"systemd: unsupported notify socket address"};
inline constexpr Sentinel kErrBadWatchdog{"systemd: invalid watchdog settings"};

class Notifier {
 public:
  // A notifier that sends nothing.
  Notifier() = default;

  // The notifier for `address` (the text of NOTIFY_SOCKET). Null or empty: one that sends
  // nothing. An address that is neither an absolute path nor '@' followed by a name, or that
  // does not fit a socket address: kErrBadNotifyAddress.
  static Result<Notifier> ForAddress(const char* address);

  [[nodiscard]] bool enabled() const { return length_ != 0; }

  // Sends `state` as one datagram; does nothing when not enabled. Errors name the socket
  // call that failed (no listener, a full queue, ...).
  [[nodiscard]] Result<> Send(std::string_view state) const;

 private:
  sockaddr_un address_{};
  socklen_t length_ = 0;  // 0: not enabled
  std::string text_;      // as given, for error texts
};

// Longest watchdog interval used; a longer one asked for is held at this.
inline constexpr std::chrono::hours kMaxWatchdogInterval{24};

// The watchdog interval asked for by WATCHDOG_USEC (`usec`, microseconds) and WATCHDOG_PID
// (`pid`), at most kMaxWatchdogInterval; nullopt when `usec` is null or `pid` names another
// process than `self`. Values that are not positive decimal numbers: kErrBadWatchdog.
Result<std::optional<std::chrono::microseconds>> WatchdogInterval(const char* usec, const char* pid,
                                                                  pid_t self);

}  // namespace varnel::systemd
