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

// One state entry as a poll writes it into its property, the device stores it and the sender
// encodes it: the reported text, when it was measured and whether it is available. Its name
// is kept apart, shared by every device with the same property configuration. Rewriting an
// entry assigns its value, so the string keeps its capacity and an unchanged length costs no
// allocation.
struct Entry {
  std::string value;
  Time time;
  bool available = false;
};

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
