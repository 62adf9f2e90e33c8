// File: tests/common/simulator.h
//
// The simulated train's agents of examples/simulator (snmpsim: the router over v2c, the
// switch and the passenger display over v3 authPriv) on free loopback ports, for tests that
// run the binary against them.
//
//   SimulatorAgents agents(dir.path() + "/agents");
//   ASSERT_TRUE(agents.ok());
//   ... address 127.0.0.1:<agents.router_port> ...
//
// Thread contract: one test thread.
#pragma once

#include <string>
#include <vector>

namespace varnel::testing {

// The whole text of the file at `path` ("" when it cannot be read).
std::string ReadAll(const std::string& path);

// Starts the agents with examples/simulator/start-agents.sh (their files under `dir`) and
// waits, at most 30 s, until each answers; stops them by their pids at destruction.
class SimulatorAgents {
 public:
  explicit SimulatorAgents(const std::string& dir);
  ~SimulatorAgents();
  SimulatorAgents(const SimulatorAgents&) = delete;
  SimulatorAgents& operator=(const SimulatorAgents&) = delete;

  // All three agents started.
  [[nodiscard]] bool ok() const { return started_ && pids_.size() == 3; }

  const int router_port;
  const int switch_port;
  const int display_port;

 private:
  bool started_ = false;
  std::vector<int> pids_;
};

}  // namespace varnel::testing
