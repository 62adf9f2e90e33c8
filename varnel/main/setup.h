// File: varnel/main/setup.h
//
// The per-device assembly: chooses the train's device configuration file and device set,
// builds every device's polling chain (properties, connection, handler, getter, service)
// while the file is read, one device at a time, then starts the devices' periodic tasks in
// the order of their names, then the sender's periodic task.
// `Services` owns everything it builds for the life of the process; it must outlive the
// wait group's last task.
//
// Thread contract: SetupDeviceServicesAndSending runs once on the main thread; the device
// tasks it starts run as coroutines on the SNMP engine's event loop, the sender's task on a
// thread of its own, and all stop on the shared stop token.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

#include "varnel/base/error.h"
#include "varnel/base/wait_group.h"
#include "varnel/sender/sender.h"
#include "varnel/service/config.h"
#include "varnel/statuspage/page.h"

namespace varnel {

class Services {
 public:
  Services();
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Returns the number of devices set up. On error, device tasks already started keep
  // running. The sender task is started also when no device was set up.
  Result<int64_t> SetupDeviceServicesAndSending(std::stop_token stop, WaitGroup& wg,
                                                const service::Config& config,
                                                sender::Client& client);

  // The stored states of the devices set up, for the status pages: read one device at a
  // time under the device's own lock, never starting a poll; with `sends` (which must outlive
  // the result) the sender's state too. Valid while this object lives.
  [[nodiscard]] std::shared_ptr<const statuspage::Source> StatusSource(
      const sender::SendRecord* sends = nullptr) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace varnel
