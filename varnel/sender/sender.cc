#include "varnel/sender/sender.h"

#include "varnel/log/log.h"

namespace varnel::sender {

Service::Service(std::string rolling_stock_number, std::vector<const Device*> devices,
                 Client& client, Clock& clock)
    : rolling_stock_number_(std::move(rolling_stock_number)),
      devices_(std::move(devices)),
      client_(client),
      clock_(clock) {}

Result<> Service::Run(std::stop_token) {
  std::vector<ReceivedDevice> list;
  list.reserve(devices_.size());
  for (const Device* device : devices_) {
    ReceivedDevice d = device->GetReceivedDevice();
    if (!d.device_property.empty()) list.push_back(std::move(d));
  }
  if (list.empty()) {
    log::Debug("no devices with properties yet - ignoring send");
    return {};
  }
  MessageRequest message{std::move(list), {rolling_stock_number_, clock_.Now()}};
  client_.Send(std::move(message));
  return {};
}

void Service::Stop() { log::Debug("shutting down sender periodic routine"); }

}  // namespace varnel::sender
