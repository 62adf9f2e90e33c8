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

void Client::Send(const MessageRequest& message) {
  std::string body = MarshalMessage(message);
  SendEncoded(body);
}

Result<> Service::Run(std::stop_token) {
  body_.clear();
  AppendMessageStart(body_);
  body_.push_back('[');
  bool any = false;
  for (const Device* device : devices_) {
    const size_t mark = body_.size();
    if (any) body_.push_back(',');
    if (device->AppendJson(body_)) {
      any = true;
    } else {
      body_.resize(mark);
    }
  }
  if (!any) {
    log::Debug("no devices with properties yet - ignoring send");
    return {};
  }
  body_.push_back(']');
  AppendMessageEnd(body_, {rolling_stock_number_, clock_.Now()});
  client_.SendEncoded(body_);
  return {};
}

void Service::Stop() { log::Debug("shutting down sender periodic routine"); }

}  // namespace varnel::sender
