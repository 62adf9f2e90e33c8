#include "varnel/device/config.h"

#include <chrono>
#include <cmath>
#include <cstdint>

namespace varnel::device {
namespace {

struct Timeout {
  Duration value;
  TimeoutChoice choice;
};

Timeout timeoutFromSeconds(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) {
    return {kDefaultTimeout, TimeoutChoice::kDefaulted};
  }
  // Compared in seconds, before any conversion: a huge value never reaches an integer.
  constexpr double kMaxSeconds = std::chrono::duration<double>(kMaxTimeout).count();
  if (seconds > kMaxSeconds) return {kMaxTimeout, TimeoutChoice::kCapped};
  return {Duration(static_cast<int64_t>(std::trunc(seconds * 1e9))), TimeoutChoice::kConfigured};
}

}  // namespace

Config NewConfig(const service::DeviceConfig& device) {
  Config config;
  config.address = device.address;
  config.credential_id =
      device.credentials.empty() ? snmp::CredentialID(kDefaultCredentialID) : device.credentials;
  const Timeout timeout = timeoutFromSeconds(device.timeout);
  config.timeout = timeout.value;
  config.timeout_choice = timeout.choice;
  config.interval = device.interval;
  return config;
}

}  // namespace varnel::device
