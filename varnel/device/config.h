// File: varnel/device/config.h
//
// The connection settings of one device, derived from its entry in the device file.
//
//   Config c = NewConfig(device);   // service::DeviceConfig
//   snmp::GetConn(snmp_section, c.credential_id, c.address, c.timeout, 50);
//
// Thread contract: plain values.
#pragma once

#include <string>
#include <string_view>

#include "varnel/base/duration.h"
#include "varnel/service/config.h"
#include "varnel/snmp/config.h"

namespace varnel::device {

// The credential set used when a device names none.
inline constexpr std::string_view kDefaultCredentialID = "default";

struct Config {
  std::string address;               // the entry's address, unchanged
  snmp::CredentialID credential_id;  // the entry's credentials, or "default"
  Duration timeout{0};               // snmp_timeout seconds as whole nanoseconds
  Duration interval{0};              // interval_overwrite; zero when absent
};

// The time-out is the configured seconds times 1e9, truncated toward zero; a value beyond the
// range of a duration saturates, and one that is not a number gives zero.
Config NewConfig(const service::DeviceConfig& device);

}  // namespace varnel::device
