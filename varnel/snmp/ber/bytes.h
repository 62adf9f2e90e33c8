// File: varnel/snmp/ber/bytes.h
//
// BER on plain byte spans: the element reader and writer the SNMP codec is built from, and the
// reasons a received message is dropped.
//
//   Reader      reads elements one after another from a span: a one-byte tag, a definite
//               length (short form, or long form with any number of leading zero bytes) and
//               the contents, which must lie whole within the span. Nothing is copied.
//   Writer      appends elements to a caller-owned buffer, in the minimal forms: once the
//               buffer has grown to the largest message, writing allocates nothing.
//   IntegerValue / NarrowSigned / NarrowUnsigned   the contents of an INTEGER-like element
//               as a number: exactly (fails when wider than 64 bits), or narrowed to the
//               lowest 64 bits, as the service reads values.
//   Drop        why a message was dropped, for callers that count drops.
//
// Decoding functions return Decoded<T>: the value, or the Drop that ended the decoding.
//
// Thread contract: plain functions; a Reader or Writer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace varnel::snmp::ber {

// Universal and SNMP application tags the framing uses (the value tags are in varbind.h).
inline constexpr uint8_t kTagSequence = 0x30;
// The low five bits of a tag that announce a tag number in the following bytes (the
// high-tag-number form, which no SNMP element outside an Opaque uses).
inline constexpr uint8_t kTagNumberMask = 0x1f;
// The bit of a length byte that announces the long form.
inline constexpr uint8_t kLongLength = 0x80;
// The bit of a tag that marks a constructed element.
inline constexpr uint8_t kConstructed = 0x20;
// The bounds of an SNMP Integer32 (request-id, msgID, boots, error-index...).
inline constexpr int64_t kMinInteger32 = -0x80000000LL;
inline constexpr int64_t kMaxInteger32 = 0x7fffffffLL;

// Why a received message was dropped. A dropped message answers nothing: the request it may
// have answered waits for its time-out.
enum class Drop : uint8_t {
  kTruncated,              // an element's length runs past the bytes that hold it
  kBadLength,              // indefinite or reserved length form, or a length wider than 64 bits
  kBadTag,                 // a tag in the high-tag-number form
  kUnexpectedElement,      // an element of another type than the message has at that place
  kBadInteger,             // a header integer (version, request-id, error fields...) empty or
                           // wider than 64 bits
  kWrongVersion,           // not the SNMP version the decoder was asked for
  kRequestIdRange,         // a request-id outside 32 bits (-2^31 .. 2^31-1)
  kMsgIdRange,             // an SNMPv3 msgID outside 0 .. 2^31-1
  kBadName,                // a binding's name: empty, a sub-identifier above 2^32-1, padded
                           // with 0x80, unterminated, or more than 128 sub-identifiers
  kBadBinding,             // a binding holding more than its name and value
  kUnexpectedPdu,          // a PDU that is neither a Response nor a Report
  kBadHeaderData,          // SNMPv3 HeaderData: msgMaxSize below 484, msgFlags not one byte,
                           // privacy without authentication, or bytes after its fields
  kSecurityModel,          // an SNMPv3 security model other than USM (3)
  kBadSecurityParameters,  // USM parameters: not an OCTET STRING holding the USM SEQUENCE,
                           // engine ID or user name longer than 32 bytes, boots or time
                           // outside 0 .. 2^31-1
};
// Every Drop, in order: for tables of counters indexed by std::to_underlying(drop).
inline constexpr size_t kDropCount = 14;

std::string_view ToString(Drop drop);

template <typename T = void>
using Decoded = std::expected<T, Drop>;

inline std::unexpected<Drop> Dropped(Drop drop) { return std::unexpected<Drop>(drop); }

// One element read by a Reader.
struct Element {
  uint8_t tag = 0;
  std::span<const uint8_t> contents;
  // The element whole: its tag, length and contents.
  std::span<const uint8_t> whole;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : rest_(in) {}

  bool empty() const { return rest_.empty(); }
  // What has not been read yet.
  std::span<const uint8_t> rest() const { return rest_; }

  // The next element. Drops: kTruncated (fewer bytes than the header or the length says),
  // kBadLength, kBadTag. On failure nothing is consumed.
  Decoded<Element> Next();
  // The next element's contents, when its tag is `tag`; kUnexpectedElement otherwise.
  Decoded<std::span<const uint8_t>> Expect(uint8_t tag);

 private:
  std::span<const uint8_t> rest_;
};

// The definite length at `in[at]` (short form, or long form with any number of leading zero
// bytes); `at` is moved past it. Drops: kTruncated, kBadLength; `at` is left alone then.
Decoded<size_t> ReadLength(std::span<const uint8_t> in, size_t& at);

// The two's complement number in `contents`, with any number of redundant leading bytes;
// none when the contents are empty or the number does not fit 64 bits.
std::optional<int64_t> IntegerValue(std::span<const uint8_t> contents);
// The lowest 64 bits of the two's complement number in `contents` (0 when empty).
int64_t NarrowSigned(std::span<const uint8_t> contents);
// The lowest 64 bits of the unsigned number in `contents` (0 when empty).
uint64_t NarrowUnsigned(std::span<const uint8_t> contents);

// Appends BER elements to a buffer the caller owns and reuses. Constructed elements are
// written as Open(tag) ... Close(mark): Close writes the minimal length and, when it needs more
// than one byte, moves the contents up to make room (each enclosing element moves once, a few
// kilobytes at most for an SNMP message).
class Writer {
 public:
  // Writes from the start of `buffer` (cleared; its capacity is kept).
  explicit Writer(std::vector<uint8_t>& buffer) : out_(buffer) { out_.clear(); }

  size_t size() const { return out_.size(); }
  std::span<const uint8_t> bytes() const { return out_; }

  // Starts an element whose contents the following writes append; the mark is for Close.
  size_t Open(uint8_t tag);
  // Ends the element started at `mark`. Returns the number of bytes inserted before its
  // contents (0 for contents under 128 bytes): offsets taken inside the element move by it.
  size_t Close(size_t mark);

  // A tag and a minimal length; the contents are the caller's to append.
  void Header(uint8_t tag, size_t length);
  void Integer(int64_t value, uint8_t tag);
  void Unsigned(uint64_t value, uint8_t tag);
  void Primitive(uint8_t tag, std::span<const uint8_t> contents);
  // Bytes already encoded.
  void Raw(std::span<const uint8_t> bytes);
  // `count` zero bytes; returns the offset of the first.
  size_t Zeros(size_t count);

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace varnel::snmp::ber
