// File: varnel/sender/message.h
//
// The status message sent to the device monitoring logic service, and its JSON wire form:
//   {"Device":[{"DeviceProperty":[{"propertyName":..,"propertyValue":..,
//     "propertyIsAvailable":true,"timeOfMeasurement":"2025-06-13T09:31:30.1234+02:00"}],
//     "deviceIdentification":"router","deviceIsAvailable":true}],
//    "KZV-Header":{"rollingStockNumber":"4711","timeOfGeneration":"..."}}
// Compact, keys in field order, HTML-safe string escapes (\u003c \u003e \u0026), U+2028 and
// U+2029 escaped, invalid UTF-8 replaced by U+FFFD, times in RFC 3339 with trimmed
// nanoseconds and the local zone ("Z" for UTC; the zero time as 0001-01-01T00:00:00Z).
//
// Each encoder writes to a std::string or, given a ByteCount, only counts what it would write
// (the same code, so the count is exact), which lets a message be sent with its length up
// front and encoded piece by piece as it goes out.
//
// Thread contract: plain values and pure functions.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/base/byte_count.h"
#include "varnel/base/time.h"
#include "varnel/status/snapshot.h"
#include "varnel/status/status.h"

namespace varnel::sender {

using status::ReceivedDevice;
using status::ReceivedDeviceProperty;

struct ReceivedKZVHeader {
  std::string rolling_stock_number;
  Time time_of_generation;
};

struct MessageRequest {
  std::vector<ReceivedDevice> device;
  ReceivedKZVHeader kzv_header;
};

inline ReceivedDeviceProperty NewReceivedDeviceProperty(std::string name, std::string value,
                                                        bool is_available, Time measured) {
  return ReceivedDeviceProperty{std::move(name), std::move(value), is_available, measured};
}

// Appends the JSON form of `message` to `out`.
void AppendMessageJson(std::string& out, const MessageRequest& message);
void AppendMessageJson(ByteCount& out, const MessageRequest& message);

// The pieces of AppendMessageJson, for encoding a message straight from stored state:
// AppendMessageStart, then "[", the devices separated by ",", "]", then AppendMessageEnd.
void AppendMessageStart(std::string& out);
void AppendMessageStart(ByteCount& out);
void AppendDeviceJson(std::string& out, std::span<const ReceivedDeviceProperty> properties,
                      std::string_view identification, bool available);
// The same from a pinned snapshot of a device's stored state.
void AppendDeviceJson(std::string& out, const status::DeviceSnapshot& snapshot);
void AppendDeviceJson(ByteCount& out, const status::DeviceSnapshot& snapshot);
void AppendMessageEnd(std::string& out, const ReceivedKZVHeader& header);
void AppendMessageEnd(ByteCount& out, const ReceivedKZVHeader& header);
std::string MarshalMessage(const MessageRequest& message);

}  // namespace varnel::sender
