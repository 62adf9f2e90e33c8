/*
 * Runs both damped calls through a table of first and repeated failures, and checks that the flag
 * changes the level alone while message, field and error text stay the same.
 */
#include "varnel/log/damping.h"

#include <gtest/gtest.h>

#include "varnel/testing/log_capture.h"

namespace varnel::log {
namespace {

TEST(DampingTest, RepeatsGoToDebugWithTheSameFieldsAndError) {
  const struct {
    bool warn, repeated;
    Level want;
  } cases[] = {
      {false, false, Level::kError},
      {false, true, Level::kDebug},
      {true, false, Level::kWarning},
      {true, true, Level::kDebug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "warn=" << c.warn << " repeated=" << c.repeated);
    // Created anew for each case, so the count below sees that case's entry alone.
    varnel::testing::LogCapture logs;
    const Fields fields = {{"deviceName", std::string("router")}};
    const varnel::Error err("snmp: timeout");
    if (c.warn) {
      DampedWarn(c.repeated, fields, "poll failed", err);
    } else {
      DampedError(c.repeated, fields, "poll failed", err);
    }
    const std::vector<Entry> entries = logs.Entries();
    // Asserted rather than expected, because the lines below index entries[0] and must not run on
    // an empty list.
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].level, c.want);
    EXPECT_EQ(entries[0].message, "poll failed");
    EXPECT_EQ(varnel::testing::LogCapture::Field(entries[0], "deviceName"), "router");
    EXPECT_EQ(varnel::testing::LogCapture::Field(entries[0], "error"), "snmp: timeout");
  }
}

}  // namespace
}  // namespace varnel::log
