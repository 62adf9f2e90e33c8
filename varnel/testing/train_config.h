// File: varnel/testing/train_config.h
//
// The configuration files of the simulated train (examples/simulator: a router over v2c, a
// switch and a passenger display over v3 authPriv, and a door controller without an agent),
// for tests that run the binary against it. The YAML of the service file and of the
// simulated devices is written here once; a test sets the ports, directories and pauses it
// needs and picks the devices.
//
//   ServiceFile service;
//   service.service_port = FreeTcpPort();
//   service.devices_directory = dir + "/devices";
//   ...
//   Write(dir + "/devices/" + ServiceFile::kDeviceFile,
//         DeviceFileYaml({SimulatedRouter("127.0.0.1:" + port), DoorController(dead)}));
//   Write(dir + "/varnel.yml", service.Yaml());
//
// Thread contract: plain values and pure functions.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::testing {

// The service file (varnel.yml) of the simulated train: one device file of train type
// "tvar", the default credential set SNMPv3 authPriv (user varnel, SHA, AES; the pass phrases
// come from the environment, see TrainEnv) and "v2" (community public).
struct ServiceFile {
  static constexpr std::string_view kDeviceFile = "device_config_tvar.yml";

  int service_port = 0;
  std::optional<bool> status_page;  // service.status_page, written only when set
  int receiver_port = 0;            // the device monitoring service on 127.0.0.1
  std::string device_reconnect_timeout = "1s";
  std::string offline_backoff_timeout = "1m";
  std::string devices_directory;
  std::string spool_directory;
  int metrics_port = 0;
  std::string stdout_level = "info";
  std::string stdout_formatter;  // empty: the default
  // Credential sets after "default" and "v2": name and flow map.
  std::vector<std::pair<std::string, std::string>> more_credentials;

  std::string Yaml() const;
};

// The environment the service file expects: the train's identity (type tvar, number 4711)
// and the v3 pass phrases of the simulated agents.
std::map<std::string, std::string> TrainEnv();

// One device of a device file.
struct TrainDevice {
  std::string name;
  std::string address;
  std::string credentials;   // the credential set; empty: the default set
  std::string snmp_timeout;  // seconds, as written in the file
  // The properties, each "name: {flow map}".
  std::vector<std::string> properties;

  // Keeps only the properties with these names, in the order given.
  TrainDevice& Only(std::initializer_list<std::string_view> names);
  TrainDevice& Named(std::string n) {
    name = std::move(n);
    return *this;
  }
  TrainDevice& Timeout(std::string seconds) {
    snmp_timeout = std::move(seconds);
    return *this;
  }
};

// The simulated devices at `address` ("host:port"), with every property the tests read.
// Router (v2c): sysName, reachable, interfacesUp, firmware.
TrainDevice SimulatedRouter(std::string address);
// Switch (v3): sysUpTime, temperature (split into cpu and board), portStatus.
TrainDevice SimulatedSwitch(std::string address);
// Passenger display (v3): displayText, brightness.
TrainDevice SimulatedDisplay(std::string address);
// The door controller has no agent: `address` is a port nobody answers on.
TrainDevice DoorController(std::string address);

// A device file of train type `type` with these devices, in order.
std::string DeviceFileYaml(const std::vector<TrainDevice>& devices, std::string_view type = "tvar");
// The same without the first line ("tvar:"): the devices' entries, to put beside others.
std::string DevicesYaml(const std::vector<TrainDevice>& devices);

}  // namespace varnel::testing
