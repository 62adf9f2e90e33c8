// File: varnel/status/status.h
//
// The reported state of devices, from a property's state entries through the stored state
// of a device to the status message sent to the device monitoring logic service.
// Thread contract: plain values.
#pragma once

#include <string>
#include <vector>

#include "varnel/base/time.h"

namespace varnel::status {

// One reported property, with its name: the form in which a device's state is copied out.
struct ReceivedDeviceProperty {
  std::string property_name;
  std::string property_value;
  bool property_is_available = false;
  Time time_of_measurement;

  friend bool operator==(const ReceivedDeviceProperty&, const ReceivedDeviceProperty&) = default;
};

// One device's entry of the status message.
struct ReceivedDevice {
  std::vector<ReceivedDeviceProperty> device_property;
  std::string device_identification;  // the device name
  bool device_is_available = false;
};

}  // namespace varnel::status
