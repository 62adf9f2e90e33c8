#include "varnel/systemd/notify.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace varnel::systemd {
namespace {

// A positive decimal number, nothing else (no sign, no spaces, no unit).
std::optional<uint64_t> ParsePositive(std::string_view text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value == 0) return std::nullopt;
  return value;
}

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Closes a descriptor at scope exit.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

Result<Notifier> Notifier::ForAddress(const char* address) {
  Notifier n;
  if (address == nullptr || *address == '\0') return n;
  const std::string_view text(address);
  n.text_ = std::string(text);
  n.address_.sun_family = AF_UNIX;
  const size_t base = offsetof(sockaddr_un, sun_path);
  if (text.front() == '/') {
    // A path, with its terminating NUL inside sun_path.
    if (text.size() >= sizeof(n.address_.sun_path)) {
      return Fail(Errorf("{}: path too long: {}", kErrBadNotifyAddress, text));
    }
    std::memcpy(n.address_.sun_path, text.data(), text.size());
    n.length_ = static_cast<socklen_t>(base + text.size() + 1);
  } else if (text.front() == '@' && text.size() > 1) {
    // An abstract name: a leading NUL instead of '@', the length says where it ends.
    if (text.size() > sizeof(n.address_.sun_path)) {
      return Fail(Errorf("{}: name too long: {}", kErrBadNotifyAddress, text));
    }
    n.address_.sun_path[0] = '\0';
    std::memcpy(n.address_.sun_path + 1, text.data() + 1, text.size() - 1);
    n.length_ = static_cast<socklen_t>(base + text.size());
  } else {
    return Fail(Errorf("{}: {}", kErrBadNotifyAddress, text));
  }
  return n;
}

Result<> Notifier::Send(std::string_view state) const {
  if (!enabled()) return {};
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("notify socket: {}", ErrnoText(errno)));
  const FdCloser closer{fd};
  // Never block: the manager reads its socket promptly, and a full queue is not worth a stall
  // of the thread that notifies.
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&address_), length_);
  if (sent < 0) return Fail(Errorf("notify {} to {}: {}", state, text_, ErrnoText(errno)));
  return {};
}

Result<std::optional<std::chrono::microseconds>> WatchdogInterval(const char* usec, const char* pid,
                                                                  pid_t self) {
  if (usec == nullptr) return std::nullopt;
  if (pid != nullptr) {
    const std::optional<uint64_t> p = ParsePositive(pid);
    if (!p) return Fail(Errorf("{}: WATCHDOG_PID=\"{}\"", kErrBadWatchdog, pid));
    if (*p != static_cast<uint64_t>(self)) return std::nullopt;  // meant for another process
  }
  const std::optional<uint64_t> us = ParsePositive(usec);
  if (!us) return Fail(Errorf("{}: WATCHDOG_USEC=\"{}\"", kErrBadWatchdog, usec));
  // Pinging more often than asked is harmless; a longer interval is held at the bound so that
  // deadlines computed from it stay far from the range of a time point.
  const auto max = std::chrono::duration_cast<std::chrono::microseconds>(kMaxWatchdogInterval);
  if (*us > static_cast<uint64_t>(max.count())) return max;
  return std::chrono::microseconds(static_cast<int64_t>(*us));
}

}  // namespace varnel::systemd
