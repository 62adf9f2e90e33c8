#include "varnel/sender/sender.h"

#include "varnel/log/log.h"

namespace varnel::sender {

Service::Service(std::string rolling_stock_number, std::vector<const Device*> devices,
                 Client& client, Clock& clock)
    : rolling_stock_number_(std::move(rolling_stock_number)),
      devices_(std::move(devices)),
      client_(client),
      clock_(clock) {}

bool Device::AppendJson(std::string& out) const {
  const ReceivedDevice d = GetReceivedDevice();
  if (d.device_property.empty()) return false;
  AppendDeviceJson(out, d.device_property, d.device_identification, d.device_is_available);
  return true;
}

std::shared_ptr<const status::DeviceSnapshot> Device::Pin() const {
  const ReceivedDevice d = GetReceivedDevice();
  if (d.device_property.empty()) return nullptr;
  return status::MakeSnapshot(d);
}

void Client::Send(const MessageRequest& message) { SendEncoded(MarshalMessage(message)); }

Result<> Service::Run(std::stop_token) {
  // Each device's entry is encoded under its lock into the small reused entry buffer, then
  // appended to the message.
  body_.Clear();
  entry_.clear();
  AppendMessageStart(entry_);
  entry_.push_back('[');
  body_.Append(entry_);
  bool any = false;
  for (const Device* device : devices_) {
    entry_.clear();
    if (any) entry_.push_back(',');
    if (device->AppendJson(entry_)) {
      any = true;
      body_.Append(entry_);
    }
  }
  if (!any) {
    log::Debug("no devices with properties yet - ignoring send");
    body_.Release();
    return {};
  }
  entry_.clear();
  entry_.push_back(']');
  AppendMessageEnd(entry_, {rolling_stock_number_, clock_.Now()});
  body_.Append(entry_);
  client_.SendEncoded(body_.view());
  // Between sends the message is not needed: its pages go back to the system, so that the
  // service does not keep a whole message resident for the second or more until the next.
  body_.Release();
  return {};
}

void Service::Stop() { log::Debug("shutting down sender periodic routine"); }

}  // namespace varnel::sender
