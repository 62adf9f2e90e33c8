#include "varnel/sender/message.h"

#include <stdlib.h>
#include <time.h>

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace varnel::sender {
namespace {

// The reference encoding: nlohmann-json in field order with replacement of invalid UTF-8,
// followed by the HTML-safe escape pass.
std::string Reference(const nlohmann::ordered_json& j) {
  const std::string raw = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

nlohmann::ordered_json ToJson(const MessageRequest& m) {
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const auto& d : m.device) {
    nlohmann::ordered_json props = nlohmann::ordered_json::array();
    for (const auto& p : d.device_property) {
      props.push_back({{"propertyName", p.property_name},
                       {"propertyValue", p.property_value},
                       {"propertyIsAvailable", p.property_is_available},
                       {"timeOfMeasurement", FormatRFC3339Nano(p.time_of_measurement)}});
    }
    devices.push_back({{"DeviceProperty", props},
                       {"deviceIdentification", d.device_identification},
                       {"deviceIsAvailable", d.device_is_available}});
  }
  return {{"Device", devices},
          {"KZV-Header",
           {{"rollingStockNumber", m.kzv_header.rolling_stock_number},
            {"timeOfGeneration", FormatRFC3339Nano(m.kzv_header.time_of_generation)}}}};
}

class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Amsterdam", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(MessageTest, GoldenBody) {
  MessageRequest m;
  m.kzv_header = {"4711", Time::FromUnixNanos(1749799890'120000000)};
  m.device.push_back(ReceivedDevice{
      {NewReceivedDeviceProperty("name",
                                 "a<b>&c\xE2\x80\xA8"
                                 "d\xFF",
                                 true, Time::FromUnixNanos(1749799890'000000000)),
       NewReceivedDeviceProperty("SNMPErrorCounter", "0", true, Time()),
       NewReceivedDeviceProperty("nanos", "x", false, Time::FromUnixNanos(1735689600'000000001))},
      "router",
      true});
  const std::string want =
      "{\"Device\":[{\"DeviceProperty\":["
      "{\"propertyName\":\"name\",\"propertyValue\":"
      "\"a\\u003cb\\u003e\\u0026c\\u2028d\xEF\xBF\xBD\","
      "\"propertyIsAvailable\":true,\"timeOfMeasurement\":\"2025-06-13T09:31:30+02:00\"},"
      "{\"propertyName\":\"SNMPErrorCounter\",\"propertyValue\":\"0\",\"propertyIsAvailable\":true,"
      "\"timeOfMeasurement\":\"0001-01-01T00:00:00Z\"},"
      "{\"propertyName\":\"nanos\",\"propertyValue\":\"x\",\"propertyIsAvailable\":false,"
      "\"timeOfMeasurement\":\"2025-01-01T01:00:00.000000001+01:00\"}],"
      "\"deviceIdentification\":\"router\",\"deviceIsAvailable\":true}],"
      "\"KZV-Header\":{\"rollingStockNumber\":\"4711\",\"timeOfGeneration\":\"2025-06-13T09:31:30."
      "12+02:00\"}}";
  EXPECT_EQ(MarshalMessage(m), want);
  EXPECT_EQ(MarshalMessage(m), Reference(ToJson(m)));

  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_NE(MarshalMessage(m).find("\"timeOfGeneration\":\"2025-06-13T07:31:30.12Z\""),
            std::string::npos);
}

TEST_F(MessageTest, MatchesReferenceOnRandomStrings) {
  std::mt19937 rng(42);
  const std::string alphabet[] = {"<",
                                  ">",
                                  "&",
                                  "\"",
                                  "\\",
                                  "\x01",
                                  "\x1f",
                                  "\n",
                                  "a",
                                  "\xC3\xA9",
                                  "\xE2\x80\xA8",
                                  "\xE2\x80\xA9",
                                  "\xE2\x82\xAC",
                                  "\xF0\x9F\x98\x80",
                                  "\xFF",
                                  "\xC3",
                                  "\xE2\x82",
                                  "\xF0\x9F",
                                  "\x80",
                                  "\xED\xA0\x80",
                                  "\xC0\xAF",
                                  "\xF4\x90\x80\x80"};
  for (int i = 0; i < 5000; ++i) {
    std::string value;
    const int len = static_cast<int>(rng() % 8);
    for (int k = 0; k < len; ++k) value += alphabet[rng() % std::size(alphabet)];
    MessageRequest m;
    m.kzv_header = {value, Time::FromUnixNanos(1749799890'000000000)};
    m.device.push_back(
        ReceivedDevice{{NewReceivedDeviceProperty(value, value, true, Time())}, value, false});
    ASSERT_EQ(MarshalMessage(m), Reference(ToJson(m))) << ::testing::PrintToString(value);
  }
}

}  // namespace
}  // namespace varnel::sender
