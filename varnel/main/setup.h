// File: varnel/main/setup.h
//
// The per-device assembly: chooses the train's device configuration file and device set,
// builds every device's polling service and starts it at once, then starts the sender.
// `Services` owns everything it builds for the life of the process.
//
// Thread contract: Setup runs once on the main thread; the tasks it starts run on their own
// threads and stop on the shared stop token.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

#include "varnel/base/error.h"
#include "varnel/base/wait_group.h"
#include "varnel/service/config.h"

namespace varnel {

class Services {
 public:
  Services();
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Returns the number of devices set up. On error, device tasks already started keep
  // running.
  Result<int64_t> SetupDeviceServicesAndSending(std::stop_token stop, WaitGroup& wg,
                                                const service::Config& config);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace varnel
