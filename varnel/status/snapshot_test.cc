/*
 * Checks that a snapshot gives back what was put in and that rewriting one reuses its buffers. The
 * first test goes through MakeSnapshot and ToReceivedDevice, the second drives Reset and Append
 * directly.
 */
#include "varnel/status/snapshot.h"

#include <gtest/gtest.h>

namespace varnel::status {
namespace {

TEST(DeviceSnapshotTest, KeepsEveryFieldAndRoundTripsThePlainForm) {
  const Time t = Time::FromUnixNanos(1'750'000'000'123'456'789);
  ReceivedDevice d;
  d.device_identification = "router";
  d.device_is_available = true;
  d.device_property = {
      {"a", "", false, Time()},                                     // empty value, the zero time
      {"b", "value with \"quotes\"", true, t},                      // text
      {"c", std::string("x\0y", 3), true, Time::FromUnixNanos(0)},  // a zero byte; the epoch
  };
  const auto s = MakeSnapshot(d, 7, t);
  EXPECT_EQ(s->identification(), "router");
  EXPECT_TRUE(s->available());
  EXPECT_EQ(s->error_count(), 7);
  EXPECT_EQ(s->polled_at(), t);
  ASSERT_EQ(s->size(), 3u);
  EXPECT_TRUE(s->time(0).IsZero());
  EXPECT_FALSE(s->time(2).IsZero());  // the epoch is a real time, not the zero time
  // The explicit length 3 is needed: built from the bare literal, the view would end at the zero
  // byte and hold "x" alone.
  EXPECT_EQ(s->value(2), std::string_view("x\0y", 3));
  EXPECT_EQ(s->ToReceivedDevice().device_property, d.device_property);
}

TEST(DeviceSnapshotTest, RewritingKeepsCapacity) {
  auto names = std::make_shared<const EntryNames>(EntryNames{"a", "b"});
  DeviceSnapshot s;
  s.Reset(names, "dev");
  // At 37 bytes this outgrows the string's inline storage, so HeapBytes counts the text buffer
  // too.
  s.Append("a long value that does not fit inline", Time(), true);
  s.Append("1", Time(), false);
  const size_t bytes = s.HeapBytes();
  s.Reset(names, "dev");
  // The second filling needs 29 + 2 = 31 bytes against 37 + 1 = 38 before, and again two entries,
  // so neither buffer has a reason to grow.
  s.Append("another long value, no longer", Time(), false);
  s.Append("22", Time(), true);
  EXPECT_EQ(s.HeapBytes(), bytes);
  EXPECT_EQ(s.value(0), "another long value, no longer");
  EXPECT_EQ(s.value(1), "22");
  EXPECT_FALSE(s.entry_available(0));
  EXPECT_TRUE(s.entry_available(1));
}

}  // namespace
}  // namespace varnel::status
