/*
 * Checks, with tables of inputs and wanted results, how bindings turn into typed values and which
 * error text and kind a failure gives. The cases use the public functions alone, so the internal
 * converters are reached through the choice of tag and value, such as three bytes under the
 * address tag or a negative number under a counter tag. The tests share no mutable state and can
 * run in any order.
 */
#include "varnel/snmp/value.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace varnel::snmp {
namespace {

constexpr std::string_view kFFFD = "\xEF\xBF\xBD";

// Gives a std::string, which the tables need for joining with + and for the text alternative of
// Value and TypedValue.
std::string S(std::string_view s) { return std::string(s); }

// One binding and its outcome. With `want` set, the error fields are not read and `error_kind` is
// null; without it both must be filled in, because the test dereferences `error_kind`.
struct ParseCase {
  const char* name;
  uint8_t tag;
  Value value;
  std::string_view format;
  std::optional<TypedValue> want;  // none: the call fails
  std::string error_text;
  const Sentinel* error_kind;
};

// Sends each case through ParseStrFormat and then ParseValue, and checks either the typed result
// or both the text and the kind of the error.
TEST(ParseValueTest, EveryTag) {
  // Tags are plain numbers here, so the table also checks the tag constants behind ParseValue.
  // Value types matter: under 0x78 the float 10.0F passes and the double 1.5 fails. The 16 address
  // bytes have 0, not 0xFF, at index 10, so they read as IPv6 and give "::1".
  const ParseCase cases[] = {
      {"integer", 0x02, int64_t{-5}, "", int64_t{-5}, "", nullptr},
      {"integer max", 0x02, std::numeric_limits<int64_t>::max(), "",
       std::numeric_limits<int64_t>::max(), "", nullptr},
      {"octets string", 0x04, Bytes{0x41, 0xFF, 0xFE, 0x42}, "string", S("A") + S(kFFFD) + "B", "",
       nullptr},
      {"octets default format", 0x04, Bytes{0x41, 0xFF, 0xFE, 0x42}, "", S("A") + S(kFFFD) + "B",
       "", nullptr},
      {"octets hex", 0x04, Bytes{0x00, 0x1A, 0xFF}, "hex", S("00:1a:ff"), "", nullptr},
      {"octets unknown format", 0x04, Bytes{0x00, 0x1A, 0xFF}, "base64", std::nullopt,
       "snmp: unknown string format: base64", &kErrUnknownStrFormat},
      {"octets as text", 0x04, S("caf\xC3\xA9"), "hex", S("caf\xC3\xA9"), "", nullptr},
      {"ip text", 0x40, S("10.1.2.3"), "", S("10.1.2.3"), "", nullptr},
      {"ip bytes", 0x40, Bytes{10, 1, 2, 3}, "", S("10.1.2.3"), "", nullptr},
      {"ip6 bytes", 0x40, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "", S("::1"), "",
       nullptr},
      {"ip no value", 0x40, std::monostate{}, "", std::nullopt,
       "snmp: unexpected error from snmp call: <nil>", &kErrUnexpected},
      {"ip odd bytes", 0x40, Bytes{1, 2, 3}, "", std::nullopt,
       "snmp: unexpected error from snmp call: [1 2 3]", &kErrUnexpected},
      {"counter32 max", 0x41, uint64_t{4294967295}, "", uint64_t{4294967295}, "", nullptr},
      {"gauge32", 0x42, uint64_t{123456}, "", uint64_t{123456}, "", nullptr},
      {"timeticks", 0x43, uint64_t{8640000}, "", uint64_t{8640000}, "", nullptr},
      {"counter64 max", 0x46, std::numeric_limits<uint64_t>::max(), "",
       std::numeric_limits<uint64_t>::max(), "", nullptr},
      {"uinteger32 zero", 0x47, uint64_t{0}, "", uint64_t{0}, "", nullptr},
      {"unsigned from negative takes magnitude", 0x41, int64_t{-7}, "", uint64_t{7}, "", nullptr},
      {"boolean", 0x01, true, "", true, "", nullptr},
      {"opaque float", 0x78, 10.0F, "", 10.0F, "", nullptr},
      {"opaque double", 0x79, 3.141592653589793, "", 3.141592653589793, "", nullptr},
      {"no such object", 0x80, std::monostate{}, "", std::nullopt,
       "snmp: oid property not found: NoSuchObject", &kErrOIDNotFound},
      {"no such instance", 0x81, std::monostate{}, "", std::nullopt,
       "snmp: oid property not found: NoSuchInstance", &kErrOIDNotFound},
      {"end of mib view", 0x82, std::monostate{}, "", std::nullopt,
       "snmp: unexpected error from snmp call: EndOfMibView", &kErrUnexpected},
      {"null", 0x05, std::monostate{}, "", std::nullopt,
       "snmp: unexpected error from snmp call: Null", &kErrUnexpected},
      {"object identifier", 0x06, S(".1.3.6.1"), "", std::nullopt,
       "snmp: unexpected error from snmp call: ObjectIdentifier", &kErrUnexpected},
      {"end of contents", 0x00, std::monostate{}, "", std::nullopt,
       "snmp: unexpected error from snmp call: EndOfContents", &kErrUnexpected},
      {"bit string", 0x03, Bytes{1}, "", std::nullopt,
       "snmp: unexpected error from snmp call: BitString", &kErrUnexpected},
      {"object description", 0x07, Bytes{1}, "", std::nullopt,
       "snmp: unexpected error from snmp call: ObjectDescription", &kErrUnexpected},
      {"opaque", 0x44, Bytes{1}, "", std::nullopt, "snmp: unexpected error from snmp call: Opaque",
       &kErrUnexpected},
      {"nsap", 0x45, Bytes{1}, "", std::nullopt,
       "snmp: unexpected error from snmp call: NsapAddress", &kErrUnexpected},
      {"opaque counter64 has no name", 0x76, uint64_t{1}, "", std::nullopt,
       "snmp: unexpected error from snmp call: Unknown(0x76)", &kErrUnexpected},
      {"integer tag with bytes", 0x02, Bytes{1, 2}, "", std::nullopt,
       "snmp: unexpected error from snmp call: [1 2]", &kErrUnexpected},
      {"float tag with double", 0x78, 1.5, "", std::nullopt,
       "snmp: unexpected error from snmp call: 1.5", &kErrUnexpected},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The format travels by its name as far as the table; ParseStrFormat gives the kind.
    const Result<StrParseFormat> format = ParseStrFormat(c.format);
    // A bad format name such as "base64" keeps its own error and ParseValue is not called. The
    // last arm names Result<TypedValue> so that both arms have one type.
    Result<TypedValue> got =
        format ? ParseValue(VarBind{".1.3.6.1.4.1.99999.1.1.0", c.tag, c.value}, *format)
               : Result<TypedValue>(Fail(format.error()));
    if (c.want) {
      // ASSERT leaves the test here, so *got is not read from a failed result.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      // Variants are equal only when they hold the same alternative, so an int64_t 7 does not pass
      // for a uint64_t 7.
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error_text);
      EXPECT_TRUE(got.error().Is(*c.error_kind));
    }
  }
}

// Runs each input through four paths that must agree: ParseString from bytes and from text,
// AssignValidUTF8 and AssignString.
TEST(ParseStringTest, InvalidUTF8RunsBecomeOneReplacement) {
  // Some literals are split before A or B because a hex escape takes in the hex digits that follow
  // it. The case with a zero byte states its length, 4, since the zero would otherwise end the
  // text. In E2 82 41, E2 lacks its third byte and 82 is then a stray in the same run, so one
  // U+FFFD precedes the A.
  const struct {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"valid multibyte kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"zero and control bytes kept", S(std::string_view("a\0\x01\n", 4)),
       S(std::string_view("a\0\x01\n", 4))},
      {"one run",
       "A\xFF\xFE"
       "B",
       "A" + S(kFFFD) + "B"},
      {"two runs",
       "\xFF"
       "A\xFE",
       S(kFFFD) + "A" + S(kFFFD)},
      {"truncated sequence at end", "A\xE2\x82", "A" + S(kFFFD)},
      {"truncated sequence before ascii",
       "\xE2\x82"
       "A",
       S(kFFFD) + "A"},
      {"overlong", "\xC0\x80", S(kFFFD)},
      {"overlong three bytes", "\xE0\x80\xAF", S(kFFFD)},
      {"surrogate", "\xED\xA0\x80", S(kFFFD)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", S(kFFFD)},
      {"stray continuation", "\x80\xBF", S(kFFFD)},
      {"valid after invalid lead", "\xE2\xC3\xA9", S(kFFFD) + "\xC3\xA9"},
      {"replacement char is not a run", S(kFFFD) + "\xFF", S(kFFFD) + S(kFFFD)},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes(c.bytes.begin(), c.bytes.end());
    Result<std::string> from_bytes = ParseString(bytes, StrParseFormat::kString);
    ASSERT_TRUE(from_bytes.has_value());
    EXPECT_EQ(*from_bytes, c.want);
    // Text values are cleaned the same way, whatever the format.
    Result<std::string> from_text = ParseString(c.bytes, StrParseFormat::kHex);
    ASSERT_TRUE(from_text.has_value());
    EXPECT_EQ(*from_text, c.want);
    // Written over an earlier, longer text: nothing of it is left.
    std::string reused = "an earlier text, longer than any of these";
    AssignValidUTF8(c.bytes, reused);
    EXPECT_EQ(reused, c.want);
    // Runs on the buffer the call before has filled, as a caller that reuses one string would.
    ASSERT_TRUE(AssignString(bytes, reused));
    EXPECT_EQ(reused, c.want);
  }
  // A number is neither text nor bytes, so AssignString returns false before it writes anything.
  std::string untouched = "kept";
  EXPECT_FALSE(AssignString(Value(int64_t{1}), untouched));
  EXPECT_EQ(untouched, "kept");
}

TEST(ParseStringTest, FormatsAndRejectedValues) {
  // Edges of the separator rule: no bytes give an empty text, and one byte gives no colon.
  EXPECT_EQ(ParseString(Bytes{}, StrParseFormat::kHex).value(), "");
  EXPECT_EQ(ParseString(Bytes{0xAB}, StrParseFormat::kHex).value(), "ab");
  EXPECT_EQ(ParseString(Bytes{'o', 'k'}, StrParseFormat::kString).value(), "ok");

  // Format names are exact.
  Result<StrParseFormat> unknown = ParseStrFormat("HEX");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "snmp: unknown string format: HEX");
  EXPECT_TRUE(unknown.error().Is(kErrUnknownStrFormat));
  EXPECT_EQ(ParseStrFormat("").value(), StrParseFormat::kString);
  EXPECT_EQ(ParseStrFormat("string").value(), StrParseFormat::kString);
  EXPECT_EQ(ParseStrFormat("hex").value(), StrParseFormat::kHex);

  // No value at all differs from empty bytes: it fails, and the error shows <nil>.
  Result<std::string> r = ParseString(std::monostate{}, StrParseFormat::kString);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "snmp: unexpected error from snmp call: <nil>");
  r = ParseString(int64_t{42}, StrParseFormat::kString);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "snmp: unexpected error from snmp call: 42");
  EXPECT_TRUE(r.error().Is(kErrUnexpected));
}

TEST(FormatFloatTest, FixedPointAndSpecialValues) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // -0.00004 rounds to zero at four digits but keeps its sign. 1e20 with no decimals is written
  // out in full, without exponent or point. A negated NaN must read like the plain one.
  const struct {
    double value;
    int decimals;
    std::string_view want;
  } cases[] = {
      {1.5, 4, "1.5000"}, {-0.00004, 4, "-0.0000"}, {1e20, 0, "100000000000000000000"},
      {kNaN, 4, "NaN"},   {-kNaN, 4, "NaN"},        {kInf, 4, "+Inf"},
      {-kInf, 0, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.value, c.decimals), c.want) << c.want;

  // Error texts that show a value spell the special values the same way.
  Result<TypedValue> r = ParseValue({".1.3", 0x02, Value(-kInf)});
  // An integer tag over a double fails in ParseInteger, and FormatValue then spells the value
  // through the same helper that FormatFloat uses.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "snmp: unexpected error from snmp call: -Inf");
}

TEST(TypeNameTest, NamesNotCoveredByParseErrors) {
  // ParseValue converts these tags, apart from 0xFF, so its errors do not show their names. 0xFF
  // is the last slot of the name table and keeps its default text.
  const std::pair<uint8_t, std::string_view> names[] = {
      {0x01, "Boolean"},    {0x02, "Integer"},     {0x04, "OctetString"},  {0x40, "IPAddress"},
      {0x41, "Counter32"},  {0x42, "Gauge32"},     {0x43, "TimeTicks"},    {0x46, "Counter64"},
      {0x47, "Uinteger32"}, {0x78, "OpaqueFloat"}, {0x79, "OpaqueDouble"}, {0xFF, "Unknown(0xff)"},
  };
  // The cast prints the tag as a number; a uint8_t would be streamed as a character.
  for (const auto& [tag, name] : names) EXPECT_EQ(TypeName(tag), name) << static_cast<int>(tag);
}

}  // namespace
}  // namespace varnel::snmp
