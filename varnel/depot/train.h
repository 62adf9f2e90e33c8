// File: varnel/depot/train.h
//
// The train's devices as the service selects them (the device file of the train type, the
// device set of the train type or sub type), for the maintainer modes.
//
//   Result<TrainDevices> train = LoadTrainDevices(cfg);
//   if (train->devices.empty()) ...   // the train has no devices here
//
// Thread contract: a plain function.
#pragma once

#include <string>

#include "varnel/base/error.h"
#include "varnel/service/config.h"

namespace varnel::depot {

struct TrainDevices {
  std::string file_path;  // the device file read
  // The train's device set; empty when the file has none for this train.
  service::DeviceMap devices;
};

// Errors, as the service's start-up reports them: no device file for the train type, an
// unreadable or invalid device file, a negative interval_overwrite.
Result<TrainDevices> LoadTrainDevices(const service::Config& config);

}  // namespace varnel::depot
