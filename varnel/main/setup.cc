#include "varnel/main/setup.h"

#include <string>
#include <vector>

#include "varnel/config/loader.h"
#include "varnel/log/log.h"

namespace varnel {

struct Services::State {
  std::vector<std::string> device_names;
};

Services::Services() : state_(std::make_unique<State>()) {}
Services::~Services() = default;

Result<int64_t> Services::SetupDeviceServicesAndSending(std::stop_token /*stop*/, WaitGroup& /*wg*/,
                                                        const service::Config& config) {
  auto file = service::GetTrainConfig(config, config.train_type);
  if (!file) return Fail(std::move(file.error()));

  const std::string path = config.params.device_config_files.base_directory + "/" + file->name;
  auto text = config::ReadWholeFile(path);
  if (!text) return Fail(std::move(text.error()));

  auto devices = service::ParseDeviceConfigs(*text, path);
  if (!devices) return Fail(std::move(devices.error()));

  const service::DeviceMap* set = service::GetTypeConfig(config, *devices);
  if (set == nullptr) return 0;

  int64_t count = 0;
  for (const auto& [name, device] : *set) {
    if (device.interval.count() < 0) {
      return Fail(Errorf("device {}: interval_overwrite must not be negative", name));
    }
    state_->device_names.push_back(name);
    ++count;
  }
  return count;
}

}  // namespace varnel
