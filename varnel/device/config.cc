#include "varnel/device/config.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace varnel::device {
namespace {

Duration secondsToDuration(double seconds) {
  const double nanos = std::trunc(seconds * 1e9);
  if (std::isnan(nanos)) return Duration(0);
  // 2^63 is exactly representable; every double below it converts without overflow.
  constexpr double kLimit = 9223372036854775808.0;
  if (nanos >= kLimit) return Duration::max();
  if (nanos < -kLimit) return Duration::min();
  return Duration(static_cast<int64_t>(nanos));
}

}  // namespace

Config NewConfig(const service::DeviceConfig& device) {
  Config config;
  config.address = device.address;
  config.credential_id =
      device.credentials.empty() ? snmp::CredentialID(kDefaultCredentialID) : device.credentials;
  config.timeout = secondsToDuration(device.timeout);
  config.interval = device.interval;
  return config;
}

}  // namespace varnel::device
