/*
 * Checks how a device is built from its configuration, with no device answering: which errors come
 * out, which settings a finished bundle holds and which warnings are logged. Each test runs a
 * table of cases against one set of credentials, and every case builds a fresh device named
 * router1. Warnings are matched by fragments of their lines.
 */
#include "varnel/device/assembly.h"

#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "varnel/device/properties.h"
#include "varnel/log/log.h"
#include "varnel/snmp/config.h"
#include "varnel/testing/log_capture.h"

namespace varnel::device {
namespace {

using namespace std::chrono_literals;

TEST(BuildDevice, PassesConfigurationErrorsOnUnwrapped) {
  snmp::Config snmp_config;
  // A case with an empty credentials name resolves to `default`, so this entry must exist; `old`
  // is there to make the version check fail.
  snmp_config.credentials["default"] = snmp::Credential{.version = "2"};
  snmp_config.credentials["old"] = snmp::Credential{.version = "1"};
  const struct {
    const char* name;
    std::string credentials;
    std::string address;
    service::DeviceProperty property;
    const Sentinel* want;  // nullptr: builds
    std::string text;      // start of the error text
  } cases[] = {
      {"builds", "", "127.0.0.1:1161", {.oid = "1.3.6.1.2.1.1.5.0"}, nullptr, ""},
      {"bad expression",
       "",
       "127.0.0.1",
       {.oid = "1.3", .count_regex = "(up"},
       &kErrInvalidRegex,
       "invalid regex - count: "},
      {"unknown credential set",
       "nobody",
       "127.0.0.1",
       {.oid = "1.3"},
       &snmp::kErrCredentialNotFound,
       "snmp: credential not found"},
      {"unsupported version",
       "old",
       "127.0.0.1",
       {.oid = "1.3"},
       &snmp::kErrInvalidSNMPVersion,
       "snmp: invalid snmp version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service::DeviceConfig device;
    device.address = c.address;
    device.credentials = c.credentials;
    // Fractional seconds: 1.5 has to arrive in the bundle as 1500ms.
    device.timeout = 1.5;
    device.interval = 20s;
    device.properties["p"] = c.property;
    auto bundle = BuildDevice("router1", device, snmp_config, 1s, 1min);
    if (c.want == nullptr) {
      ASSERT_TRUE(bundle.has_value()) << bundle.error().Text();
      const DeviceBundle& b = **bundle;
      EXPECT_EQ(b.config.credential_id, "default");
      EXPECT_EQ(b.config.timeout, 1500ms);
      EXPECT_EQ(b.config.interval, 20s);
      EXPECT_EQ(b.service->name(), "router1");
      EXPECT_EQ(b.handler->PropertyCount(), 1);
      // The property was configured as `1.3.6.1.2.1.1.5.0`, yet it is looked up with a leading
      // dot.
      EXPECT_NE(b.properties->Get(".1.3.6.1.2.1.1.5.0"), nullptr);
      // Nothing has been polled yet.
      EXPECT_TRUE(b.service->GetReceivedDevice().device_property.empty());
      continue;
    }
    ASSERT_FALSE(bundle.has_value());
    EXPECT_TRUE(bundle.error().Is(*c.want));
    // rfind with position 0 matches only at the start, so a device name put in front of the error
    // would fail the test.
    EXPECT_EQ(bundle.error().Text().rfind(c.text, 0), 0U) << bundle.error().Text();
  }
}

// Unusable time-outs still build: 0 and NaN fall back to 1s and 1e300 is cut to 1h, each with one
// warning, while 2.5 becomes 2500ms without any. An OID of `.` counts as none, just like an empty
// one, so `a` and `b` are warned about and `c` is not.
TEST(BuildDevice, WarnsAboutTimeOutsAndPropertiesItCannotUseAsWritten) {
  snmp::Config snmp_config;
  snmp_config.credentials["default"] = snmp::Credential{.version = "2"};
  const struct {
    const char* name;
    double timeout;
    std::map<std::string, service::DeviceProperty> properties;
    Duration want_timeout;
    // Compared by position, so the warning for `a` has to be logged before the one for `b`.
    std::vector<std::string> want;  // one text per warning, all in that line
  } cases[] = {
      {"as configured", 2.5, {{"p", {.oid = "1.3.6.1.2.1.1.5.0"}}}, 2500ms, {}},
      {"absent time-out",
       0,
       {{"p", {.oid = "1.3.6.1.2.1.1.5.0"}}},
       1s,
       {"msg=\"snmp_timeout is missing or not a positive number; using the default\" "
        "deviceName=router1 snmpTimeout=0 timeout=1s"}},
      {"not a number",
       std::numeric_limits<double>::quiet_NaN(),
       {{"p", {.oid = "1.3.6.1.2.1.1.5.0"}}},
       1s,
       {"deviceName=router1 snmpTimeout=nan timeout=1s"}},
      {"beyond any duration",
       1e300,
       {{"p", {.oid = "1.3.6.1.2.1.1.5.0"}}},
       1h,
       {"msg=\"snmp_timeout is too long; using the longest time-out\" deviceName=router1 "
        "snmpTimeout=1e+300 timeout=1h0m0s"}},
      {"properties without an OID, each named",
       1,
       {{"a", {.oid = ""}}, {"b", {.oid = "."}}, {"c", {.oid = "1.3.6.1.2.1.1.5.0"}}},
       1s,
       {"msg=\"property has no oid; it is not polled and keeps its default value\" "
        "deviceName=router1 propertyName=a",
        "deviceName=router1 propertyName=b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per case keeps one case's warnings out of the next one's count.
    testing::LogCapture logs;
    service::DeviceConfig device;
    device.address = "127.0.0.1:1161";
    device.timeout = c.timeout;
    device.properties = c.properties;
    auto bundle = BuildDevice("router1", device, snmp_config, 1s, 1min);
    ASSERT_TRUE(bundle.has_value()) << bundle.error().Text();
    EXPECT_EQ((*bundle)->config.timeout, c.want_timeout);
    const std::vector<std::string> lines = logs.Formatted(log::Level::kWarning);
    // Fatal on a mismatch, because the loop below indexes c.want by line number; the exact count
    // also catches a surplus warning, such as any for `as configured`.
    ASSERT_EQ(lines.size(), c.want.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find("level=warning"), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find(c.want[i]), std::string::npos) << lines[i];
    }
  }
}

}  // namespace
}  // namespace varnel::device
