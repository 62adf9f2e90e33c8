/*
 * Writes a message and its devices as JSON by appending pieces directly to an output. The
 * templates hold the format once and serve both std::string and ByteCount, so the two outputs
 * receive the same sequence of pieces for the same input. A message can be written whole from a
 * MessageRequest, or in steps: start, devices, end. The device format is shared too, whether the
 * properties come from a list or from a DeviceSnapshot.
 */
#include "varnel/sender/message.h"

#include "varnel/base/json_escape.h"

namespace varnel::sender {
namespace {

// The quotes around the time are written here, while name and value go to AppendJsonString without
// quotes around them.
template <typename Out>
void AppendProperty(Out& out, std::string_view name, std::string_view value, bool available,
                    Time measured) {
  out += "{\"propertyName\":";
  AppendJsonString(out, name);
  out += ",\"propertyValue\":";
  AppendJsonString(out, value);
  out += available ? ",\"propertyIsAvailable\":true" : ",\"propertyIsAvailable\":false";
  out += ",\"timeOfMeasurement\":\"";
  AppendRFC3339Nano(out, measured);
  out += "\"}";
}

// The device's entry around its property list, which `append_property(i)` writes for each
// i < `count`.
template <typename Out, typename AppendProperty>
void AppendDevice(Out& out, size_t count, const AppendProperty& append_property,
                  std::string_view identification, bool available) {
  out += "{\"DeviceProperty\":";
  if (count == 0) {
    out += "null";  // an empty list is written as null, as a standard encoder writes a nil list
  } else {
    out.push_back('[');
    for (size_t i = 0; i < count; ++i) {
      // A comma goes before each element but the first, so none trails the last: three properties
      // get two commas.
      if (i > 0) out.push_back(',');
      append_property(i);
    }
    out.push_back(']');
  }
  out += ",\"deviceIdentification\":";
  AppendJsonString(out, identification);
  out += available ? ",\"deviceIsAvailable\":true}" : ",\"deviceIsAvailable\":false}";
}

template <typename Out>
void AppendProperties(Out& out, std::span<const ReceivedDeviceProperty> properties,
                      std::string_view identification, bool available) {
  // The lambda refers to the arguments of this call, which is fine because AppendDevice uses it
  // before returning and does not keep it.
  AppendDevice(
      out, properties.size(),
      [&](size_t i) {
        const ReceivedDeviceProperty& p = properties[i];
        AppendProperty(out, p.property_name, p.property_value, p.property_is_available,
                       p.time_of_measurement);
      },
      identification, available);
}

template <typename Out>
void AppendSnapshot(Out& out, const status::DeviceSnapshot& snapshot) {
  AppendDevice(
      out, snapshot.size(),
      [&](size_t i) {
        AppendProperty(out, snapshot.name(i), snapshot.value(i), snapshot.entry_available(i),
                       snapshot.time(i));
      },
      snapshot.identification(), snapshot.available());
}

template <typename Out>
void AppendStart(Out& out) {
  // Stops right after the colon, so the caller must supply the value: AppendMessage writes null or
  // a bracketed list. Callers of the stepwise functions write brackets and commas themselves.
  out += "{\"Device\":";
}

template <typename Out>
void AppendEnd(Out& out, const ReceivedKZVHeader& header) {
  // Starts with a comma and ends with two closing braces, one for the header and one for the
  // object AppendStart opened. It is therefore valid only after a complete "Device" value.
  out += ",\"KZV-Header\":{\"rollingStockNumber\":";
  AppendJsonString(out, header.rolling_stock_number);
  out += ",\"timeOfGeneration\":\"";
  AppendRFC3339Nano(out, header.time_of_generation);
  out += "\"}}";
}

template <typename Out>
void AppendMessage(Out& out, const MessageRequest& message) {
  AppendStart(out);
  if (message.device.empty()) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < message.device.size(); ++i) {
      if (i > 0) out.push_back(',');
      const ReceivedDevice& d = message.device[i];
      AppendProperties(out, d.device_property, d.device_identification, d.device_is_available);
    }
    out.push_back(']');
  }
  AppendEnd(out, message.kzv_header);
}

}  // namespace

void AppendDeviceJson(std::string& out, std::span<const ReceivedDeviceProperty> properties,
                      std::string_view identification, bool available) {
  AppendProperties(out, properties, identification, available);
}

void AppendMessageJson(std::string& out, const MessageRequest& message) {
  AppendMessage(out, message);
}
void AppendMessageJson(ByteCount& out, const MessageRequest& message) {
  AppendMessage(out, message);
}
void AppendMessageStart(std::string& out) { AppendStart(out); }
void AppendMessageStart(ByteCount& out) { AppendStart(out); }
void AppendDeviceJson(std::string& out, const status::DeviceSnapshot& snapshot) {
  AppendSnapshot(out, snapshot);
}
void AppendDeviceJson(ByteCount& out, const status::DeviceSnapshot& snapshot) {
  AppendSnapshot(out, snapshot);
}
void AppendMessageEnd(std::string& out, const ReceivedKZVHeader& header) { AppendEnd(out, header); }
void AppendMessageEnd(ByteCount& out, const ReceivedKZVHeader& header) { AppendEnd(out, header); }

std::string MarshalMessage(const MessageRequest& message) {
  std::string out;
  // A rough guess to save reallocations: one device with three properties reserves 96 + 96 + 3 *
  // 128 = 576 bytes. It is no limit, as the string still grows when names or values are longer.
  size_t estimate = 96;
  for (const ReceivedDevice& d : message.device) estimate += 96 + d.device_property.size() * 128;
  out.reserve(estimate);
  AppendMessageJson(out, message);
  return out;
}

}  // namespace varnel::sender
