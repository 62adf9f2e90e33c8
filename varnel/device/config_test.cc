#include "varnel/device/config.h"

#include <chrono>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace varnel::device {
namespace {

using namespace std::chrono_literals;

TEST(NewConfig, DerivesConnectionSettings) {
  const struct {
    const char* name;
    std::string credentials;
    double timeout;
    std::string want_credentials;
    Duration want_timeout;
  } cases[] = {
      {"no credentials means default", "", 2, "default", 2s},
      {"named credentials kept", "v3-routers", 1.5, "v3-routers", 1500ms},
      {"fractions truncate toward zero", "c", 0.0000000019, "c", 1ns},
      {"negative fractions truncate toward zero", "c", -0.0000000019, "c", -1ns},
      {"zero", "c", 0, "c", 0ns},
      {"beyond the range saturates", "c", 1e300, "c", Duration::max()},
      {"not a number gives zero", "c", std::numeric_limits<double>::quiet_NaN(), "c", 0ns},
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
    EXPECT_EQ(got.interval, 30s);
  }
}

}  // namespace
}  // namespace varnel::device
