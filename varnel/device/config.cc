/*
 * Turns a device's entry into the settings its SNMP connection uses, and words the notices about
 * values that are doubtful or were changed. NewConfig and BoundDeviceDurations read the time-out
 * through one conversion, so the setting and the notice agree. BoundDeviceDurations can shorten
 * the interval inside the entry, so a Config carries the shortened one only when it is built after
 * that call.
 */
#include "varnel/device/config.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace varnel::device {
namespace {

struct Timeout {
  Duration value;
  TimeoutChoice choice;
};

Timeout timeoutFromSeconds(double seconds) {
  // NaN needs the isfinite test: it compares false with everything, so it would pass both range
  // checks and reach the integer cast, which is undefined for it.
  if (!std::isfinite(seconds) || seconds <= 0) {
    return {kDefaultTimeout, TimeoutChoice::kDefaulted};
  }
  // Compared in seconds, before any conversion: a huge value never reaches an integer.
  constexpr double kMaxSeconds = std::chrono::duration<double>(kMaxTimeout).count();
  if (seconds > kMaxSeconds) return {kMaxTimeout, TimeoutChoice::kCapped};
  return {Duration(static_cast<int64_t>(std::trunc(seconds * 1e9))), TimeoutChoice::kConfigured};
}

}  // namespace

std::optional<std::string_view> TimeoutWarning(TimeoutChoice choice) {
  switch (choice) {
    case TimeoutChoice::kConfigured:
      return std::nullopt;
    case TimeoutChoice::kDefaulted:
      return "snmp_timeout is missing or not a positive number; using the default";
    case TimeoutChoice::kCapped:
      return "snmp_timeout is too long; using the longest time-out";
  }
  return std::nullopt;
}

std::optional<std::string> MaxOIDsWarning(const service::DeviceConfig& device,
                                          const Config& config) {
  // The second test guards the dereference below, for a Config that was not built from this
  // device.
  if (!config.max_oids_clamped || !device.max_oids.has_value()) return std::nullopt;
  return fmt::format("max_oids {} is outside {}..{}; using {}", *device.max_oids, kMinMaxOIDs,
                     snmp::kMaxOIDsPerRequest, config.max_oids);
}

Result<> CheckInterval(const service::DeviceConfig& device) {
  if (device.interval.count() < 0) return Fail(Error("interval_overwrite must not be negative"));
  return {};
}

std::vector<service::DurationNotice> BoundDeviceDurations(service::DeviceConfig& device) {
  std::vector<service::DurationNotice> out;
  if (auto notice = service::BoundDuration("interval_overwrite", device.interval)) {
    out.push_back(std::move(*notice));
  }
  // The time-out is given in seconds, so the unit slip is the other way round: 0.0005 for 5ms.
  const Timeout timeout = timeoutFromSeconds(device.timeout);
  // Defaulted and capped time-outs are left to TimeoutWarning, so an absent one (0) adds no notice
  // here.
  if (timeout.choice == TimeoutChoice::kConfigured &&
      timeout.value < service::kMinPlausibleDuration) {
    out.push_back(
        {service::DurationNotice::Kind::kTooShort, "snmp_timeout",
         fmt::format("{} seconds is {}, below {}", device.timeout, FormatDuration(timeout.value),
                     FormatDuration(service::kMinPlausibleDuration))});
  }
  return out;
}

Result<> CheckAddressCharacters(std::string_view address) {
  for (std::size_t i = 0; i < address.size(); ++i) {
    // Where char is signed, a byte of 0x80 or more would be negative and count as below 0x20;
    // unsigned, UTF-8 text passes.
    const auto c = static_cast<unsigned char>(address[i]);
    if (c < 0x20 || c == 0x7F) {
      return Fail(Errorf("address contains the control character 0x{:02X} at byte {}", c, i));
    }
  }
  return {};
}

// Rejects nothing: a negative interval or a control character in the address is copied as it
// stands, and only CheckInterval and CheckAddressCharacters report them.
Config NewConfig(const service::DeviceConfig& device) {
  Config config;
  config.address = device.address;
  config.credential_id =
      device.credentials.empty() ? snmp::CredentialID(kDefaultCredentialID) : device.credentials;
  const Timeout timeout = timeoutFromSeconds(device.timeout);
  config.timeout = timeout.value;
  config.timeout_choice = timeout.choice;
  config.interval = device.interval;
  if (device.max_oids.has_value()) {
    config.max_oids = std::clamp(*device.max_oids, kMinMaxOIDs, snmp::kMaxOIDsPerRequest);
    // Compared after clamping, so a configured 50 is not flagged, while 99 becomes 50 and is.
    config.max_oids_clamped = config.max_oids != *device.max_oids;
  }
  return config;
}

}  // namespace varnel::device
