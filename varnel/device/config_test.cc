#include "varnel/device/config.h"

#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace varnel::device {
namespace {

using namespace std::chrono_literals;

TEST(NewConfig, DerivesConnectionSettings) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr auto kConfigured = TimeoutChoice::kConfigured;
  constexpr auto kDefaulted = TimeoutChoice::kDefaulted;
  constexpr auto kCapped = TimeoutChoice::kCapped;
  const struct {
    const char* name;
    std::string credentials;
    double timeout;
    std::string want_credentials;
    Duration want_timeout;
    TimeoutChoice want_choice;
  } cases[] = {
      {"no credentials means default", "", 2, "default", 2s, kConfigured},
      {"named credentials kept", "v3-routers", 1.5, "v3-routers", 1500ms, kConfigured},
      {"fractions truncate toward zero", "c", 0.0000000019, "c", 1ns, kConfigured},
      {"an hour is kept", "c", 3600, "c", 1h, kConfigured},
      {"absent (zero) gives the default", "c", 0, "c", 1s, kDefaulted},
      {"negative gives the default", "c", -2, "c", 1s, kDefaulted},
      {"tiny negative gives the default", "c", -0.0000000019, "c", 1s, kDefaulted},
      {"not a number gives the default", "c", std::numeric_limits<double>::quiet_NaN(), "c", 1s,
       kDefaulted},
      {"infinity gives the default", "c", kInf, "c", 1s, kDefaulted},
      {"minus infinity gives the default", "c", -kInf, "c", 1s, kDefaulted},
      {"just above an hour is capped", "c", 3600.001, "c", 1h, kCapped},
      {"beyond the range of a duration is capped", "c", 1e300, "c", 1h, kCapped},
      {"largest double is capped", "c", std::numeric_limits<double>::max(), "c", 1h, kCapped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service::DeviceConfig device;
    device.address = "10.0.0.5:1161";
    device.credentials = c.credentials;
    device.timeout = c.timeout;
    device.interval = 30s;
    const Config got = NewConfig(device);
    EXPECT_EQ(got.address, "10.0.0.5:1161");
    EXPECT_EQ(got.credential_id, c.want_credentials);
    EXPECT_EQ(got.timeout, c.want_timeout);
    EXPECT_EQ(got.timeout_choice, c.want_choice);
    EXPECT_EQ(got.interval, 30s);
  }
}

TEST(NewConfig, HoldsMaxOIDsWithinItsRangeAndWarns) {
  const struct {
    std::optional<int64_t> configured;
    int64_t want;
    std::optional<std::string> warning;
  } cases[] = {
      {std::nullopt, 50, std::nullopt},
      {1, 1, std::nullopt},
      {4, 4, std::nullopt},
      {50, 50, std::nullopt},
      {0, 1, "max_oids 0 is outside 1..50; using 1"},
      {-3, 1, "max_oids -3 is outside 1..50; using 1"},
      {99, 50, "max_oids 99 is outside 1..50; using 50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.value_or(-999));
    service::DeviceConfig device;
    device.max_oids = c.configured;
    const Config got = NewConfig(device);
    EXPECT_EQ(got.max_oids, c.want);
    EXPECT_EQ(MaxOIDsWarning(device, got), c.warning);
  }
}

}  // namespace
}  // namespace varnel::device
