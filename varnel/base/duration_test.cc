/*
 * Checks duration parsing and formatting against tables of literal cases, and ties the two
 * together by parsing formatted text back. Rejected input must yield an error of the
 * kInvalidDuration kind, and a unitless count such as 1500000000 passes only through
 * ParseDurationOrNanos.
 */
#include "varnel/base/duration.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, Parse) {
  // The last row is the int64 ceiling: 2562047h47m is 9223372020s, and 16.854775807s more makes
  // exactly INT64_MAX nanoseconds.
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"90s", 90s},          {"1h30m", 90min},
      {"250ms", 250ms},      {"1.5h", 90min},
      {"-2s", -2s},          {"0", 0s},
      {"+5s", 5s},           {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"1.5s", 1500ms},      {".5s", 500ms},
      {"10\xC2\xB5s", 10us}, {"2562047h47m16.854775807s", Duration(INT64_MAX)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DurationTest, ParseRejects) {
  // The long hour count is well formed but comes to about 3.6e25ns, past the int64 limit of about
  // 9.2e18.
  for (const char* text :
       {"", "abc", "10", "1x", "s", "-", ".s", "1.2.3s", "9999999999999h", " 5s"}) {
    SCOPED_TRACE(text);
    auto got = ParseDuration(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kInvalidDuration));
    EXPECT_NE(got.error().Text().find('"'), std::string::npos);
  }
}

TEST(DurationTest, NanosecondIntegersOnlyWhereAllowed) {
  EXPECT_EQ(*ParseDurationOrNanos("1500000000"), 1500ms);
  EXPECT_EQ(*ParseDurationOrNanos("-7"), -7ns);
  EXPECT_EQ(*ParseDurationOrNanos("2m"), 2min);
  EXPECT_FALSE(ParseDuration("1500000000").has_value());
}

TEST(DurationTest, Format) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {5s, "5s"},
      {60s, "1m0s"},
      {90min, "1h30m0s"},
      {1500ms, "1.5s"},
      {0s, "0s"},
      {250ms, "250ms"},
      {-2s, "-2s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1234567ns, "1.234567ms"},
      {3601s, "1h0m1s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    // The minimum is left out of the round trip: its magnitude is INT64_MAX + 1, which a positive
    // nanosecond count cannot hold.
    if (c.d != Duration(INT64_MIN)) {
      EXPECT_EQ(*ParseDuration(FormatDuration(c.d)), c.d) << c.want;
    }
  }
}

}  // namespace
}  // namespace varnel
