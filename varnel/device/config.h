// File: varnel/device/config.h
//
// The connection settings of one device, derived from its entry in the device file.
//
//   Config c = NewConfig(device);   // service::DeviceConfig
//   snmp::GetConn(snmp_section, c.credential_id, c.address, c.timeout, 50);
//
// Thread contract: plain values.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/base/duration.h"
#include "varnel/base/error.h"
#include "varnel/service/config.h"
#include "varnel/snmp/config.h"
#include "varnel/snmp/engine.h"

namespace varnel::device {

// The credential set used when a device names none.
inline constexpr std::string_view kDefaultCredentialID = "default";
// The time-out of a device whose snmp_timeout is absent or not a positive finite number.
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(1);
// The longest time-out; a longer one is cut to it.
inline constexpr Duration kMaxTimeout = snmp::kMaxRequestTimeout;

// How the time-out came from the configured snmp_timeout.
enum class TimeoutChoice {
  kConfigured,  // as configured
  kDefaulted,   // absent, zero, negative, not a number or infinite: kDefaultTimeout
  kCapped,      // longer than kMaxTimeout: kMaxTimeout
};

// The fewest OIDs a device can be asked for in one request; the most is
// snmp::kMaxOIDsPerRequest.
inline constexpr int64_t kMinMaxOIDs = 1;

struct Config {
  std::string address;               // the entry's address, unchanged
  snmp::CredentialID credential_id;  // the entry's credentials, or "default"
  Duration timeout{0};               // see NewConfig
  TimeoutChoice timeout_choice = TimeoutChoice::kConfigured;
  Duration interval{0};  // interval_overwrite; zero when absent
  // max_oids held within kMinMaxOIDs..snmp::kMaxOIDsPerRequest; the largest when absent.
  int64_t max_oids = snmp::kMaxOIDsPerRequest;
  bool max_oids_clamped = false;  // max_oids was configured outside that range
};

// The start-up warning about a time-out that is not as configured, or none.
std::optional<std::string_view> TimeoutWarning(TimeoutChoice choice);

// The start-up warning about a max_oids that was clamped, or none.
std::optional<std::string> MaxOIDsWarning(const service::DeviceConfig& device,
                                          const Config& config);

// The interval_overwrite rule: a negative interval cannot pace the device's task.
// "interval_overwrite must not be negative".
Result<> CheckInterval(const service::DeviceConfig& device);

// Checks a device's interval_overwrite and snmp_timeout as the service file's durations are
// checked (service::BoundDuration): an interval above service::kMaxInterval is cut to it, and
// a positive interval or time-out below service::kMinPlausibleDuration is kept with a notice.
// The notices' keys are "interval_overwrite" and "snmp_timeout".
std::vector<service::DurationNotice> BoundDeviceDurations(service::DeviceConfig& device);

// Whether an address holds a NUL or another control character (C0, DEL): such an address
// would be cut or misread on its way to the resolver, so it is refused.
// "address contains the control character 0x00 at byte 9".
Result<> CheckAddressCharacters(std::string_view address);

// The time-out is the configured seconds times 1e9, truncated toward zero to whole
// nanoseconds; a value that is not a positive finite number (an absent one reads as 0) gives
// kDefaultTimeout, one above kMaxTimeout gives kMaxTimeout. timeout_choice says which.
// max_oids is clamped into kMinMaxOIDs..snmp::kMaxOIDsPerRequest; max_oids_clamped says so.
Config NewConfig(const service::DeviceConfig& device);

}  // namespace varnel::device
