/*
 * Follows the configured train type to its device file, reads and parses that file, and returns
 * the matching device set with the file's path, stopping at the first failure.
 */
#include "varnel/depot/train.h"

#include <utility>

#include "varnel/config/loader.h"

namespace varnel::depot {

Result<TrainDevices> LoadTrainDevices(const service::Config& config) {
  auto file = service::GetTrainConfig(config, config.train_type);
  if (!file) return Fail(std::move(file.error()));
  TrainDevices out;
  out.file_path = config.params.device_config_files.base_directory + "/" + file->name;
  auto text = config::ReadWholeFile(out.file_path);
  if (!text) return Fail(std::move(text.error()));
  auto devices = service::ParseDeviceConfigs(*text, out.file_path);
  if (!devices) return Fail(std::move(devices.error()));
  // No set for this train is not an error: `devices` just stays empty, and the check below has
  // nothing to reject.
  if (const service::DeviceMap* set = service::GetTypeConfig(config, *devices); set != nullptr) {
    out.devices = *set;
  }
  for (const auto& [name, device] : out.devices) {
    if (device.interval.count() < 0) {
      return Fail(Errorf("device {}: interval_overwrite must not be negative", name));
    }
  }
  return out;
}

}  // namespace varnel::depot
