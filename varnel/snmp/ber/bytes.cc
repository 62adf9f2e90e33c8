/*
 * Reads BER elements out of byte spans and writes them back in minimal form. When reading,
 * ReadLength works out a length, Reader::Next checks it against the bytes left before cutting a
 * span, and the integer functions turn contents into numbers. When writing, Open leaves one length
 * byte that Close fills in or widens, while Header serves elements whose length is known
 * beforehand. Close may insert bytes, so nested elements must be closed innermost first for the
 * outer length to count them.
 */
#include "varnel/snmp/ber/bytes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace varnel::snmp::ber {
namespace {

constexpr size_t kWordBytes = sizeof(uint64_t);
// A reason added before the last one without raising kDropCount stops the build here.
static_assert(static_cast<size_t>(Drop::kBadSecurityParameters) + 1 == kDropCount);
// The long-form length byte 0xff, reserved by X.690.
constexpr size_t kReservedLengthBytes = 0x7f;

// The number of bytes of the minimal long-form length of `n` (after its first byte).
size_t LengthBytes(size_t n) {
  size_t bytes = 0;
  for (; n > 0; n >>= 8) ++bytes;
  return bytes;
}

}  // namespace

std::string_view ToString(Drop drop) {
  switch (drop) {
    case Drop::kTruncated:
      return "truncated element";
    case Drop::kBadLength:
      return "bad length";
    case Drop::kBadTag:
      return "bad tag";
    case Drop::kUnexpectedElement:
      return "unexpected element";
    case Drop::kBadInteger:
      return "bad integer";
    case Drop::kWrongVersion:
      return "wrong version";
    case Drop::kRequestIdRange:
      return "request-id outside 32 bits";
    case Drop::kMsgIdRange:
      return "msgID out of range";
    case Drop::kBadName:
      return "bad binding name";
    case Drop::kBadBinding:
      return "bad binding";
    case Drop::kUnexpectedPdu:
      return "unexpected PDU type";
    case Drop::kBadHeaderData:
      return "bad header data";
    case Drop::kSecurityModel:
      return "unknown security model";
    case Drop::kBadSecurityParameters:
      return "bad security parameters";
  }
  return "invalid";
}

Decoded<size_t> ReadLength(std::span<const uint8_t> in, size_t& at) {
  if (at >= in.size()) return Dropped(Drop::kTruncated);
  size_t next = at + 1;
  size_t length = in[at];
  if ((length & kLongLength) != 0) {
    const size_t bytes = length & ~size_t{kLongLength};
    // 0x80 is the indefinite form, 0xff reserved; SNMP uses neither.
    if (bytes == 0 || bytes == kReservedLengthBytes) return Dropped(Drop::kBadLength);
    if (in.size() - next < bytes) return Dropped(Drop::kTruncated);
    length = 0;
    for (size_t i = 0; i < bytes; ++i) {
      // A byte already in the top place would be shifted out, so the check comes before the shift;
      // leading zeros pass in any number. With a 64-bit size_t, 01 followed by eight zero bytes is
      // refused at the ninth byte, when the length stands at 2^56.
      if ((length >> (8 * (sizeof(size_t) - 1))) != 0) return Dropped(Drop::kBadLength);
      length = (length << 8) | in[next + i];
    }
    next += bytes;
  }
  at = next;
  return length;
}

Decoded<Element> Reader::Next() {
  if (rest_.size() < 2) return Dropped(Drop::kTruncated);
  const uint8_t tag = rest_[0];
  if ((tag & kTagNumberMask) == kTagNumberMask) return Dropped(Drop::kBadTag);
  size_t at = 1;
  const auto length = ReadLength(rest_, at);
  if (!length) return Dropped(length.error());
  // Compared by subtraction: ReadLength accepts a length of 2^64-1, and adding that to `at` would
  // wrap and pass.
  if (rest_.size() - at < *length) return Dropped(Drop::kTruncated);
  Element e;
  e.tag = tag;
  e.contents = rest_.subspan(at, *length);
  e.whole = rest_.first(at + *length);
  rest_ = rest_.subspan(at + *length);
  return e;
}

Decoded<std::span<const uint8_t>> Reader::Expect(uint8_t tag) {
  // Reads on a copy and keeps it once the tag matches, so after a mismatch the caller can ask for
  // another tag at the same place.
  Reader peek = *this;
  auto e = peek.Next();
  if (!e) return Dropped(e.error());
  if (e->tag != tag) return Dropped(Drop::kUnexpectedElement);
  *this = peek;
  return e->contents;
}

std::optional<int64_t> IntegerValue(std::span<const uint8_t> contents) {
  if (contents.empty()) return std::nullopt;
  const uint8_t sign = (contents[0] & 0x80) != 0 ? 0xff : 0x00;
  // Leading bytes that only repeat the sign carry nothing, as long as the byte after them
  // keeps the sign bit.
  while (contents.size() > 1 && contents[0] == sign && ((contents[1] ^ sign) & 0x80) == 0) {
    // 00 ff keeps its 00, since dropping it would turn 255 into -1; ff ff 80 shrinks to 80, still
    // -128.
    contents = contents.subspan(1);
  }
  if (contents.size() > kWordBytes) return std::nullopt;
  return NarrowSigned(contents);
}

int64_t NarrowSigned(std::span<const uint8_t> contents) {
  if (contents.empty()) return 0;
  // Starting from all ones extends the sign of a negative number: 80 becomes ff..ff80, which is
  // -128. With eight bytes or more the start value is shifted out entirely.
  uint64_t v = (contents[0] & 0x80) != 0 ? ~uint64_t{0} : 0;
  for (uint8_t b : contents.last(std::min(contents.size(), kWordBytes))) v = (v << 8) | b;
  return static_cast<int64_t>(v);
}

uint64_t NarrowUnsigned(std::span<const uint8_t> contents) {
  uint64_t v = 0;
  for (uint8_t b : contents.last(std::min(contents.size(), kWordBytes))) v = (v << 8) | b;
  return v;
}

size_t Writer::Open(uint8_t tag) {
  out_.push_back(tag);
  out_.push_back(0);
  return out_.size() - 1;
}

size_t Writer::Close(size_t mark) {
  const size_t length = out_.size() - mark - 1;
  if (length < kLongLength) {
    out_[mark] = static_cast<uint8_t>(length);
    return 0;
  }
  const size_t bytes = LengthBytes(length);
  // The contents after the mark move up, while the marks of enclosing elements lie lower and stay
  // valid. For 200 bytes of contents one byte goes in and the length reads 81 c8.
  out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(mark + 1), bytes, uint8_t{0});
  out_[mark] = static_cast<uint8_t>(kLongLength | bytes);
  for (size_t i = 0; i < bytes; ++i) {
    out_[mark + 1 + i] = static_cast<uint8_t>(length >> (8 * (bytes - 1 - i)));
  }
  return bytes;
}

void Writer::Header(uint8_t tag, size_t length) {
  out_.push_back(tag);
  if (length < kLongLength) {
    out_.push_back(static_cast<uint8_t>(length));
    return;
  }
  const size_t bytes = LengthBytes(length);
  out_.push_back(static_cast<uint8_t>(kLongLength | bytes));
  for (size_t i = bytes; i-- > 0;) out_.push_back(static_cast<uint8_t>(length >> (8 * i)));
}

void Writer::Integer(int64_t value, uint8_t tag) {
  // The fewest bytes whose two's complement holds the value.
  size_t size = 1;
  while (size < kWordBytes) {
    // The loop ends at eight bytes, so the shift goes no further than 55 and cannot overflow. For
    // 128 one byte fails, as 128 is not below 128, and two bytes give 00 80.
    const int64_t half = int64_t{1} << (8 * size - 1);
    if (value >= -half && value < half) break;
    ++size;
  }
  Header(tag, size);
  const auto bits = static_cast<uint64_t>(value);
  for (size_t i = size; i-- > 0;) out_.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

void Writer::Unsigned(uint64_t value, uint8_t tag) {
  // The fewest bytes that hold the value with a clear sign bit: a leading zero byte when the
  // top bit of the first would be set.
  size_t size = 1;
  while (size < kWordBytes && (value >> (8 * size - 1)) != 0) ++size;
  // Eight bytes with the top bit set need a ninth, which the loop cannot reach: 2^63 is written as
  // 00 80 and seven zero bytes.
  const bool lead_zero = size == kWordBytes && (value >> (8 * size - 1)) != 0;
  Header(tag, size + (lead_zero ? 1 : 0));
  if (lead_zero) out_.push_back(0);
  for (size_t i = size; i-- > 0;) out_.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void Writer::Primitive(uint8_t tag, std::span<const uint8_t> contents) {
  Header(tag, contents.size());
  Raw(contents);
}

void Writer::Raw(std::span<const uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

size_t Writer::Zeros(size_t count) {
  // An offset, unlike a pointer, outlives a reallocation of the buffer by later writes.
  const size_t at = out_.size();
  out_.resize(at + count, 0);
  return at;
}

}  // namespace varnel::snmp::ber
