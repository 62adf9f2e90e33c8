#include "varnel/device/assembly.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "varnel/devicesnmp/properties.h"
#include "varnel/snmp/config.h"

namespace varnel::device {
namespace {

using namespace std::chrono_literals;

TEST(BuildDevice, PassesConfigurationErrorsOnUnwrapped) {
  snmp::Config snmp_config;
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
       &devicesnmp::kErrInvalidRegex,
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
      EXPECT_NE(b.handler->GetProperty(".1.3.6.1.2.1.1.5.0"), nullptr);
      // Nothing has been polled yet.
      EXPECT_TRUE(b.service->GetReceivedDevice().device_property.empty());
      continue;
    }
    ASSERT_FALSE(bundle.has_value());
    EXPECT_TRUE(bundle.error().Is(*c.want));
    EXPECT_EQ(bundle.error().Text().rfind(c.text, 0), 0U) << bundle.error().Text();
  }
}

}  // namespace
}  // namespace varnel::device
