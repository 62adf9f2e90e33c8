// Devices assembled from a device file poll real agents: a live snmpsim, a silent port and
// scripted agents whose walks do not end.
#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include "varnel/device/assembly.h"
#include "varnel/log/log.h"
#include "varnel/metrics/registry.h"
#include "varnel/service/config.h"
#include "varnel/snmp/config.h"

#include "tests/snmp/agent_fixture.h"

namespace varnel::device {
namespace {

using namespace std::chrono_literals;
using snmp::testing::AgentKind;
using snmp::testing::AgentProcess;
using snmp::testing::SilentPort;

// A device file in the form the service reads, for the agent at `live` and a device that
// never answers at `dead`.
std::string DeviceFile(const std::string& live, const std::string& dead) {
  return fmt::format(R"yaml(
TVAR:
  router1:
    address: "{}"
    snmp_timeout: 2
    properties:
      integer: {{oid: 1.3.6.1.4.1.99999.1.1.0}}
      text: {{oid: 1.3.6.1.4.1.99999.1.2.0}}
      address: {{oid: 1.3.6.1.4.1.99999.1.3.0, transformRegex: "[0-9]+\\.[0-9]+"}}
      reachable: {{oid: 1.3.6.1.4.1.99999.1.4.0, ping: true}}
      gauge: {{oid: 1.3.6.1.4.1.99999.1.5.0, failValues: ["123456"]}}
      ticks: {{oid: 1.3.6.1.4.1.99999.1.6.0, splitRegex: "(?P<Days>[0-9]{{3}})(?P<Rest>[0-9]+)",
               splitProperties: [Rest, Days]}}
      counter64: {{oid: 1.3.6.1.4.1.99999.1.7.0}}
      float: {{oid: 1.3.6.1.4.1.99999.1.9.0}}
      double: {{oid: 1.3.6.1.4.1.99999.1.10.0}}
      missing: {{oid: 1.3.6.1.4.1.99999.1.14.0, defaultValue: n/a}}
      small: {{oid: 1.3.6.1.4.1.99999.2, countRegex: "^[1-3]$"}}
  switch1:
    address: "{}"
    credentials: default
    snmp_timeout: 0.3
    properties:
      integer: {{oid: 1.3.6.1.4.1.99999.1.1.0, defaultValue: "0"}}
      text: {{oid: 1.3.6.1.4.1.99999.1.2.0, defaultValue: unknown}}
      small: {{oid: 1.3.6.1.4.1.99999.2, countRegex: "^[1-3]$", defaultValue: "?"}}
)yaml",
                     live, dead);
}

struct Want {
  std::string name;
  std::string value;
  bool available;
  bool measured = true;  // false: the zero time
};

void ExpectState(const status::ReceivedDevice& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.device_property.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const status::ReceivedDeviceProperty& p = got.device_property[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(p.property_name, want[i].name);
    EXPECT_EQ(p.property_value, want[i].value);
    EXPECT_EQ(p.property_is_available, want[i].available);
    EXPECT_EQ(p.time_of_measurement.IsZero(), !want[i].measured);
  }
}

TEST(DeviceAgent, PollsLiveAndSilentDevicesFromADeviceFile) {
  log::SetThreshold(log::Level::kFatal);  // the dead device's failures are expected
  auto agent = AgentProcess::Start(AgentKind::kSnmpsim);
  ASSERT_TRUE(agent) << agent.error().Text();
  auto silent = SilentPort::Open();
  ASSERT_TRUE(silent) << silent.error().Text();

  auto file = service::ParseDeviceConfigs(DeviceFile((*agent)->Address(), (*silent)->Address()),
                                          "device_config_tvar.yml");
  ASSERT_TRUE(file) << file.error().Text();
  snmp::Config snmp_config;
  snmp_config.credentials["default"] =
      snmp::Credential{.version = "2", .community = snmp::testing::kCommunity};

  std::vector<std::unique_ptr<DeviceBundle>> devices;
  for (const auto& [name, device] : file->at("TVAR")) {
    auto bundle = BuildDevice(name, device, snmp_config, 50ms, 1min);
    ASSERT_TRUE(bundle) << name << ": " << bundle.error().Text();
    devices.push_back(std::move(*bundle));
  }
  ASSERT_EQ(devices.size(), 2U);
  Service& router = *devices[0]->service;
  Service& dead = *devices[1]->service;
  ASSERT_EQ(router.name(), "router1");

  // The live device: values of every kind, in byte-wise OID order, then the SNMP health.
  for (int poll = 1; poll <= 2; ++poll) {
    SCOPED_TRACE(fmt::format("router poll {}", poll));
    ASSERT_TRUE(router.Run(std::stop_token()).has_value());
    const status::ReceivedDevice got = router.GetReceivedDevice();
    EXPECT_EQ(got.device_identification, "router1");
    EXPECT_TRUE(got.device_is_available);
    ExpectState(got, {
                         {"integer", "-42", true},
                         {"double", "3.1416", true},
                         {"missing", "n/a", false},
                         {"text", "hello", true},
                         {"address", "10.1", true},
                         {"reachable", "online", true},
                         {"gauge", "123456", false},
                         {"ticksDays", "864", true},
                         {"ticksRest", "0000", true},
                         {"counter64", "18446744073709551615", true},
                         {"float", "10.0000", true},
                         {"small", "3", true},
                         {"SNMPErrorCounter", "0", true},
                         {"SNMPStatus", "1", true},
                     });
  }

  // The silent device: one failed batch and one failed walk per poll.
  // The status time is set only when the counter reaches 3.
  const struct {
    const char* counter;
    const char* status;
    bool status_set;
  } polls[] = {{"2", "1", false}, {"3", "0", true}, {"3", "0", true}};
  for (const auto& p : polls) {
    ASSERT_TRUE(dead.Run(std::stop_token()).has_value());
    const status::ReceivedDevice got = dead.GetReceivedDevice();
    EXPECT_EQ(got.device_identification, "switch1");
    EXPECT_FALSE(got.device_is_available);
    ExpectState(got, {
                         {"integer", "0", false},
                         {"text", "unknown", false},
                         {"small", "?", false},
                         {"SNMPErrorCounter", p.counter, true},
                         {"SNMPStatus", p.status, true, p.status_set},
                     });
  }
  // The live device is unaffected by its dead neighbour.
  EXPECT_TRUE(router.GetReceivedDevice().device_is_available);
  log::ResetForTest();
}

// The value of the counter `name` with exactly `labels` in the process-wide registry; 0 when
// there is none.
double CounterValue(const std::string& name, const std::map<std::string, std::string>& labels) {
  for (const prometheus::MetricFamily& family : metrics::DefaultRegistry().Collect()) {
    if (family.name != name) continue;
    for (const prometheus::ClientMetric& m : family.metric) {
      std::map<std::string, std::string> got;
      for (const auto& l : m.label) got[l.name] = l.value;
      if (got == labels) return m.counter.value;
    }
  }
  return 0;
}

double SnmpCalls(const std::string& device, const std::string& result) {
  return CounterValue("snmp_calls", {{"device", device}, {"result", result}});
}

// The device `name` of the device-file text `yaml` (train type TVAR), built over a v2c
// credential set for the scripted agents.
std::unique_ptr<DeviceBundle> DeviceFromYaml(const std::string& name, const std::string& yaml) {
  auto file = service::ParseDeviceConfigs(yaml, "device_config_tvar.yml");
  EXPECT_TRUE(file) << file.error().Text();
  if (!file) return nullptr;
  snmp::Config snmp_config;
  snmp_config.credentials["default"] =
      snmp::Credential{.version = "2", .community = snmp::testing::kCommunity};
  auto bundle = BuildDevice(name, file->at("TVAR").at(name), snmp_config, 50ms, 1min);
  EXPECT_TRUE(bundle) << bundle.error().Text();
  return bundle ? std::move(*bundle) : nullptr;
}

// One device whose only property is a count over the walk of .1.3.6.1.4.1.99999.2, polling
// the scripted agent `agent`.
std::unique_ptr<DeviceBundle> CountDevice(const std::string& name,
                                          const snmp::testing::FakeAgent& agent) {
  return DeviceFromYaml(name, fmt::format(R"yaml(
TVAR:
  {}:
    address: "{}"
    snmp_timeout: 0.5
    properties:
      walked: {{oid: 1.3.6.1.4.1.99999.2, countRegex: ".", defaultValue: "-"}}
)yaml",
                                          name, agent.Address()));
}

// More GETNEXT answers than these end the scripted walks below, so that a walk that never
// ends fails the test rather than hanging it.
constexpr int kScriptEnd = 20'000;
constexpr char kWalkRoot[] = ".1.3.6.1.4.1.99999.2";
constexpr char kAfterWalk[] = ".1.3.6.1.4.1.99999.3";

// An agent whose walk goes back counts as a failed walk of the poll, which ends.
TEST(DeviceAgent, WalkThatGoesBackIsAFailedWalk) {
  log::SetThreshold(log::Level::kFatal);
  auto agent = snmp::testing::FakeAgent::StartWalk([](int n) -> std::string {
    if (n >= kScriptEnd) return kAfterWalk;
    return fmt::format("{}.{}", kWalkRoot, n % 2 == 0 ? 5 : 3);
  });
  ASSERT_TRUE(agent);
  auto device = CountDevice("goes-back", **agent);
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->service->Run(std::stop_token()).has_value());
  const status::ReceivedDevice got = device->service->GetReceivedDevice();
  EXPECT_FALSE(got.device_is_available);
  ExpectState(got, {
                       {"walked", "-", false},
                       {"SNMPErrorCounter", "1", true},
                       {"SNMPStatus", "1", true, false},
                   });
  EXPECT_EQ((*agent)->Requests(), 2);
  EXPECT_EQ(SnmpCalls("goes-back", "nok"), 1);
  log::ResetForTest();
}

// Shutdown during a walk ends it at once and drops the poll: nothing stored, nothing counted.
TEST(DeviceAgent, ShutdownDuringAWalkDropsThePoll) {
  log::SetThreshold(log::Level::kFatal);
  // The agent itself asks for the shutdown while it answers the 100th step, so the test does
  // not depend on how quickly another thread would notice.
  std::stop_source shutdown;
  auto agent = snmp::testing::FakeAgent::StartWalk([&shutdown](int n) -> std::string {
    if (n == 100) shutdown.request_stop();
    if (n >= kScriptEnd) return kAfterWalk;
    return fmt::format("{}.{}", kWalkRoot, n + 1);
  });
  ASSERT_TRUE(agent);
  auto device = CountDevice("stopped", **agent);
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->service->Run(shutdown.get_token()).has_value());
  EXPECT_LE((*agent)->Requests(), 102);  // ended within a step of the request
  const status::ReceivedDevice got = device->service->GetReceivedDevice();
  EXPECT_FALSE(got.device_is_available);
  EXPECT_TRUE(got.device_property.empty());
  EXPECT_EQ(SnmpCalls("stopped", "ok"), 0);
  EXPECT_EQ(SnmpCalls("stopped", "nok"), 0);
  log::ResetForTest();
}

// A device of `count` plain properties p00, p01, ... (OIDs .1.3.6.1.4.1.99999.1.<i>.0) polling
// the scripted agent `agent`; `extra` adds device keys.
std::unique_ptr<DeviceBundle> PlainDevice(const std::string& name,
                                          const snmp::testing::FakeAgent& agent, int count,
                                          const std::string& extra = "") {
  std::string properties;
  for (int i = 0; i < count; ++i) {
    properties += fmt::format(
        "      p{:02}: {{oid: 1.3.6.1.4.1.99999.1.{}.0, defaultValue: \"-\"}}\n", i, i + 1);
  }
  return DeviceFromYaml(
      name,
      fmt::format("TVAR:\n  {}:\n    address: \"{}\"\n    snmp_timeout: 0.5\n{}    properties:\n{}",
                  name, agent.Address(), extra, properties));
}

// The values of a device's properties by name, and the names of those not available.
struct Polled {
  std::map<std::string, std::string> values;
  std::vector<std::string> unavailable;
};

Polled Read(const status::ReceivedDevice& got) {
  Polled out;
  for (const status::ReceivedDeviceProperty& p : got.device_property) {
    out.values[p.property_name] = p.property_value;
    if (!p.property_is_available) out.unavailable.push_back(p.property_name);
  }
  return out;
}

// An agent that answers tooBig above 8 OIDs: the first poll splits its way to every value,
// the next polls ask at most 8 OIDs at once, and none of it is an SNMP error.
TEST(DeviceAgent, TooBigAnswersAreSplitNotCounted) {
  log::SetThreshold(log::Level::kFatal);
  auto agent = snmp::testing::FakeAgent::StartTooBig(8);
  ASSERT_TRUE(agent) << agent.error().Text();
  auto device = PlainDevice("small-buffers", **agent, 20);
  ASSERT_TRUE(device);
  for (int poll = 1; poll <= 3; ++poll) {
    SCOPED_TRACE(poll);
    ASSERT_TRUE(device->service->Run(std::stop_token()).has_value());
    const int largest = (*agent)->TakeLargestRequest();
    if (poll == 1) {
      EXPECT_EQ(largest, 20);
    } else {
      EXPECT_GT(largest, 0);
      EXPECT_LE(largest, 8);
    }
    const status::ReceivedDevice got = device->service->GetReceivedDevice();
    EXPECT_TRUE(got.device_is_available);
    const Polled polled = Read(got);
    EXPECT_THAT(polled.unavailable, ::testing::IsEmpty());
    EXPECT_EQ(polled.values.at("p00"), "7");
    EXPECT_EQ(polled.values.at("p19"), "7");
    EXPECT_EQ(polled.values.at("SNMPErrorCounter"), "0");
    EXPECT_EQ(polled.values.at("SNMPStatus"), "1");
  }
  EXPECT_EQ(SnmpCalls("small-buffers", "ok"), 3);
  // 20 -> 10 + 10 -> 5 + 5 + 5 + 5, once.
  EXPECT_EQ(CounterValue("snmp_batch_splits_total", {{"device", "small-buffers"}}), 3);
  log::ResetForTest();
}

// One OID that never fits: only its property fails, once per poll, as an agent error does.
TEST(DeviceAgent, AnOIDAlwaysTooBigFailsOnlyItsProperty) {
  log::SetThreshold(log::Level::kFatal);
  auto agent = snmp::testing::FakeAgent::StartTooBig(8, ".1.3.6.1.4.1.99999.1.14.0");
  ASSERT_TRUE(agent) << agent.error().Text();
  auto device = PlainDevice("one-too-big", **agent, 20);
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->service->Run(std::stop_token()).has_value());
  const status::ReceivedDevice got = device->service->GetReceivedDevice();
  EXPECT_TRUE(got.device_is_available);
  const Polled polled = Read(got);
  EXPECT_THAT(polled.unavailable, ::testing::ElementsAre("p13"));
  EXPECT_EQ(polled.values.at("p13"), "-");
  EXPECT_EQ(polled.values.at("p12"), "7");
  EXPECT_EQ(polled.values.at("SNMPErrorCounter"), "1");
  log::ResetForTest();
}

// max_oids caps every request, also for agents that would take more.
TEST(DeviceAgent, MaxOIDsCapsEveryRequest) {
  log::SetThreshold(log::Level::kFatal);
  auto agent = snmp::testing::FakeAgent::Start(snmp::testing::FakeAgent::Mode::kValid);
  ASSERT_TRUE(agent) << agent.error().Text();
  auto device = PlainDevice("capped", **agent, 10, "    max_oids: 4\n");
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->service->Run(std::stop_token()).has_value());
  EXPECT_EQ((*agent)->TakeLargestRequest(), 4);
  EXPECT_THAT(Read(device->service->GetReceivedDevice()).unavailable, ::testing::IsEmpty());
  log::ResetForTest();
}

}  // namespace
}  // namespace varnel::device
