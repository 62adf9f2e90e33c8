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

void AppendDevice(std::string& out, const ReceivedDevice& d) {
  out += "{\"DeviceProperty\":";
  if (d.device_property.empty()) {
    out += "null";  // an empty list is written as null, as a standard encoder writes a nil list
  } else {
    out.push_back('[');
    for (size_t i = 0; i < d.device_property.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendProperty(out, d.device_property[i]);
    }
    out.push_back(']');
  }
  out += ",\"deviceIdentification\":";
  AppendJsonString(out, d.device_identification);
  out += d.device_is_available ? ",\"deviceIsAvailable\":true}" : ",\"deviceIsAvailable\":false}";
}

}  // namespace

void AppendMessageJson(std::string& out, const MessageRequest& message) {
  out += "{\"Device\":";
  if (message.device.empty()) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < message.device.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendDevice(out, message.device[i]);
    }
    out.push_back(']');
  }
  out += ",\"KZV-Header\":{\"rollingStockNumber\":";
  AppendJsonString(out, message.kzv_header.rolling_stock_number);
  out += ",\"timeOfGeneration\":\"";
  AppendRFC3339Nano(out, message.kzv_header.time_of_generation);
  out += "\"}}";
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
