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
  // A string that grows on its own doubles, which can leave almost half of a large buffer
  // unused for the life of the service. Once the message is sent the buffer is re-made at
  // this message's size, with a sixteenth more for values that grow.
  const size_t size = body_.size();
  if (body_.capacity() > size + size / 8) {
    std::string sized;
    sized.reserve(size + size / 16);
    body_.swap(sized);
  }
  return {};
}

void Service::Stop() { log::Debug("shutting down sender periodic routine"); }

}  // namespace varnel::sender
