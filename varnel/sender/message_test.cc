/*
 * Checks the message encoders against a hand-written golden text, against a second encoding built
 * with nlohmann-json, and against the lengths the same encoders report into a ByteCount. ToJson
 * turns a request into an ordered JSON tree and Reference turns that tree into text, which is
 * compared with the bytes of MarshalMessage. ToJson takes its times from FormatRFC3339Nano, so the
 * written-out text of the golden test is what pins the time format here. The time zone is
 * process-wide state: the fixture sets it before each test and removes it afterwards, and a test
 * that changes TZ has to call tzset again.
 */
#include "varnel/sender/message.h"

#include <stdlib.h>
#include <time.h>

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "varnel/base/json_escape.h"

namespace varnel::sender {
namespace {

// The reference encoding: nlohmann-json in field order with replacement of invalid UTF-8,
// followed by the HTML-safe escape pass.
std::string Reference(const nlohmann::ordered_json& j) {
  // An indent of -1 gives the compact form. With ASCII-only output switched off, U+2028 and U+2029
  // arrive below as raw bytes, and the replace handler turns invalid UTF-8 into U+FFFD where the
  // default would throw.
  const std::string raw = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  // The pass may run over the whole text, not just the strings, because JSON's own syntax has no
  // <, > or & and no bytes outside ASCII.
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
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9, so the last byte alone picks the escape.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips two of the three bytes; the loop's own step skips the third.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

nlohmann::ordered_json ToJson(const MessageRequest& m) {
  // An explicit array makes a request without devices encode as [] and not as null.
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const auto& d : m.device) {
    nlohmann::ordered_json props = nlohmann::ordered_json::array();
    for (const auto& p : d.device_property) {
      // A braced list of pairs that begin with strings becomes an object, and ordered_json keeps
      // the pairs in the order written, which is what makes a plain text comparison possible.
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

// Pins the local zone, since the encoded times carry its offset and the golden text would
// otherwise depend on the machine.
class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Amsterdam", 1);
    // The C library takes up a changed TZ for certain only through tzset.
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(MessageTest, GoldenBody) {
  MessageRequest m;
  // The digit separator splits seconds from nanoseconds: 1749799890 s is 07:31:30 UTC, thus
  // 09:31:30+02:00 in Amsterdam, and 120000000 ns is trimmed to ".12".
  m.kzv_header = {"4711", Time::FromUnixNanos(1749799890'120000000)};
  // The first value is split before "d" because a hex escape would swallow that letter as a
  // further digit. The three times cover summer time, the zero time, and a winter time with the
  // smallest fraction.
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
  // Ties the reference to the golden text too, as the random test below relies on the reference
  // alone.
  EXPECT_EQ(MarshalMessage(m), Reference(ToJson(m)));

  // The zone is applied when encoding, not when the Time is made: the same message now shows
  // 07:31:30.12Z.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_NE(MarshalMessage(m).find("\"timeOfGeneration\":\"2025-06-13T07:31:30.12Z\""),
            std::string::npos);
}

TEST_F(MessageTest, MatchesReferenceOnRandomStrings) {
  // The fixed seed gives the same strings on every run, so a failure can be repeated.
  std::mt19937 rng(42);
  // Besides escapes and valid characters this holds cut sequences, a lone continuation byte, a
  // surrogate, an overlong form and a code point above U+10FFFF. Neighbours can also join up: C3
  // followed by 80 is a valid character.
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
    // With the header above, the same string lands in all four string positions of the message.
    m.device.push_back(
        ReceivedDevice{{NewReceivedDeviceProperty(value, value, true, Time())}, value, false});
    const std::string body = MarshalMessage(m);
    ASSERT_EQ(body, Reference(ToJson(m))) << ::testing::PrintToString(value);
    ByteCount count;
    AppendMessageJson(count, m);
    ASSERT_EQ(count.size(), body.size()) << ::testing::PrintToString(value);
  }
}

// Counting runs the encoders' own code: for every kind of value, time and zone, the count is
// the written length, and a device written from its snapshot is the same bytes as from its
// plain state.
TEST_F(MessageTest, CountIsTheWrittenLengthAndSnapshotsEncodeAsPlainState) {
  // The length 13 keeps the text beyond the inner NUL, where a plain literal would end, and takes
  // in the literal's closing NUL as well.
  const std::string values[] = {
      "",
      "plain text 123",
      "quote \" backslash \\ <tag> & amp",
      "\n\r\t\b\f\x01\x1f\x7f",
      std::string("nul \0 inside", 13),
      "line\xE2\x80\xA8"
      "para\xE2\x80\xA9"
      "end",
      "valid \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "invalid \xFF \xC3 \xE2\x82 \xF0\x9F \x80 \xED\xA0\x80 \xC0\xAF \xF4\x90\x80\x80",
      "cut at the end \xE2\x80",
      std::string(3000, '<'),
  };
  const Time times[] = {
      Time(),                                          // the zero time
      Time::FromUnixNanos(0),                          // the epoch
      Time::FromUnixNanos(1),                          // one nanosecond after it
      Time::FromUnixNanos(-1),                         // one before it
      Time::FromUnixNanos(1'750'000'000'100'000'000),  // trimmed to one digit
      Time::FromUnixNanos(1'750'000'000'123'456'789),  // all nine digits
      Time::FromUnixNanos(1'711'846'800'000'000'000),  // the night a summer time starts
      Time::FromUnixNanos(4'102'444'799'999'999'999),  // the last nanosecond of 2099
  };
  // Covers offsets with half hours on both sides of UTC, and UTC itself, whose "Z" is shorter than
  // a numeric offset.
  const char* zones[] = {"Europe/Amsterdam", "UTC", "Asia/Kolkata", "America/St_Johns"};
  for (const char* zone : zones) {
    setenv("TZ", zone, 1);
    tzset();
    for (const Time t : times) {
      SCOPED_TRACE(::testing::Message()
                   << zone << " " << t.UnixNanos() << (t.IsZero() ? " (zero)" : ""));
      ByteCount time_count;
      AppendRFC3339Nano(time_count, t);
      EXPECT_EQ(time_count.size(), FormatRFC3339Nano(t).size());

      ReceivedDevice device{{}, "dev \xFF<1>", true};
      for (const std::string& v : values) {
        // The device grows by one property per value, so the checks after this loop see all the
        // values at once, with both true and false flags.
        device.device_property.push_back(NewReceivedDeviceProperty(v, v, v.size() % 2 == 0, t));
        ByteCount string_count;
        AppendJsonString(string_count, v);
        std::string written;
        AppendJsonString(written, v);
        EXPECT_EQ(string_count.size(), written.size()) << ::testing::PrintToString(v);
      }
      // The second device has neither properties nor a name, which brings the separating comma and
      // the empty forms into the count.
      const MessageRequest m{{device, ReceivedDevice{{}, "", false}}, {values[7], t}};
      ByteCount message_count;
      AppendMessageJson(message_count, m);
      EXPECT_EQ(message_count.size(), MarshalMessage(m).size());

      std::string plain;
      AppendDeviceJson(plain, device.device_property, device.device_identification,
                       device.device_is_available);
      const auto snapshot = status::MakeSnapshot(device);
      std::string from_snapshot;
      AppendDeviceJson(from_snapshot, *snapshot);
      EXPECT_EQ(from_snapshot, plain);
      ByteCount device_count;
      AppendDeviceJson(device_count, *snapshot);
      EXPECT_EQ(device_count.size(), plain.size());

      ByteCount frame_count;
      AppendMessageStart(frame_count);
      AppendMessageEnd(frame_count, m.kzv_header);
      std::string frame;
      AppendMessageStart(frame);
      AppendMessageEnd(frame, m.kzv_header);
      EXPECT_EQ(frame_count.size(), frame.size());
    }
  }
}

}  // namespace
}  // namespace varnel::sender
