/*
 * Tests the PDU codec against packets written out in hex and by round trips. The table tests wrap
 * one element or field in an otherwise valid PDU, decode it into a fresh head and vector, and
 * compare the value, the Drop or the fault. Further tests decode several answers into the same
 * vector, to check what is reused and what must not survive, and pass asked names to check the
 * shortcut for their text. The response encoder is checked through the decoder, so a mistake
 * shared by both would not show there; the request encoder is compared with exact bytes.
 */
#include "varnel/snmp/ber/pdu.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "varnel/snmp/ber/testing.h"

namespace varnel::snmp::ber {
namespace {

using testing::Binding;
using testing::Cat;
using testing::Hex;
using testing::kSysDescrBer;
using testing::ResponsePdu;
using testing::Wrap;

// The text that the name bytes kSysDescrBer must decode to. The first byte of such a name packs
// two arcs: 2b is 43, that is 1 * 40 + 3, hence ".1.3".
constexpr std::string_view kSysDescr = ".1.3.6.1.2.1.1.1.0";

// The packets that other readers get wrong: each must decode to exactly this binding, or drop.
TEST(DecodeResponsePduTest, ReadsValuesByTheServicesTable) {
  // Many rows sit on a boundary. The 9-byte Integer 01 80 00 00 00 00 00 00 05 loses its first
  // byte, and the eight left are the 64-bit minimum plus 5. The Counter32 01 00 00 00 05 is 2^32 +
  // 5 and must not shrink to 5. In the refused ObjectIdentifier, 90 80 80 80 00 is 0x10 shifted
  // left by 28 bits, which is 2^32, one above the limit.
  const struct {
    const char* name;
    std::string value_hex;  // the value element
    // The type the binding must report. For a special value inside an Opaque this is the inner
    // number, such as 0x78, although the element's tag is 0x44.
    uint8_t type;
    // The alternative counts as well as the number: int64_t 5 and uint64_t 5 are different Values.
    Value want;
    // Tells a broken value from a Null or a noSuchObject, since both arrive as std::monostate.
    bool bad = false;  // delivered without a value
  } cases[] = {
      {"Integer -2^32 keeps its 64 bits", "02 05 ff 00 00 00 00", 0x02, int64_t{-4294967296}},
      {"Integer 2^32", "02 05 01 00 00 00 00", 0x02, int64_t{4294967296}},
      {"Integer non-minimal -1", "02 04 ff ff ff ff", 0x02, int64_t{-1}},
      {"Integer non-minimal 5", "02 06 00 00 00 00 00 05", 0x02, int64_t{5}},
      {"Integer of 9 bytes narrowed to 64 bits", "02 09 01 80 00 00 00 00 00 00 05", 0x02,
       std::numeric_limits<int64_t>::min() + 5},
      {"Integer empty", "02 00", 0x02, std::monostate{}, true},
      {"Counter32 2^32+5", "41 05 01 00 00 00 05", 0x41, uint64_t{4294967301}},
      {"Counter32 0x80 without its zero byte", "41 01 80", 0x41, uint64_t{128}},
      {"Gauge32 of 9 bytes: the lowest 64 bits", "42 09 01 00 00 00 00 00 00 00 07", 0x42,
       uint64_t{7}},
      {"TimeTicks", "43 02 01 00", 0x43, uint64_t{256}},
      {"Uinteger32", "47 01 09", 0x47, uint64_t{9}},
      {"Counter64 max", "46 09 00 ff ff ff ff ff ff ff ff", 0x46,
       std::numeric_limits<uint64_t>::max()},
      {"Counter64 empty", "46 00", 0x46, std::monostate{}, true},
      {"Counter32 empty", "41 00", 0x41, std::monostate{}, true},
      {"Boolean true", "01 01 ff", 0x01, true},
      {"Boolean false", "01 01 00", 0x01, false},
      {"Boolean of 2 bytes", "01 02 00 01", 0x01, std::monostate{}, true},
      {"OctetString", "04 03 61 62 63", 0x04, Bytes{'a', 'b', 'c'}},
      {"OctetString empty", "04 00", 0x04, Bytes{}},
      {"IpAddress", "40 04 0a 00 00 fe", 0x40, std::string("10.0.0.254")},
      {"IpAddress of 5 bytes", "40 05 0a 00 00 fe 01", 0x40, std::monostate{}, true},
      {"ObjectIdentifier", "06 03 2b 06 01", 0x06, std::string(".1.3.6.1")},
      {"ObjectIdentifier with a sub-identifier above 2^32-1", "06 06 2b 90 80 80 80 00", 0x06,
       std::monostate{}, true},
      {"ObjectIdentifier empty", "06 00", 0x06, std::monostate{}, true},
      {"Opaque float", "44 07 9f 78 04 3f c0 00 00", 0x78, 1.5f},
      {"Opaque double", "44 0b 9f 79 08 40 04 00 00 00 00 00 00", 0x79, 2.5},
      {"Opaque float, non-minimal inner length", "44 08 9f 78 81 04 3f c0 00 00", 0x78, 1.5f},
      {"Opaque float of 3 bytes", "44 06 9f 78 03 3f c0 00", 0x78, std::monostate{}, true},
      {"Opaque int64", "44 04 9f 7a 01 ff", 0x7a, int64_t{-1}},
      {"Opaque uint64", "44 04 9f 7b 01 ff", 0x7b, uint64_t{255}},
      {"Opaque counter64", "44 05 9f 76 02 01 00", 0x76, uint64_t{256}},
      {"Opaque of other bytes", "44 03 9f 10 01", 0x44, Bytes{0x9f, 0x10, 0x01}},
      {"float outside an Opaque", "78 04 3f c0 00 00", 0x78, 1.5f},
      {"double outside an Opaque", "79 08 40 04 00 00 00 00 00 00", 0x79, 2.5},
      {"float of 2 bytes outside an Opaque", "78 02 3f c0", 0x78, std::monostate{}, true},
      {"int64 outside an Opaque: an unknown tag", "7a 01 05", 0x7a, Bytes{0x05}},
      {"Opaque of only the wrap bytes", "44 02 9f 78", 0x44, Bytes{0x9f, 0x78}},
      {"BitString keeps its unused-bits byte", "03 02 00 80", 0x03, Bytes{0x00, 0x80}},
      {"NsapAddress", "45 01 01", 0x45, Bytes{0x01}},
      {"ObjectDescription, a tag the service does not read", "07 01 41", 0x07, Bytes{0x41}},
      {"Null", "05 00", 0x05, std::monostate{}},
      {"Null with contents", "05 01 00", 0x05, std::monostate{}},
      {"noSuchObject", "80 00", 0x80, std::monostate{}},
      {"noSuchInstance", "81 00", 0x81, std::monostate{}},
      {"endOfMibView", "82 00", 0x82, std::monostate{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes pdu = ResponsePdu({Binding(kSysDescrBer, c.value_hex)});
    PduHead head;
    std::vector<VarBind> out;
    ASSERT_TRUE(DecodeResponsePdu(pdu, head, out).has_value());
    // Fatal, because the lines below index out[0]. An ASSERT leaves the whole test, so the rows
    // after a failing one do not run.
    ASSERT_EQ(out.size(), 1u);
    // Checked for broken values too: the name must survive when the value does not.
    EXPECT_EQ(out[0].name, kSysDescr);
    EXPECT_EQ(out[0].type, c.type);
    EXPECT_EQ(out[0].value, c.want);
    EXPECT_EQ(head.bad_values, c.bad ? 1u : 0u);
    EXPECT_EQ(head.fault, PduFault::kNone);
  }
}

// A value that breaks its form fails that binding alone: the others decode.
TEST(DecodeResponsePduTest, ABadValueLeavesTheOtherBindings) {
  // The broken binding, a Counter64 without contents, stands in the middle, so a decoder that
  // stopped at it would lose the third and one that skipped it would deliver two.
  const Bytes pdu = ResponsePdu({Binding(kSysDescrBer, "02 01 05"), Binding(kSysDescrBer, "46 00"),
                                 Binding(kSysDescrBer, "04 01 78")});
  PduHead head;
  std::vector<VarBind> out;
  ASSERT_TRUE(DecodeResponsePdu(pdu, head, out).has_value());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].value, Value(int64_t{5}));
  // The tag is kept although the value is not, so the caller can still tell what the agent sent.
  EXPECT_EQ(out[1].type, 0x46);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(out[1].value));
  EXPECT_EQ(out[2].value, Value(Bytes{'x'}));
  EXPECT_EQ(head.bad_values, 1u);
}

// Each row is broken in one place and names the Drop expected for it. In the names, 82, eight
// times 80 and then 00 make 2 * 2^63 = 2^64, and 90 80 80 80 00 makes 2^32. The request-ids lie
// just outside 32 bits on either side: 00 80 00 00 00 is 2^31 and ff 7f ff ff ff is -2^31 - 1.
TEST(DecodeResponsePduTest, DropsBrokenFraming) {
  // A valid Null, so that in the rows using it the value cannot be the cause of the drop.
  const std::string value = "05 00";
  const struct {
    const char* name;
    Bytes pdu;
    Drop want;
  } cases[] = {
      {"name with a sub-identifier of 2^64",
       ResponsePdu({Binding("2b 06 01 02 01 01 01 82 80 80 80 80 80 80 80 80 00", value)}),
       Drop::kBadName},
      {"name with a sub-identifier of 2^32",
       ResponsePdu({Binding("2b 06 01 02 01 01 01 90 80 80 80 00", value)}), Drop::kBadName},
      {"name padded with 0x80", ResponsePdu({Binding("2b 06 01 80 01", value)}), Drop::kBadName},
      {"name ending inside a sub-identifier", ResponsePdu({Binding("2b 06 81", value)}),
       Drop::kBadName},
      {"empty name", ResponsePdu({Binding("", value)}), Drop::kBadName},
      {"5-byte request-id 2^31", Wrap(0xa2, Hex("02 05 00 80 00 00 00 02 01 00 02 01 00 30 00")),
       Drop::kRequestIdRange},
      {"5-byte request-id 2^32", Wrap(0xa2, Hex("02 05 01 00 00 00 00 02 01 00 02 01 00 30 00")),
       Drop::kRequestIdRange},
      {"request-id below -2^31", Wrap(0xa2, Hex("02 05 ff 7f ff ff ff 02 01 00 02 01 00 30 00")),
       Drop::kRequestIdRange},
      {"empty request-id", Wrap(0xa2, Hex("02 00 02 01 00 02 01 00 30 00")), Drop::kBadInteger},
      {"empty error-status", Wrap(0xa2, Hex("02 01 01 02 00 02 01 00 30 00")), Drop::kBadInteger},
      {"a GetRequest", ResponsePdu({}, 0xa0), Drop::kUnexpectedPdu},
      {"a Trap", ResponsePdu({}, 0xa7), Drop::kUnexpectedPdu},
      {"binding list not a SEQUENCE", Wrap(0xa2, Hex("02 01 01 02 01 00 02 01 00 31 00")),
       Drop::kUnexpectedElement},
      {"binding with a third element",
       ResponsePdu({Wrap(0x30, Cat({Wrap(0x06, Hex(kSysDescrBer)), Hex("05 00 05 00")}))}),
       Drop::kBadBinding},
      {"binding without a value", ResponsePdu({Wrap(0x30, Wrap(0x06, Hex(kSysDescrBer)))}),
       Drop::kTruncated},
      {"name not an OBJECT IDENTIFIER", ResponsePdu({Wrap(0x30, Hex("04 01 2b 05 00"))}),
       Drop::kUnexpectedElement},
      {"value overrunning its binding", ResponsePdu({Binding(kSysDescrBer, "04 05 61")}),
       Drop::kTruncated},
      {"value tag in the high-tag-number form", ResponsePdu({Binding(kSysDescrBer, "1f 01 00")}),
       Drop::kBadTag},
      {"indefinite length", Hex("a2 80 02 01 01 02 01 00 02 01 00 30 00 00 00"), Drop::kBadLength},
      {"PDU overrunning the bytes", Hex("a2 10 02 01 01"), Drop::kTruncated},
      {"nothing", Bytes{}, Drop::kTruncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PduHead head;
    std::vector<VarBind> out;
    const auto r = DecodeResponsePdu(c.pdu, head, out);
    ASSERT_FALSE(r.has_value());
    // The exact reason is compared, since a packet could also be dropped for the wrong one. A
    // binding that ends after its name is kTruncated, because the Reader finds no next element,
    // while one with a third element is kBadBinding, from the check that nothing is left.
    EXPECT_EQ(r.error(), c.want) << ToString(r.error());
  }
}

// Out-of-range fields must leave the decode successful, with the number kept and the fault set.
// The limits are tested from both sides: 12 hex is 18, the last valid status, and 13 hex is 19.
// Status 256 is 01 00, whose low byte alone would pass for noError. The two 9-byte statuses do not
// fit 64 bits and come back as the bound of their sign.
TEST(DecodeResponsePduTest, MarksErrorFieldsOutOfRange) {
  const struct {
    const char* name;
    std::string fields;  // error-status and error-index elements
    int64_t status;
    int64_t index;
    PduFault want;
  } cases[] = {
      {"noError", "02 01 00 02 01 00", 0, 0, PduFault::kNone},
      {"genErr at 2", "02 01 05 02 01 02", 5, 2, PduFault::kNone},
      {"inconsistentName, the last status", "02 01 12 02 01 01", 18, 1, PduFault::kNone},
      {"negative status", "02 01 ff 02 01 00", -1, 0, PduFault::kErrorStatusRange},
      {"status 19", "02 01 13 02 01 00", 19, 0, PduFault::kErrorStatusRange},
      {"status 256, once read as 0", "02 02 01 00 02 01 00", 256, 0, PduFault::kErrorStatusRange},
      {"status wider than 64 bits", "02 09 01 00 00 00 00 00 00 00 00 02 01 00",
       std::numeric_limits<int64_t>::max(), 0, PduFault::kErrorStatusRange},
      {"negative status wider than 64 bits", "02 09 fe 00 00 00 00 00 00 00 05 02 01 00",
       std::numeric_limits<int64_t>::min(), 0, PduFault::kErrorStatusRange},
      {"negative index", "02 01 00 02 01 ff", 0, -1, PduFault::kErrorIndexRange},
      {"index 2^31", "02 01 00 02 05 00 80 00 00 00", 0, 2147483648, PduFault::kErrorIndexRange},
      {"non-minimal status 2", "02 03 00 00 02 02 01 00", 2, 0, PduFault::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Put together by hand because the rows supply the error fields themselves; the request-id is
    // fixed at 7.
    const Bytes pdu = Wrap(
        0xa2, Cat({Hex("02 01 07"), Hex(c.fields), Wrap(0x30, Binding(kSysDescrBer, "05 00"))}));
    PduHead head;
    std::vector<VarBind> out;
    ASSERT_TRUE(DecodeResponsePdu(pdu, head, out).has_value());
    EXPECT_EQ(head.request_id, 7);
    EXPECT_EQ(head.error_status, c.status);
    EXPECT_EQ(head.error_index, c.index);
    EXPECT_EQ(head.fault, c.want);
    // The binding after the faulty fields is still read, so a fault does not cut the decode short.
    EXPECT_EQ(out.size(), 1u);
  }
}

TEST(DecodeResponsePduTest, AcceptsEveryValidFramingForm) {
  // Long-form and non-minimal lengths everywhere, a non-minimal request-id, a Report, bytes
  // after the binding list and after the PDU.
  const Bytes binding = Hex("30 84 00 00 00 10 06 81 08 2b 06 01 02 01 01 01 00 02 82 00 01 2a");
  // The PDU's length 2b is 43: 7 for the request-id, 6 for the two error fields, 6 for the list's
  // header, 22 for the binding and 2 for the stray 04 00. The last four zero bytes lie outside it.
  // A change to any part means recounting the lengths around it.
  const Bytes pdu =
      Cat({Hex("a8 82 00 2b 02 05 00 00 00 00 07 02 01 00 02 01 00 30 84 00 00 00 16"), binding,
           Hex("04 00"), Hex("00 00 00 00")});
  PduHead head;
  std::vector<VarBind> out;
  const auto r = DecodeResponsePdu(pdu, head, out);
  ASSERT_TRUE(r.has_value()) << ToString(r.error());
  EXPECT_EQ(head.type, PduType::kReport);
  EXPECT_EQ(head.request_id, 7);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, kSysDescr);
  EXPECT_EQ(out[0].value, Value(int64_t{42}));
}

// Decoding writes over the previous answer's bindings: the names and buffers keep their
// storage, and nothing of the previous answer shows through.
TEST(DecodeResponsePduTest, ReusesTheBindings) {
  std::vector<VarBind> out;
  PduHead head;
  // The 64 hex digits are 32 bytes, matching the length 20 hex, so the first buffer has ample room
  // for the 2 bytes that come next.
  const Bytes first =
      ResponsePdu({Binding(kSysDescrBer, "04 20 " + std::string(64, '1')),
                   Binding(kSysDescrBer, "02 01 01"), Binding(kSysDescrBer, "02 01 02")});
  ASSERT_TRUE(DecodeResponsePdu(first, head, out).has_value());
  ASSERT_EQ(out.size(), 3u);
  // Both addresses are taken before the second decode. They stay comparable because the vector
  // shrinks from three bindings to one and so does not move its elements.
  const uint8_t* bytes_at = std::get<Bytes>(out[0].value).data();
  const char* name_at = out[0].name.data();
  // Position 0 holds an OctetString again. A value of another kind there would replace the Bytes
  // and its buffer, and the address check below would have nothing to compare.
  const Bytes second = ResponsePdu({Binding("2b 06 01", "04 02 61 62")});
  ASSERT_TRUE(DecodeResponsePdu(second, head, out).has_value());
  // The second and third bindings of the first answer must be gone.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, ".1.3.6.1");
  EXPECT_EQ(out[0].value, Value(Bytes{'a', 'b'}));
  // An equal address shows that the bytes were written into the old storage and not into a new
  // allocation.
  EXPECT_EQ(std::get<Bytes>(out[0].value).data(), bytes_at);
  EXPECT_EQ(out[0].name.data(), name_at);
}

TEST(DecodeResponsePduTest, TakesTheAskedNamesText) {
  const auto a = Oid::Parse(".1.3.6.1.2.1.1.1.0");
  const auto b = Oid::Parse(".1.3.6.1.2.1.1.3.0");
  ASSERT_TRUE(a && b);
  const std::vector<Oid> asked = {*a, *b};
  // Both names equal the asked ones, in the same order, so both texts come from `asked`.
  const Bytes same =
      ResponsePdu({Binding(kSysDescrBer, "05 00"), Binding("2b 06 01 02 01 01 03 00", "05 00")});
  // The second name differs from the asked one, so its text must come from decoding its own bytes.
  const Bytes other = ResponsePdu({Binding(kSysDescrBer, "05 00"), Binding("2b 06 01", "05 00")});
  PduHead head;
  std::vector<VarBind> out;
  ASSERT_TRUE(DecodeResponsePdu(same, head, out, asked).has_value());
  EXPECT_TRUE(head.names_as_asked);
  EXPECT_EQ(out[1].name, ".1.3.6.1.2.1.1.3.0");
  ASSERT_TRUE(DecodeResponsePdu(other, head, out, asked).has_value());
  // The same head was true a moment ago, so this also shows that it is reset on each decode.
  EXPECT_FALSE(head.names_as_asked);
  EXPECT_EQ(out[0].name, kSysDescr);
  EXPECT_EQ(out[1].name, ".1.3.6.1");
  // With one name asked, the first binding matches and the second lies past the end of `asked`,
  // where the decoder must not index.
  ASSERT_TRUE(DecodeResponsePdu(same, head, out, std::span(asked).first(1)).has_value());
  EXPECT_FALSE(head.names_as_asked);  // more bindings than names asked
}

// What EncodeResponsePdu writes, DecodeResponsePdu reads back as it was.
TEST(EncodeResponsePduTest, RoundTripsEveryKind) {
  // The values are picked for their encodings. 300 bytes need a long-form length, 82 01 2c. 2^63
  // and the Counter64 maximum have their top bit set, so as unsigned numbers they need a leading
  // zero byte to stay positive in BER. The TimeTicks value is above 2^32 and must not be cut. The
  // last name starts with arc 2, whose second arc may exceed 39: its first sub-identifier is 2 *
  // 40 + 999 = 1079.
  const std::vector<VarBind> bindings = {
      {".1.3.6.1.2.1.1.1.0", 0x02, int64_t{-4294967296}},
      {".1.3.6.1.2.1.1.2.0", 0x02, std::numeric_limits<int64_t>::min()},
      {".1.3.6.1.2.1.1.3.0", 0x43, uint64_t{4294967301}},
      {".1.3.6.1.2.1.1.4.0", 0x46, std::numeric_limits<uint64_t>::max()},
      {".1.3.6.1.2.1.1.5.0", 0x04, Bytes(300, 'x')},
      {".1.3.6.1.2.1.1.6.0", 0x40, std::string("192.168.1.20")},
      {".1.3.6.1.2.1.1.7.0", 0x06, std::string(".1.3.6.1.4.1.4294967295")},
      {".1.3.6.1.2.1.1.8.0", 0x01, true},
      {".1.3.6.1.2.1.1.9.0", 0x78, -0.25f},
      {".1.3.6.1.2.1.1.10.0", 0x79, 1e300},
      {".1.3.6.1.2.1.1.11.0", 0x7a, int64_t{-3}},
      {".1.3.6.1.2.1.1.12.0", 0x7b, uint64_t{1} << 63},
      {".1.3.6.1.2.1.1.13.0", 0x44, Bytes{1, 2}},
      {".1.3.6.1.2.1.1.14.0", 0x81, std::monostate{}},
      {".2.999.4294967295", 0x05, std::monostate{}},
  };
  Bytes buffer;
  Writer w(buffer);
  // A negative request-id, so that its sign has to survive the trip as well.
  ASSERT_TRUE(EncodeResponsePdu(w, PduType::kResponse, -5, 0, 0, bindings).has_value());
  PduHead head;
  std::vector<VarBind> out;
  const auto r = DecodeResponsePdu(buffer, head, out);
  ASSERT_TRUE(r.has_value()) << ToString(r.error());
  EXPECT_EQ(head.request_id, -5);
  // Fatal, since the loop indexes both vectors by the same position.
  ASSERT_EQ(out.size(), bindings.size());
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(bindings[i].name);
    EXPECT_EQ(out[i].name, bindings[i].name);
    EXPECT_EQ(out[i].type, bindings[i].type);
    // Floating-point values can be compared exactly here, as their bits are copied and not
    // converted.
    EXPECT_EQ(out[i].value, bindings[i].value);
  }
}

TEST(EncodeResponsePduTest, RefusesValuesThatDoNotFitTheirTag) {
  // The first two rows fail on the value's kind or form: "1.2.3" has no fourth part, and text is
  // no Integer. The third has text that does not parse as an OID. The last has a value that would
  // encode, so its name "1" is what must be refused.
  const VarBind cases[] = {
      {".1.3.6.1", 0x40, std::string("1.2.3")},
      {".1.3.6.1", 0x02, std::string("5")},
      {".1.3.6.1", 0x06, std::string("not an oid")},
      {"1", 0x05, std::monostate{}},
  };
  for (const VarBind& vb : cases) {
    SCOPED_TRACE(vb.name + " " + std::to_string(vb.type));
    // A new buffer for each case, because a refused encode leaves unfinished elements behind.
    Bytes buffer;
    Writer w(buffer);
    const auto r = EncodeResponsePdu(w, PduType::kResponse, 1, 0, 0, std::span(&vb, 1));
    ASSERT_FALSE(r.has_value());
    // Either error passes, so the test does not pin down which of the two a row gives.
    EXPECT_TRUE(r.error().Is(kErrUnencodable) || r.error().Is(kErrBadOid)) << r.error().Text();
  }
}

TEST(EncodeRequestPduTest, WritesNamesWithNull) {
  const auto a = Oid::Parse(".1.3.6.1.2.1.1.1.0");
  ASSERT_TRUE(a);
  Bytes buffer;
  Writer w(buffer);
  EncodeRequestPdu(w, PduType::kGetNextRequest, 0x1234, std::span(&*a, 1));
  // The lengths from the inside out: the name element takes 10 bytes and the Null 2, giving 0c;
  // with its header the binding takes 14, giving 0e; the list then takes 16, and the header
  // integers 4 + 3 + 3 bring the PDU to 26, or 1a.
  EXPECT_EQ(buffer, Hex("a1 1a 02 02 12 34 02 01 00 02 01 00 30 0e 30 0c 06 08 2b 06 01 02 01 01 "
                        "01 00 05 00"));
}

}  // namespace
}  // namespace varnel::snmp::ber
