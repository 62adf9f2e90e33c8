// File: tests/statuspage/train.h
//
// A simulated train for the status page tests: the snmpsim agents of examples/simulator on
// free loopback ports (router over v2c, passenger display over v3), a door controller without
// an agent, and a service configuration with the status pages switched on or off. Nothing
// receives the status messages: the sends fail and are only logged. The agents get a
// generous time-out: snmpsim answers slowly on a loaded machine, and a device that times out
// would show default values instead of the simulated ones.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "varnel/async/test_http_client.h"
#include "varnel/testing/train_config.h"

#include "tests/common/process.h"
#include "tests/common/simulator.h"

namespace varnel::testing {

using namespace std::chrono_literals;

class Train {
 public:
  // `agents`: start the simulated agents (without them every device is unavailable).
  Train(bool status_page, bool agents) {
    if (agents) agents_ = std::make_unique<SimulatorAgents>(dir.path() + "/agents");
    const int router = agents_ ? agents_->router_port : FreeTcpPort();
    const int display = agents_ ? agents_->display_port : FreeTcpPort();
    dir.Write("devices/" + std::string(ServiceFile::kDeviceFile),
              DeviceFileYaml({SimulatedRouter("127.0.0.1:" + std::to_string(router))
                                  .Only({"sysName", "firmware"})
                                  .Timeout("3"),
                              SimulatedDisplay("127.0.0.1:" + std::to_string(display)).Timeout("3"),
                              DoorController("127.0.0.1:" + std::to_string(dead_port))}));
    ServiceFile service;
    service.service_port = service_port;
    service.status_page = status_page;
    service.receiver_port = receiver_port;
    // Short, so that a SIGTERM is not held up by the dead device's back-off pause.
    service.offline_backoff_timeout = "2s";
    service.devices_directory = dir.path() + "/devices";
    service.spool_directory = dir.path();
    service.metrics_port = metrics_port;
    service.stdout_formatter = "json";
    config = dir.Write("varnel.yml", service.Yaml());
  }

  bool agents_ok() const { return agents_ && agents_->ok(); }

  static std::map<std::string, std::string> Env() { return TrainEnv(); }

  ChildProcess StartService() const {
    return ChildProcess::Start(VarnelBinary(), {"-config", config}, Env());
  }

  // GET of `path` on `port`, or nothing when no answer came.
  static std::optional<async::testing::HttpReply> Get(int port, const std::string& path) {
    auto reply = async::testing::Fetch(port, "GET", path);
    if (!reply.has_value()) return std::nullopt;
    return *reply;
  }

  // Waits (at most `timeout`) until /status.json shows the router and the display available
  // and the door controller with failed polls; returns the last document read.
  nlohmann::json AwaitSettledTrain(std::chrono::seconds timeout) const {
    nlohmann::json last;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto reply = Get(service_port, "/status.json"); reply && reply->status == 200) {
        last = nlohmann::json::parse(reply->body, nullptr, false);
        int settled = 0;
        if (!last.is_discarded() && last["Device"].is_array()) {
          for (const auto& d : last["Device"]) {
            const std::string name = d["deviceIdentification"];
            if (name == "door-controller" && d["errorCounter"] >= 1) ++settled;
            if (name != "door-controller" && d["deviceIsAvailable"] == true) ++settled;
          }
        }
        if (settled == 3) return last;
      }
      std::this_thread::sleep_for(250ms);
    }
    return last;
  }

  TempDir dir;
  const int service_port = FreeTcpPort();
  const int metrics_port = FreeTcpPort();
  const int receiver_port = FreeTcpPort();
  const int dead_port = FreeTcpPort();
  std::string config;

 private:
  std::unique_ptr<SimulatorAgents> agents_;
};

}  // namespace varnel::testing
