/*
 * Checks how a device's settings are derived and how its notices are worded, mostly with tables of
 * cases run through one loop. Each pass builds a fresh service::DeviceConfig, so nothing carries
 * over between cases and unset fields keep their defaults. Texts are compared whole, so a change
 * of a limit such as 50, 1ms or 24h breaks them as surely as a change of wording.
 */
#include "varnel/device/config.h"

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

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
    // The duration alone cannot tell a configured hour from a capped one, so the choice is checked
    // too.
    EXPECT_EQ(got.timeout_choice, c.want_choice);
    EXPECT_EQ(got.interval, 30s);
  }
}

// An absent max_oids and a configured 50 give the same value, and neither may warn. The clamped
// flag is checked through the warning, which depends on it.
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
    // The -999 only labels the absent case in a failure message; no row configures it.
    SCOPED_TRACE(c.configured.value_or(-999));
    service::DeviceConfig device;
    device.max_oids = c.configured;
    const Config got = NewConfig(device);
    EXPECT_EQ(got.max_oids, c.want);
    // Needs both arguments: the configured number comes from the device and the one in use from
    // the Config, as in -3 and 1.
    EXPECT_EQ(MaxOIDsWarning(device, got), c.warning);
  }
}

// 2562047 is the largest whole number of hours that 64-bit nanoseconds can hold, so the first two
// long rows test the cut at the very top of the range. The last row is kept as it is: 5ns and
// 500µs are both below 1ms, which earns notices but no change.
TEST(BoundDeviceDurations, LongIntervalsCutShortOnesNoted) {
  const struct {
    const char* name;
    Duration interval;
    double timeout;
    Duration want_interval;
    // In the order they are returned, the interval's before the time-out's; the vectors are
    // compared element by element.
    std::vector<std::string> notices;  // "key: text"
  } cases[] = {
      {"plausible", 30s, 2.5, 30s, {}},
      {"absent interval, absent time-out", Duration(0), 0, Duration(0), {}},
      {"2562047 hours",
       std::chrono::hours(2562047),
       1,
       service::kMaxInterval,
       {"interval_overwrite: 2562047h0m0s is longer than 24h0m0s; using 24h0m0s"}},
      {"the 64-bit limit",
       Duration::max(),
       1,
       service::kMaxInterval,
       {"interval_overwrite: 2562047h47m16.854775807s is longer than 24h0m0s; using 24h0m0s"}},
      {"nanoseconds and a time-out in microseconds",
       Duration(5),
       0.0005,
       Duration(5),
       {"interval_overwrite: 5 is 5ns; write 5s",
        "snmp_timeout: 0.0005 seconds is 500µs, below 1ms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service::DeviceConfig device;
    device.interval = c.interval;
    device.timeout = c.timeout;
    std::vector<std::string> got;
    // The call also changes device.interval, which is why the interval is checked after the loop.
    for (const service::DurationNotice& d : BoundDeviceDurations(device)) {
      got.push_back(d.key + ": " + d.text);
    }
    EXPECT_EQ(got, c.notices);
    EXPECT_EQ(device.interval, c.want_interval);
  }
}

// An empty address passes, as it holds no control character, and so does the percent sign of an
// IPv6 zone.
TEST(CheckAddressCharacters, RefusesControlCharacters) {
  EXPECT_TRUE(CheckAddressCharacters("127.0.0.1:16301").has_value());
  EXPECT_TRUE(CheckAddressCharacters("[fe80::1%eth0]:161").has_value());
  EXPECT_TRUE(CheckAddressCharacters("").has_value());
  const struct {
    // A std::string, so that a row can hold a NUL. That row gives its length, 9 + 1 + 6 = 16
    // bytes; without it the text would end at the NUL and the row would hold a plain 127.0.0.1.
    std::string address;
    const char* want;
  } bad[] = {
      {std::string("127.0.0.1\0:16301", 16),
       "address contains the control character 0x00 at byte 9"},
      {"router\n", "address contains the control character 0x0A at byte 6"},
      {"\t10.0.0.1", "address contains the control character 0x09 at byte 0"},
      {"10.0.0.1\x7f", "address contains the control character 0x7F at byte 8"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.want);
    auto r = CheckAddressCharacters(c.address);
    // An assertion, since error() may only be read on a failed result; a miss here ends the test
    // and skips the remaining rows.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace varnel::device
