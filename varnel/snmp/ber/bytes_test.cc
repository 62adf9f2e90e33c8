/*
 * Checks element reading, integer conversion and writing against tables of hex strings, where
 * SCOPED_TRACE or a streamed value names the failing row. The reader is tested on hex alone; two
 * of the writer tests then read back what was written, so a change in the reader can fail them
 * too. The last test looks at the buffer itself, to see that reusing it does not reallocate.
 */
#include "varnel/snmp/ber/bytes.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "varnel/snmp/ber/testing.h"

namespace varnel::snmp::ber {
namespace {

using testing::Hex;

TEST(ReaderTest, ReadsEveryDefiniteLengthForm) {
  // The rows before the last hold the same two contents bytes behind ever longer headers. Nine
  // length bytes pass because the first eight are zero and add nothing.
  const struct {
    const char* name;
    std::string hex;
    size_t contents;  // expected contents size
  } cases[] = {
      {"short", "04 02 61 62", 2},
      {"long, one byte", "04 81 02 61 62", 2},
      {"long, non-minimal", "04 82 00 02 61 62", 2},
      {"long, four bytes", "04 84 00 00 00 02 61 62", 2},
      {"long, nine bytes of leading zeros", "04 89 00 00 00 00 00 00 00 00 02 61 62", 2},
      {"empty", "05 00", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes in = Hex(c.hex + " ee");  // a byte after the element stays unread
    Reader r(in);
    const auto e = r.Next();
    ASSERT_TRUE(e.has_value()) << ToString(e.error());
    EXPECT_EQ(e->contents.size(), c.contents);
    EXPECT_EQ(e->whole.size(), in.size() - 1);
    EXPECT_EQ(r.rest().size(), 1u);
  }
}

TEST(ReaderTest, RefusesBrokenElementsWithoutConsuming) {
  // The two widest lengths fail at different checks: nine bytes starting with 01 do not fit the
  // number and give kBadLength, while eight ff bytes fit and are then found to exceed the input.
  const struct {
    const char* name;
    std::string hex;
    Drop want;
  } cases[] = {
      {"no length", "04", Drop::kTruncated},
      {"contents overrun", "04 03 61 62", Drop::kTruncated},
      {"long length overruns its bytes", "04 82 00", Drop::kTruncated},
      {"indefinite length", "30 80 05 00 00 00", Drop::kBadLength},
      {"reserved length form", "04 ff 00", Drop::kBadLength},
      {"length wider than 64 bits", "04 89 01 00 00 00 00 00 00 00 00", Drop::kBadLength},
      {"high-tag-number form", "1f 01 00", Drop::kBadTag},
      {"huge length", "04 88 ff ff ff ff ff ff ff ff", Drop::kTruncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes in = Hex(c.hex);
    Reader r(in);
    const auto e = r.Next();
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), c.want) << ToString(e.error());
    EXPECT_EQ(r.rest().size(), in.size());
  }
  const Bytes in = Hex("02 01 00");
  Reader r(in);
  // A mismatched tag must leave the reader in place, or the second Expect would find nothing to
  // read.
  EXPECT_EQ(r.Expect(0x04).error(), Drop::kUnexpectedElement);
  EXPECT_EQ(r.rest().size(), in.size());
  EXPECT_TRUE(r.Expect(0x02).has_value());
  EXPECT_TRUE(r.empty());
}

TEST(IntegerTest, ReadsTwosComplementOfAnyLength) {
  // `exact` is for IntegerValue, `narrow` for NarrowSigned and `unsigned_narrow` for
  // NarrowUnsigned, each given the same bytes. In the row 00 80 and seven zeros the number is
  // 2^63, too large for int64_t: there is no exact value, and the low 64 bits read as signed give
  // the minimum.
  const struct {
    std::string hex;
    std::optional<int64_t> exact;
    int64_t narrow;
    uint64_t unsigned_narrow;
  } cases[] = {
      {"00", 0, 0, 0},
      {"7f", 127, 127, 127},
      {"80", -128, -128, 128},
      {"ff", -1, -1, 255},
      {"00 ff", 255, 255, 255},
      {"ff ff ff ff ff", -1, -1, 0xffffffffffULL},
      {"ff 00 00 00 00", -4294967296LL, -4294967296LL, 0xff00000000ULL},
      {"01 00 00 00 05", 4294967301LL, 4294967301LL, 4294967301ULL},
      {"00 00 00 00 00 00 00 00 00 00 05", 5, 5, 5},
      {"ff ff ff ff ff ff ff ff ff 80", -128, -128, 0xffffffffffffff80ULL},
      {"7f ff ff ff ff ff ff ff", std::numeric_limits<int64_t>::max(),
       std::numeric_limits<int64_t>::max(), 0x7fffffffffffffffULL},
      {"80 00 00 00 00 00 00 00", std::numeric_limits<int64_t>::min(),
       std::numeric_limits<int64_t>::min(), 0x8000000000000000ULL},
      {"00 80 00 00 00 00 00 00 00", std::nullopt, std::numeric_limits<int64_t>::min(),
       0x8000000000000000ULL},
      {"ff 7f ff ff ff ff ff ff ff", std::nullopt, std::numeric_limits<int64_t>::max(),
       0x7fffffffffffffffULL},
      {"01 00 00 00 00 00 00 00 05", std::nullopt, 5, 5},
      {"", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes in = Hex(c.hex);
    EXPECT_EQ(IntegerValue(in), c.exact);
    EXPECT_EQ(NarrowSigned(in), c.narrow);
    EXPECT_EQ(NarrowUnsigned(in), c.unsigned_narrow);
  }
}

TEST(WriterTest, WritesMinimalIntegers) {
  // Several values sit on either side of a change in width: 127 fits one byte and 128 needs a
  // leading 00; -128 fits one byte and -129 needs two.
  const std::pair<int64_t, std::string> signed_cases[] = {
      {0, "02 01 00"},
      {127, "02 01 7f"},
      {128, "02 02 00 80"},
      {-128, "02 01 80"},
      {-129, "02 02 ff 7f"},
      {-4294967296LL, "02 05 ff 00 00 00 00"},
      {std::numeric_limits<int64_t>::max(), "02 08 7f ff ff ff ff ff ff ff"},
      {std::numeric_limits<int64_t>::min(), "02 08 80 00 00 00 00 00 00 00"},
  };
  for (const auto& [v, hex] : signed_cases) {
    Bytes out;
    Writer w(out);
    w.Integer(v, 0x02);
    EXPECT_EQ(out, Hex(hex)) << v;
    EXPECT_EQ(IntegerValue(std::span(out).subspan(2)), v);
  }
  const std::pair<uint64_t, std::string> unsigned_cases[] = {
      {0, "41 01 00"},
      {127, "41 01 7f"},
      {128, "41 02 00 80"},
      {4294967295ULL, "41 05 00 ff ff ff ff"},
      {1ULL << 63, "46 09 00 80 00 00 00 00 00 00 00"},
      {std::numeric_limits<uint64_t>::max(), "46 09 00 ff ff ff ff ff ff ff ff"},
  };
  for (const auto& [v, hex] : unsigned_cases) {
    Bytes out;
    Writer w(out);
    // The tag comes from the expected string, so one table can mix rows with tags 41 and 46.
    w.Unsigned(v, Hex(hex)[0]);
    EXPECT_EQ(out, Hex(hex)) << v;
    EXPECT_EQ(NarrowUnsigned(std::span(out).subspan(2)), v);
  }
}

// Close writes the minimal length, moving the contents when it takes more than one byte, and
// says by how much: an offset taken inside moves by that.
TEST(WriterTest, ClosesWithMinimalLengths) {
  // Sizes around the steps of the length field. At 127 the inner element still has the short form,
  // but with its header it is 129 bytes, so the outer length takes one inserted byte and `moved`
  // is 1.
  for (const size_t size :
       {size_t{0}, size_t{127}, size_t{128}, size_t{255}, size_t{256}, size_t{70000}}) {
    SCOPED_TRACE(size);
    Bytes out;
    Writer w(out);
    const size_t outer = w.Open(0x30);
    const size_t inner = w.Open(0x04);
    const size_t marker = w.Zeros(size);
    if (size > 0) out[marker] = 0xab;
    size_t moved = w.Close(inner);
    // Comes after the inner Close, whose inserted bytes the outer length must count.
    moved += w.Close(outer);
    Reader r(out);
    const auto seq = r.Next();
    ASSERT_TRUE(seq.has_value());
    EXPECT_TRUE(r.empty());
    Reader in(seq->contents);
    const auto octets = in.Next();
    ASSERT_TRUE(octets.has_value());
    EXPECT_EQ(octets->contents.size(), size);
    if (size > 0) {
      EXPECT_EQ(out[marker + moved], 0xab);
    }
    // Minimal: the long form only from 128 bytes on, with no leading zero byte.
    const size_t length_bytes = size < 128 ? 1 : size < 256 ? 2 : size < 65536 ? 3 : 4;
    // The 1 is the tag, and `length_bytes` includes the first length byte: 70000 is written as 83
    // 01 11 70, four bytes.
    EXPECT_EQ(octets->whole.size(), 1 + length_bytes + size);
  }
}

TEST(WriterTest, KeepsTheBuffersCapacity) {
  Bytes out;
  out.reserve(4096);
  const uint8_t* at = out.data();
  for (int round = 0; round < 3; ++round) {
    Writer w(out);
    const size_t m = w.Open(0x30);
    w.Zeros(1000);
    w.Close(m);
  }
  EXPECT_EQ(out.data(), at);
  // 1000 zeros, the tag and the length 82 03 e8 make 1004. Each new Writer clears the buffer, so
  // the rounds do not add up.
  EXPECT_EQ(out.size(), 1004u);
}

}  // namespace
}  // namespace varnel::snmp::ber
