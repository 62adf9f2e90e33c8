// File: varnel/depot/once.h
//
// One poll of the train's devices for a maintainer: every device (or one) is built and
// polled once, concurrently, by the service's own polling chain, with a RecordingConn
// around each connection; the report then puts each reported value next to the raw answer
// it came from and says why an unavailable one is unavailable.
//
//   int status = RunOnce(cfg, /*device=*/"", /*json=*/false, stdout);
//
// The poll waits no reconnect pause and no offline back-off, sends nothing, writes no file
// and opens no port. It ends when every device's requests have answered or timed out.
//
// Thread contract: RunOnce runs on the main thread; the polls run on the SNMP engine's loop.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/base/clock.h"
#include "varnel/base/error.h"
#include "varnel/depot/recording_conn.h"
#include "varnel/device/assembly.h"
#include "varnel/device/properties.h"
#include "varnel/service/config.h"

namespace varnel::depot {

// The exit status of -once when a polled device is unavailable.
inline constexpr int kUnavailableExitStatus = 3;

// Why a reported entry is unavailable (kAvailable when it is not).
enum class Why {
  kAvailable,
  kTimeout,         // the request for it timed out
  kNoSuchObject,    // the agent answered noSuchObject
  kNoSuchInstance,  // the agent answered noSuchInstance
  kDefaultValue,    // the rule gave the default value
  kEmptyValue,      // the rule gave the empty text
  kFailValue,       // the rule gave one of the fail values
  kTransformMiss,   // the transform expression found no match
  kSplitMiss,       // the split expression did not match
  kConnectError,    // the device's connection could not be set up
  kWalkError,       // the count walk failed (other than by a time-out)
  kRequestError,    // the GET failed (other than by a time-out) or the agent reported an error
  kNoAnswer,        // the answer left the OID out
  kNoOID,           // the property has no OID and is never requested
};
std::string_view ToString(Why why);
Why FromRule(device::Unavailability why);

struct EntryReport {
  std::string name;   // as in the status message
  std::string value;  // the reported value
  bool available = false;
  std::string raw_type;   // the SNMP type name of the raw answer, "walk", or empty for none
  std::string raw_value;  // the raw answer as text
  Why why = Why::kAvailable;
  std::string detail;  // the error text behind kTimeout and the other errors
};

struct DeviceReport {
  std::string name;
  bool available = false;
  std::string error_counter;
  std::string status;
  std::vector<EntryReport> entries;  // in the order of the status message
};

// The report of one device after its poll, from the polled chain and what its connection
// recorded.
DeviceReport ReportDevice(const device::DeviceBundle& bundle, const Recording& recording);

// The report as text, one line per device followed by one line per entry.
std::string FormatReport(const std::vector<DeviceReport>& devices);

// 0 when every device is available, kUnavailableExitStatus otherwise.
int ExitStatus(const std::vector<DeviceReport>& devices);

struct OnceResult {
  std::vector<DeviceReport> devices;
  std::string message_body;  // the status message as the sender encodes it
};

// Builds and polls `devices` (from the train's device set) once, concurrently. Errors: those
// of BuildDevice.
Result<OnceResult> PollOnce(const service::Config& config, const service::DeviceMap& devices,
                            Clock& clock = SystemClock());

// The -once mode: polls the train's devices, or only `device` when it is not empty, and
// writes the report (or, with `json`, the status message body) to `out`. Returns the exit
// status: 0, kUnavailableExitStatus, or 1 on a start-up error or an unknown device; 0 with a
// message when the train has no devices.
int RunOnce(const service::Config& config, std::string_view device, bool json, std::FILE* out);

}  // namespace varnel::depot
