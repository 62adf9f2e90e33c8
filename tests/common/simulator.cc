/*
 * Starts SNMP agents through a shell script and keeps the pids it prints, so that the destructor
 * can stop them. The constructor chooses the ports first, passes them to the script as variables,
 * and then queries each agent until it answers or the time is up.
 */
#include "tests/common/simulator.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/common/process.h"

namespace varnel::testing {

using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

SimulatorAgents::SimulatorAgents(const std::string& dir)
    : router_port(FreeTcpPort()), switch_port(FreeTcpPort()), display_port(FreeTcpPort()) {
  std::filesystem::create_directories(dir);
  const std::string cmd =
      "ROUTER_PORT=" + std::to_string(router_port) + " SWITCH_PORT=" + std::to_string(switch_port) +
      " DISPLAY_PORT=" + std::to_string(display_port) + " bash " +
      VARNEL_SOURCE_DIR "/examples/simulator/start-agents.sh " + dir + " > " + dir + "/pids";
  // std::system returns when the script does, so the pids file is complete before it is read.
  started_ = std::system(cmd.c_str()) == 0;
  std::istringstream pids(ReadAll(dir + "/pids"));
  // Reading stops at the first text that is not a number.
  for (int pid = 0; pids >> pid;) pids_.push_back(pid);
  // snmpsim takes a second or more to start.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const std::string v3 =
      "snmpget -v3 -u varnel -l authPriv -a SHA -A demo-auth-pass -x AES -X demo-priv-pass "
      "-t 1 -r 0 127.0.0.1:";
  // The probes run in turn and share one deadline. Each snmpget waits one second without retrying,
  // and even after the deadline each agent is asked once.
  for (const std::string& probe :
       {"snmpget -v2c -c public -t 1 -r 0 127.0.0.1:" + std::to_string(router_port) +
            " 1.3.6.1.2.1.1.5.0",
        v3 + std::to_string(switch_port) + " 1.3.6.1.4.1.99999.2.2.0",
        v3 + std::to_string(display_port) + " 1.3.6.1.4.1.99999.3.2.0"}) {
    const std::string quiet = probe + " > /dev/null 2>&1";
    while (std::system(quiet.c_str()) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
    }
  }
}

SimulatorAgents::~SimulatorAgents() {
  for (int pid : pids_) kill(pid, SIGTERM);
}

}  // namespace varnel::testing
