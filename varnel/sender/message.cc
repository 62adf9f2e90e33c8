#include "varnel/sender/message.h"

#include "varnel/base/json_escape.h"

namespace varnel::sender {
namespace {

void AppendProperty(std::string& out, const ReceivedDeviceProperty& p) {
  out += "{\"propertyName\":";
  AppendJsonString(out, p.property_name);
  out += ",\"propertyValue\":";
  AppendJsonString(out, p.property_value);
  out +=
      p.property_is_available ? ",\"propertyIsAvailable\":true" : ",\"propertyIsAvailable\":false";
  out += ",\"timeOfMeasurement\":\"";
  AppendRFC3339Nano(out, p.time_of_measurement);
  out += "\"}";
}

}  // namespace

void AppendDeviceJson(std::string& out, std::span<const ReceivedDeviceProperty> properties,
                      std::string_view identification, bool available) {
  out += "{\"DeviceProperty\":";
  if (properties.empty()) {
    out += "null";  // an empty list is written as null, as a standard encoder writes a nil list
  } else {
    out.push_back('[');
    for (size_t i = 0; i < properties.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendProperty(out, properties[i]);
    }
    out.push_back(']');
  }
  out += ",\"deviceIdentification\":";
  AppendJsonString(out, identification);
  out += available ? ",\"deviceIsAvailable\":true}" : ",\"deviceIsAvailable\":false}";
}

void AppendMessageStart(std::string& out) { out += "{\"Device\":"; }

void AppendMessageEnd(std::string& out, const ReceivedKZVHeader& header) {
  out += ",\"KZV-Header\":{\"rollingStockNumber\":";
  AppendJsonString(out, header.rolling_stock_number);
  out += ",\"timeOfGeneration\":\"";
  AppendRFC3339Nano(out, header.time_of_generation);
  out += "\"}}";
}

void AppendMessageJson(std::string& out, const MessageRequest& message) {
  AppendMessageStart(out);
  if (message.device.empty()) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < message.device.size(); ++i) {
      if (i > 0) out.push_back(',');
      const ReceivedDevice& d = message.device[i];
      AppendDeviceJson(out, d.device_property, d.device_identification, d.device_is_available);
    }
    out.push_back(']');
  }
  AppendMessageEnd(out, message.kzv_header);
}

std::string MarshalMessage(const MessageRequest& message) {
  std::string out;
  size_t estimate = 96;
  for (const ReceivedDevice& d : message.device) estimate += 96 + d.device_property.size() * 128;
  out.reserve(estimate);
  AppendMessageJson(out, message);
  return out;
}

}  // namespace varnel::sender
