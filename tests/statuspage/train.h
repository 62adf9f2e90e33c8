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

#include "tests/common/process.h"

namespace varnel::testing {

using namespace std::chrono_literals;

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The agents of examples/simulator; stopped (by their pids) at destruction.
class Agents {
 public:
  explicit Agents(const std::string& dir) {
    std::filesystem::create_directories(dir);
    const std::string cmd = "ROUTER_PORT=" + std::to_string(router_port) +
                            " SWITCH_PORT=" + std::to_string(switch_port) +
                            " DISPLAY_PORT=" + std::to_string(display_port) + " bash " +
                            VARNEL_SOURCE_DIR "/examples/simulator/start-agents.sh " + dir + " > " +
                            dir + "/pids";
    started_ = std::system(cmd.c_str()) == 0;
    std::istringstream pids(ReadAll(dir + "/pids"));
    for (int pid = 0; pids >> pid;) pids_.push_back(pid);
    // Wait until the agents answer (snmpsim takes a second or more to start).
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (const std::string& probe :
         {"snmpget -v2c -c public -t 1 -r 0 127.0.0.1:" + std::to_string(router_port) +
              " 1.3.6.1.2.1.1.5.0",
          "snmpget -v3 -u varnel -l authPriv -a SHA -A demo-auth-pass -x AES -X demo-priv-pass "
          "-t 1 -r 0 127.0.0.1:" +
              std::to_string(display_port) + " 1.3.6.1.4.1.99999.3.2.0"}) {
      const std::string quiet = probe + " > /dev/null 2>&1";
      while (std::system(quiet.c_str()) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
      }
    }
  }
  ~Agents() {
    for (int pid : pids_) kill(pid, SIGTERM);
  }
  Agents(const Agents&) = delete;
  Agents& operator=(const Agents&) = delete;
  bool ok() const { return started_ && pids_.size() == 3; }

  const int router_port = FreeTcpPort();
  const int switch_port = FreeTcpPort();
  const int display_port = FreeTcpPort();

 private:
  bool started_ = false;
  std::vector<int> pids_;
};

class Train {
 public:
  // `agents`: start the simulated agents (without them every device is unavailable).
  Train(bool status_page, bool agents) {
    if (agents) agents_ = std::make_unique<Agents>(dir.path() + "/agents");
    const int router = agents_ ? agents_->router_port : FreeTcpPort();
    const int display = agents_ ? agents_->display_port : FreeTcpPort();
    dir.Write("devices/device_config_tvar.yml",
              "tvar:\n"
              "  router:\n"
              "    address: 127.0.0.1:" +
                  std::to_string(router) +
                  "\n"
                  "    credentials: tvar_user\n"
                  "    snmp_timeout: 3\n"
                  "    properties:\n"
                  "      sysName: {oid: 1.3.6.1.2.1.1.5.0, defaultValue: unknown}\n"
                  "      firmware: {oid: 1.3.6.1.2.1.1.1.0, transformRegex: "
                  "\"[0-9]+[.][0-9.]+\"}\n"
                  "  passenger-display:\n"
                  "    address: 127.0.0.1:" +
                  std::to_string(display) +
                  "\n"
                  "    snmp_timeout: 3\n"
                  "    properties:\n"
                  "      displayText: {oid: 1.3.6.1.4.1.99999.3.1.0}\n"
                  "      brightness: {oid: 1.3.6.1.4.1.99999.3.2.0}\n"
                  "  door-controller:\n"
                  "    address: 127.0.0.1:" +
                  std::to_string(dead_port) +
                  "\n"
                  "    credentials: tvar_user\n"
                  "    snmp_timeout: 0.3\n"
                  "    properties:\n"
                  "      doorState: {oid: 1.3.6.1.4.1.99999.4.1.0, defaultValue: unknown}\n");
    config = dir.Write(
        "varnel.yml",
        "designation_file: /etc/quma/designation.yml\n"
        "service: {port: " +
            std::to_string(service_port) + ", status_page: " + (status_page ? "true" : "false") +
            "}\n"
            "params:\n"
            "  module: varnel\n"
            "  device_monitoring_logic_service_url: http://127.0.0.1:" +
            std::to_string(receiver_port) +
            "/api/v1\n"
            "  device_reconnect_timeout: 1s\n"
            // Short, so that a SIGTERM is not held up by the dead device's back-off pause.
            "  offline_backoff_timeout: 2s\n"
            "  device_config_files:\n"
            "    base_directory: " +
            dir.path() +
            "/devices\n"
            "    files:\n"
            "      - {name: device_config_tvar.yml, intervals: {send: 1s, fetch: 1s}}\n"
            "snmp:\n"
            "  credentials:\n"
            "    default: {version: \"3\", user: varnel, security_level: authPriv, "
            "auth_protocol: SHA,\n"
            "              priv_protocol: AES}\n"
            "    tvar_user: {version: \"2\", community: public}\n"
            "logging: {stdout_level: info, stdout_formatter: json}\n"
            "chainmonitoring: {service: varnel, spool_directory: " +
            dir.path() +
            ", spool_file_name: varnel, flush_interval: 1s}\n"
            "metrics: {chainmonitoring: true, prometheus: {enabled: true, port: " +
            std::to_string(metrics_port) + "}}\n");
  }

  bool agents_ok() const { return agents_ && agents_->ok(); }

  static std::map<std::string, std::string> Env() {
    return {{"PAAS_ENV", "false"},
            {"QUMA_RSU_TYPE", "tvar"},
            {"QUMA_RSU_KZV_TYPE", "tvar"},
            {"QUMA_RSU_KZV_SUBTYPE", "x8"},
            {"QUMA_RSU_NR", "4711"},
            {"VAD_SNMP_AUTHPASSPHRASE", "demo-auth-pass"},
            {"VAD_SNMP_PRIVPASSPHRASE", "demo-priv-pass"}};
  }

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
  std::unique_ptr<Agents> agents_;
};

}  // namespace varnel::testing
