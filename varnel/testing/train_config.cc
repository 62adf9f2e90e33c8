/*
 * Builds the YAML texts and environment for a simulated train by plain string concatenation. A
 * test fills a ServiceFile and picks devices from the factory functions, trimming them with Only
 * if needed; the Yaml methods then turn those values into text. Nothing here touches the disk, so
 * the caller writes the device text under devices_directory with the name kDeviceFile, which the
 * service text refers to. Values go in unquoted and unescaped, so each must already be valid YAML
 * where it lands.
 */
#include "varnel/testing/train_config.h"

#include <algorithm>

namespace varnel::testing {

std::string ServiceFile::Yaml() const {
  std::string y = "designation_file: /etc/quma/designation.yml\n";
  y += "service: {port: " + std::to_string(service_port);
  // Tests for presence, not truth: with port 8080, false gives {port: 8080, status_page: false},
  // while unset gives {port: 8080}.
  if (status_page.has_value())
    y += std::string(", status_page: ") + (*status_page ? "true" : "false");
  y += "}\n";
  y += "params:\n";
  y += "  module: varnel\n";
  y += "  device_monitoring_logic_service_url: http://127.0.0.1:" + std::to_string(receiver_port) +
       "/api/v1\n";
  y += "  device_reconnect_timeout: " + device_reconnect_timeout + "\n";
  y += "  offline_backoff_timeout: " + offline_backoff_timeout + "\n";
  y += "  device_config_files:\n";
  y += "    base_directory: " + devices_directory + "\n";
  y += "    files:\n";
  y += "      - {name: " + std::string(kDeviceFile) + ", intervals: {send: 1s, fetch: 1s}}\n";
  y += "snmp:\n";
  y += "  credentials:\n";
  y += "    default: {version: \"3\", user: varnel, security_level: authPriv, auth_protocol: SHA, "
       "priv_protocol: AES}\n";
  y += "    v2: {version: \"2\", community: public}\n";
  // Must stay directly after the "v2" entry, as the four spaces make each set a sibling of
  // "default" under snmp.credentials.
  for (const auto& [name, map] : more_credentials) y += "    " + name + ": " + map + "\n";
  y += "logging: {stdout_level: " + stdout_level;
  if (!stdout_formatter.empty()) y += ", stdout_formatter: " + stdout_formatter;
  y += "}\n";
  y += "chainmonitoring: {service: varnel, spool_directory: " + spool_directory +
       ", spool_file_name: varnel, flush_interval: 1s}\n";
  y += "metrics: {chainmonitoring: true, prometheus: {enabled: true, port: " +
       std::to_string(metrics_port) + "}}\n";
  return y;
}

std::map<std::string, std::string> TrainEnv() {
  return {{"PAAS_ENV", "false"},
          {"QUMA_RSU_TYPE", "tvar"},
          {"QUMA_RSU_KZV_TYPE", "tvar"},
          {"QUMA_RSU_KZV_SUBTYPE", "x8"},
          {"QUMA_RSU_NR", "4711"},
          {"VAD_SNMP_AUTHPASSPHRASE", "demo-auth-pass"},
          {"VAD_SNMP_PRIVPASSPHRASE", "demo-priv-pass"}};
}

// Looks up each wanted name in turn, so the result follows the order of the arguments, not that of
// the old list. An empty list removes all properties.
TrainDevice& TrainDevice::Only(std::initializer_list<std::string_view> names) {
  std::vector<std::string> kept;
  for (std::string_view wanted : names) {
    auto it = std::find_if(properties.begin(), properties.end(), [&](const std::string& p) {
      // The colon ends the name, so "sys" does not match "sysName: {...}"; the size test ensures
      // there is a character to compare.
      return p.starts_with(wanted) && p.size() > wanted.size() && p[wanted.size()] == ':';
    });
    // Copies rather than moves, since a repeated name must find its entry again. A name without a
    // match adds nothing.
    if (it != properties.end()) kept.push_back(*it);
  }
  properties = std::move(kept);
  return *this;
}

TrainDevice SimulatedRouter(std::string address) {
  return {"router",
          std::move(address),
          "v2",
          "0.5",
          {"sysName: {oid: 1.3.6.1.2.1.1.5.0, defaultValue: unknown}",
           "reachable: {oid: 1.3.6.1.2.1.1.3.0, ping: true}",
           "interfacesUp: {oid: 1.3.6.1.2.1.2.2.1.8, countRegex: \"^1$\"}",
           "firmware: {oid: 1.3.6.1.2.1.1.1.0, transformRegex: \"[0-9]+[.][0-9.]+\"}"}};
}

TrainDevice SimulatedSwitch(std::string address) {
  // Empty credentials make DevicesYaml leave out that key. The regex groups cpu and board must
  // keep the same names as splitProperties.
  return {
      "switch",
      std::move(address),
      "",
      "0.5",
      {"sysUpTime: {oid: .1.3.6.1.2.1.1.3.0}",
       "temperature: {oid: 1.3.6.1.4.1.99999.2.1.0, splitRegex: "
       "\"(?P<cpu>[0-9]+)/(?P<board>[0-9]+)\", splitProperties: [cpu, board]}",
       "portStatus: {oid: 1.3.6.1.4.1.99999.2.2.0, failValues: [error], defaultValue: unknown}"}};
}

TrainDevice SimulatedDisplay(std::string address) {
  return {"passenger-display",
          std::move(address),
          "",
          "0.5",
          {"displayText: {oid: 1.3.6.1.4.1.99999.3.1.0}",
           "brightness: {oid: 1.3.6.1.4.1.99999.3.2.0}"}};
}

TrainDevice DoorController(std::string address) {
  return {"door-controller",
          std::move(address),
          "v2",
          "0.3",
          {"doorState: {oid: 1.3.6.1.4.1.99999.4.1.0, defaultValue: unknown}"}};
}

std::string DeviceFileYaml(const std::vector<TrainDevice>& devices, std::string_view type) {
  // The type sits at column zero because DevicesYaml indents device names by two spaces, which
  // nests them below it.
  return std::string(type) + ":\n" + DevicesYaml(devices);
}

std::string DevicesYaml(const std::vector<TrainDevice>& devices) {
  std::string y;
  for (const TrainDevice& d : devices) {
    y += "  " + d.name + ":\n";
    y += "    address: " + d.address + "\n";
    if (!d.credentials.empty()) y += "    credentials: " + d.credentials + "\n";
    y += "    snmp_timeout: " + d.snmp_timeout + "\n";
    y += "    properties:\n";
    // Six spaces put each entry one level below "properties:", which is written even when the list
    // is empty.
    for (const std::string& p : d.properties) y += "      " + p + "\n";
  }
  return y;
}

}  // namespace varnel::testing
