/*
 * Pins the exact text that the time formatters give in several zones, and the escaping of JSON
 * strings. The formatters take the offset from the process-wide TZ setting, so each time test puts
 * a scoped guard in force before it formats, and the guard puts the former setting back when it
 * goes out of scope.
 */
#include "varnel/base/time.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "varnel/base/json_escape.h"

namespace varnel {
namespace {

// Runs a body with TZ set, restoring it afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    // Copied, because the setenv below may invalidate what getenv returned.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      // An absent TZ must become absent again: an empty value is a setting of its own.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(TimeTest, FormatsWithZoneAndTrimmedFraction) {
  // 2025-06-13T07:31:30.123400000Z
  const Time t = Time::FromUnixNanos(1749799890'123400000);
  // 07:31:30 UTC less 2:30 gives the 05:01:30 of America/St_Johns, so a negative offset with a
  // half hour is covered too.
  struct Case {
    const char* tz;
    Fraction fraction;
    const char* want;
  } cases[] = {
      {"UTC", Fraction::kTrimmedNanos, "2025-06-13T07:31:30.1234Z"},
      {"UTC", Fraction::kMillis, "2025-06-13T07:31:30.123Z"},
      {"UTC", Fraction::kNone, "2025-06-13T07:31:30Z"},
      {"Europe/Amsterdam", Fraction::kTrimmedNanos, "2025-06-13T09:31:30.1234+02:00"},
      {"Europe/Amsterdam", Fraction::kMillis, "2025-06-13T09:31:30.123+02:00"},
      {"America/St_Johns", Fraction::kNone, "2025-06-13T05:01:30-02:30"},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(FormatTime(t, c.fraction), c.want) << c.tz;
  }
  ScopedTz tz("UTC");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNanos(1749799890'000000000)), "2025-06-13T07:31:30Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNanos(1749799890'000000001)),
            "2025-06-13T07:31:30.000000001Z");
  EXPECT_EQ(FormatRFC3339Millis(Time::FromUnixNanos(1749799890'000000001)),
            "2025-06-13T07:31:30.000Z");
}

// Times of a few seconds interleaved, as a message's devices give them, and a zone change in
// between: each formats as it would alone (the per-second cache never answers for another
// second or another zone).
TEST(TimeTest, InterleavedSecondsAndZoneChanges) {
  const int64_t base = 1749799890'000000000;  // 2025-06-13T07:31:30Z
  // The 1.5 s offset must give 07:31:31, as the fraction is cut and not rounded.
  const struct {
    int64_t offset_ns;
    const char* utc;
    const char* amsterdam;
  } times[] = {
      {0, "2025-06-13T07:31:30Z", "2025-06-13T09:31:30+02:00"},
      {1'500000000, "2025-06-13T07:31:31Z", "2025-06-13T09:31:31+02:00"},
      {2'000000000, "2025-06-13T07:31:32Z", "2025-06-13T09:31:32+02:00"},
      {-86400'000000000, "2025-06-12T07:31:30Z", "2025-06-12T09:31:30+02:00"},
  };
  // UTC comes twice so that going back to an earlier zone is covered.
  for (const char* zone : {"UTC", "Europe/Amsterdam", "UTC"}) {
    ScopedTz tz(zone);
    for (int round = 0; round < 3; ++round) {
      for (const auto& t : times) {
        const Time when = Time::FromUnixNanos(base + t.offset_ns);
        const std::string want = std::string(zone) == "UTC" ? t.utc : t.amsterdam;
        const std::string got = FormatTime(when, Fraction::kNone);
        EXPECT_EQ(got, want) << zone << " round " << round;
        // Asks for the same second right after the local form, so a local text reused for UTC
        // would show up here.
        EXPECT_EQ(FormatTime(when, Fraction::kNone, /*utc_only=*/true), t.utc);
      }
    }
  }
}

// A set time at nanosecond 0 is the 1970 epoch and follows the zone; the unset time ignores the
// zone.
TEST(TimeTest, ZeroTime) {
  ScopedTz tz("Europe/Amsterdam");
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(Time::FromUnixNanos(0).IsZero());
  EXPECT_EQ(FormatRFC3339Nano(Time()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNanos(0)), "1970-01-01T01:00:00+01:00");
}

TEST(JsonEscapeTest, HtmlSafeAndInvalidUtf8) {
  // Each stray byte FF and FE becomes its own U+FFFD, while the cut-off sequence E2 82 becomes
  // just one. The literal is split before "b" because the hex escape would take that letter as
  // another digit.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a>&b", "\"\\u003ca\\u003e\\u0026b\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\t\x01", "\"\\n\\t\\u0001\""},
      {"x\xE2\x80\xA8y\xE2\x80\xA9", "\"x\\u2028y\\u2029\""},
      {"\xC3\xA9\xE2\x82\xAC", "\"\xC3\xA9\xE2\x82\xAC\""},
      {"a\xFF\xFE"
       "b",
       "\"a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace varnel
