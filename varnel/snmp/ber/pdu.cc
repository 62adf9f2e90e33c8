/*
 * Turns SNMP PDUs into BER and back. Decoding narrows the bytes through nested Readers, from the
 * PDU to its three header integers, the binding list and then one binding after another, whose
 * value DecodeValue reads by tag, handing an Opaque on to DecodeOpaque. Broken framing ends the
 * decode with a Drop, while a value of broken form is counted and its binding kept. Encoding
 * mirrors this with nested Open and Close calls on a Writer, closed innermost first. The functions
 * keep no state of their own between calls; what carries over is the storage in the caller's
 * vector.
 */
#include "varnel/snmp/ber/pdu.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varnel::snmp::ber {
namespace {

// The byte that starts a special value wrapped in an Opaque (a context-specific tag in the
// high-tag-number form; the next byte is the number).
constexpr uint8_t kOpaqueWrap = 0x9f;
constexpr size_t kOpaqueWrapHeader = 2;
constexpr size_t kIpv4Bytes = 4;

// The value's alternative T, holding whatever it held when it was a T already (so its buffer is
// reused), else a new empty one.
template <typename T>
T& Reuse(Value& value) {
  if (T* held = std::get_if<T>(&value)) return *held;
  // emplace destroys the former alternative and its buffer, so storage is reused when the same
  // position carries the same kind of value again.
  return value.emplace<T>();
}

void AssignIpv4(std::span<const uint8_t> four, Value& value) {
  // The longest text takes 15 characters, so to_chars cannot run out of room and its error code
  // needs no check. No terminator is written: the length comes from `at`.
  std::array<char, 16> text;  // "255.255.255.255"
  char* at = text.data();
  for (size_t i = 0; i < kIpv4Bytes; ++i) {
    if (i > 0) *at++ = '.';
    // A uint8_t is written as a number, not as a character: 0a 00 00 fe becomes 10.0.0.254.
    at = std::to_chars(at, text.data() + text.size(), four[i]).ptr;
  }
  Reuse<std::string>(value).assign(text.data(), at);
}

// The contents of the element that follows an Opaque's two wrap bytes, when it fills the
// Opaque exactly; none otherwise. The wrapped element's tag is two bytes, which the Reader does
// not frame, so its length is read here.
std::optional<std::span<const uint8_t>> WrappedContents(std::span<const uint8_t> c) {
  if (c.size() <= kOpaqueWrapHeader) return std::nullopt;
  size_t at = kOpaqueWrapHeader;
  const auto length = ReadLength(c, at);
  // `at` now stands after the length bytes. For 9f 78 04 3f c0 00 00 it is 3, and the 4 bytes left
  // equal the length 4. Testing for equality refuses both an element that overruns the Opaque and
  // one with bytes after it.
  if (!length || c.size() - at != *length) return std::nullopt;
  return c.subspan(at);
}

// Decodes an Opaque's contents into `vb` (type and value); false when it wraps a special
// value whose form is broken (the type is then the special one, the value none).
bool DecodeOpaque(std::span<const uint8_t> c, VarBind& vb) {
  vb.type = kTagOpaque;
  // The size test comes first so that c[0] and c[1] exist. An Opaque of just 9f 78 is therefore
  // plain Bytes, not a broken float.
  if (c.size() <= kOpaqueWrapHeader || c[0] != kOpaqueWrap) {
    Reuse<Bytes>(vb.value).assign(c.begin(), c.end());
    return true;
  }
  const uint8_t kind = c[1];
  switch (kind) {
    case kTagOpaqueFloat:
    case kTagOpaqueDouble:
    case kTagOpaqueInt64:
    case kTagOpaqueUint64:
    case kTagOpaqueCounter64:
      break;
    default:
      Reuse<Bytes>(vb.value).assign(c.begin(), c.end());
      return true;
  }
  vb.type = kind;
  // Cleared before the form checks, so that each `return false` below leaves no value from an
  // earlier message.
  vb.value = std::monostate{};
  const auto inner = WrappedContents(c);
  if (!inner) return false;
  const std::span<const uint8_t> v = *inner;
  switch (kind) {
    case kTagOpaqueFloat:
      if (v.size() != sizeof(float)) return false;
      // With the size known to be 4, the narrowed number holds the whole IEEE bit pattern: 3f c0
      // 00 00 is 0x3fc00000, which is 1.5.
      vb.value = std::bit_cast<float>(static_cast<uint32_t>(NarrowUnsigned(v)));
      return true;
    case kTagOpaqueDouble:
      if (v.size() != sizeof(double)) return false;
      vb.value = std::bit_cast<double>(NarrowUnsigned(v));
      return true;
    case kTagOpaqueInt64:
      if (v.empty()) return false;
      vb.value = NarrowSigned(v);
      return true;
    // Just OpaqueUint64 and OpaqueCounter64 get here, as the first switch has sent the other kinds
    // away.
    default:
      if (v.empty()) return false;
      vb.value = NarrowUnsigned(v);
      return true;
  }
}

// Decodes a value by its tag into `vb`; false when it breaks its type's form (the value is
// then none).
bool DecodeValue(uint8_t tag, std::span<const uint8_t> c, VarBind& vb) {
  vb.type = tag;
  // A case that accepts the contents returns; one that refuses them breaks out to the end of the
  // function, where the value is cleared. That also removes whatever a failed OID decode left in
  // the string.
  switch (tag) {
    case kTagBoolean:
      if (c.size() != 1) break;
      vb.value = c[0] != 0;
      return true;
    case kTagInteger:
      if (c.empty()) break;
      vb.value = NarrowSigned(c);
      return true;
    case kTagCounter32:
    case kTagGauge32:
    case kTagTimeTicks:
    case kTagCounter64:
    case kTagUinteger32:
      if (c.empty()) break;
      // Read without a sign, so the single byte 80 is 128, not -128.
      vb.value = NarrowUnsigned(c);
      return true;
    case kTagIPAddress:
      // AssignIpv4 reads four bytes unchecked and relies on this test.
      if (c.size() != kIpv4Bytes) break;
      AssignIpv4(c, vb.value);
      return true;
    case kTagObjectIdentifier:
      if (!AppendOidText(c, Reuse<std::string>(vb.value))) break;
      return true;
    case kTagOpaque:
      return DecodeOpaque(c, vb);
    // The float and double numbers used as tags of their own, outside an Opaque, which the
    // library reads too.
    case kTagOpaqueFloat:
      if (c.size() != sizeof(float)) break;
      vb.value = std::bit_cast<float>(static_cast<uint32_t>(NarrowUnsigned(c)));
      return true;
    case kTagOpaqueDouble:
      if (c.size() != sizeof(double)) break;
      vb.value = std::bit_cast<double>(NarrowUnsigned(c));
      return true;
    case kTagNull:
    case kTagNoSuchObject:
    case kTagNoSuchInstance:
    case kTagEndOfMibView:
      // No value, yet a success: these tags carry none by nature, so the caller must not count
      // them in bad_values.
      vb.value = std::monostate{};
      return true;
    // This also takes 0x76, 0x7a and 0x7b outside an Opaque. Their type then equals that of the
    // wrapped form, and the Bytes kind is what lets EncodeValue tell the two apart.
    default:
      Reuse<Bytes>(vb.value).assign(c.begin(), c.end());
      return true;
  }
  vb.value = std::monostate{};
  return false;
}

// A header integer: kBadInteger when empty; one wider than 64 bits, with `wide` set, as the
// 64-bit bound of its sign, so that it stays out of every range.
Decoded<int64_t> HeaderInteger(Reader& r, bool& wide) {
  auto c = r.Expect(kTagInteger);
  if (!c) return Dropped(c.error());
  if (c->empty()) return Dropped(Drop::kBadInteger);
  const auto v = IntegerValue(*c);
  // Set only once the element has been framed and found non-empty, so callers look at the Drop
  // before they look at `wide`.
  wide = !v.has_value();
  if (v) return *v;
  // The top bit of the first byte is the two's complement sign: nine bytes starting fe give the
  // minimum, nine starting 01 the maximum.
  return ((*c)[0] & 0x80) != 0 ? std::numeric_limits<int64_t>::min()
                               : std::numeric_limits<int64_t>::max();
}

}  // namespace

void EncodeRequestPdu(Writer& w, PduType type, int32_t request_id, std::span<const Oid> names) {
  const size_t pdu = w.Open(static_cast<uint8_t>(type));
  w.Integer(request_id, kTagInteger);
  // error-status and error-index, both zero in a request. In a GetBulkRequest these two places
  // hold non-repeaters and max-repetitions, which this function has no parameters for.
  w.Integer(0, kTagInteger);
  w.Integer(0, kTagInteger);
  const size_t list = w.Open(kTagSequence);
  for (const Oid& name : names) {
    const size_t binding = w.Open(kTagSequence);
    w.Primitive(kTagObjectIdentifier, name.ber());
    w.Header(kTagNull, 0);
    w.Close(binding);
  }
  w.Close(list);
  w.Close(pdu);
}

Decoded<> DecodeResponsePdu(std::span<const uint8_t> bytes, PduHead& head,
                            std::vector<VarBind>& out, std::span<const Oid> asked) {
  // Reset first, so that a fault or a bad_values count from the previous answer cannot show
  // through, even when this decode drops.
  head = PduHead{};
  Reader whole(bytes);
  auto pdu = whole.Next();
  if (!pdu) return Dropped(pdu.error());
  // Checked before the cast below, so head.type becomes one of these two enumerators and no other
  // number.
  if (pdu->tag != static_cast<uint8_t>(PduType::kResponse) &&
      pdu->tag != static_cast<uint8_t>(PduType::kReport)) {
    return Dropped(Drop::kUnexpectedPdu);
  }
  head.type = static_cast<PduType>(pdu->tag);
  Reader fields(pdu->contents);
  bool wide = false;
  const auto request_id = HeaderInteger(fields, wide);
  if (!request_id) return Dropped(request_id.error());
  // Refused rather than cut to 32 bits: a cut id could equal that of another request, as 2^32
  // would read as 0.
  if (wide || *request_id < kMinInteger32 || *request_id > kMaxInteger32) {
    return Dropped(Drop::kRequestIdRange);
  }
  head.request_id = static_cast<int32_t>(*request_id);
  const auto status = HeaderInteger(fields, wide);
  if (!status) return Dropped(status.error());
  // Stored before the range check, so that the caller can report the number that caused the fault.
  head.error_status = *status;
  if (wide || *status < 0 || *status > kMaxErrorStatus) head.fault = PduFault::kErrorStatusRange;
  const auto index = HeaderInteger(fields, wide);
  if (!index) return Dropped(index.error());
  head.error_index = *index;
  // The first fault stands: an index out of range is not recorded when the status already was.
  if ((wide || *index < 0 || *index > kMaxErrorIndex) && head.fault == PduFault::kNone) {
    head.fault = PduFault::kErrorIndexRange;
  }
  const auto list_contents = fields.Expect(kTagSequence);
  if (!list_contents) return Dropped(list_contents.error());

  Reader list(*list_contents);
  size_t count = 0;
  // Without asked names this starts false, so an empty answer to an empty `asked` does not count
  // as a match.
  bool as_asked = !asked.empty();
  while (!list.empty()) {
    const auto binding = list.Expect(kTagSequence);
    if (!binding) return Dropped(binding.error());
    Reader parts(*binding);
    const auto name = parts.Expect(kTagObjectIdentifier);
    if (!name) return Dropped(name.error());
    const auto value = parts.Next();
    if (!value) return Dropped(value.error());
    if (!parts.empty()) return Dropped(Drop::kBadBinding);
    // Grows the vector only past the bindings it already has; earlier ones are overwritten in
    // place. Growth may move the elements, so `vb` is taken afterwards and used within this round
    // only.
    if (count == out.size()) out.emplace_back();
    VarBind& vb = out[count];
    // The bound is tested first, as an answer may hold more bindings than names were asked. After
    // a mismatch, later bindings can still match at their own positions.
    const bool same = count < asked.size() && std::ranges::equal(*name, asked[count].ber());
    as_asked = as_asked && same;
    if (same) {
      // Equal BER means the name was already checked when the Oid was parsed, so its text is
      // copied without decoding.
      vb.name.assign(asked[count].text());
    } else if (!AppendOidText(*name, vb.name)) {
      return Dropped(Drop::kBadName);
    }
    ++count;
    if (!DecodeValue(value->tag, value->contents, vb)) ++head.bad_values;
  }
  // Cuts off what a longer previous answer left behind. The bindings that stay keep their buffers.
  out.resize(count);
  // The count catches an answer that matches as far as it goes but ends early.
  head.names_as_asked = as_asked && count == asked.size();
  return {};
}

namespace {

// "a.b.c.d" as 4 bytes.
std::optional<std::array<uint8_t, kIpv4Bytes>> ParseIpv4(std::string_view text) {
  std::array<uint8_t, kIpv4Bytes> out{};
  for (size_t i = 0; i < kIpv4Bytes; ++i) {
    if (i > 0) {
      if (!text.starts_with('.')) return std::nullopt;
      text.remove_prefix(1);
    }
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars takes no sign or space for an unsigned number and reports overflow through `ec`;
    // a part such as 256 parses and is refused by the bound.
    if (ec != std::errc() || end == text.data() || v > 0xff) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
    text.remove_prefix(static_cast<size_t>(end - text.data()));
  }
  // Refuses what follows a fourth part: "1.2.3.4.5" leaves ".5" here.
  if (!text.empty()) return std::nullopt;
  return out;
}

// Handles a missing value first, since that goes with any tag, then lets the tag choose which kind
// the variant must hold. Kinds are not converted: an int64_t under a Counter64 tag is refused.
Result<> EncodeValue(Writer& w, const VarBind& vb) {
  const auto unencodable = [&vb] {
    return Fail(Errorf("{}: type {:#04x}", kErrUnencodable, vb.type));
  };
  const Value& v = vb.value;
  const bool wrapped = vb.type == kTagOpaqueFloat || vb.type == kTagOpaqueDouble ||
                       vb.type == kTagOpaqueInt64 || vb.type == kTagOpaqueUint64 ||
                       vb.type == kTagOpaqueCounter64;
  if (std::holds_alternative<std::monostate>(v)) {
    if (wrapped) {
      // An Opaque wrapping an empty value of the kind, which reads back as no value.
      const size_t opaque = w.Open(kTagOpaque);
      // A float gives 44 03 9f 78 00. The zero length byte matters: with two bytes of contents,
      // DecodeOpaque would deliver plain Bytes.
      w.Raw(std::array<uint8_t, 1>{kOpaqueWrap});
      w.Header(vb.type, 0);
      w.Close(opaque);
    } else {
      w.Header(vb.type, 0);
    }
    return {};
  }
  switch (vb.type) {
    case kTagBoolean:
      if (const bool* b = std::get_if<bool>(&v)) {
        const std::array<uint8_t, 1> one = {static_cast<uint8_t>(*b ? 1 : 0)};
        w.Primitive(vb.type, one);
        return {};
      }
      return unencodable();
    case kTagInteger:
      if (const int64_t* i = std::get_if<int64_t>(&v)) {
        w.Integer(*i, vb.type);
        return {};
      }
      return unencodable();
    case kTagCounter32:
    case kTagGauge32:
    case kTagTimeTicks:
    case kTagCounter64:
    case kTagUinteger32:
      if (const uint64_t* u = std::get_if<uint64_t>(&v)) {
        w.Unsigned(*u, vb.type);
        return {};
      }
      return unencodable();
    case kTagIPAddress:
      if (const std::string* text = std::get_if<std::string>(&v)) {
        if (const auto four = ParseIpv4(*text)) {
          w.Primitive(vb.type, *four);
          return {};
        }
      }
      return unencodable();
    case kTagObjectIdentifier:
      if (const std::string* text = std::get_if<std::string>(&v)) {
        auto oid = Oid::Parse(*text);
        if (!oid) return Fail(std::move(oid.error()));
        w.Primitive(vb.type, oid->ber());
        return {};
      }
      return unencodable();
    case kTagOpaqueFloat:
    case kTagOpaqueDouble:
    case kTagOpaqueInt64:
    case kTagOpaqueUint64:
    case kTagOpaqueCounter64: {
      // The number used as a tag of its own, outside an Opaque: kept as it came.
      if (const Bytes* bytes = std::get_if<Bytes>(&v)) {
        w.Primitive(vb.type, *bytes);
        return {};
      }
      // 0x9f, then the wrapped value as an element whose one-byte tag is the wrap's number.
      const size_t opaque = w.Open(kTagOpaque);
      w.Raw(std::array<uint8_t, 1>{kOpaqueWrap});
      // A bare 0x78 or 0x79 element decodes to the same type and number as a wrapped one, so it is
      // written back wrapped.
      if (const float* f = std::get_if<float>(&v); f && vb.type == kTagOpaqueFloat) {
        const auto bits = std::bit_cast<uint32_t>(*f);
        const std::array<uint8_t, 4> be = {
            static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16),
            static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
        w.Primitive(vb.type, be);
      } else if (const double* d = std::get_if<double>(&v); d && vb.type == kTagOpaqueDouble) {
        const auto bits = std::bit_cast<uint64_t>(*d);
        std::array<uint8_t, 8> be;
        for (size_t i = 0; i < be.size(); ++i) {
          // Most significant byte first: i = 0 shifts by 56, i = 7 by 0.
          be[i] = static_cast<uint8_t>(bits >> (8 * (be.size() - 1 - i)));
        }
        w.Primitive(vb.type, be);
      } else if (const int64_t* i = std::get_if<int64_t>(&v); i && vb.type == kTagOpaqueInt64) {
        w.Integer(*i, vb.type);
      } else if (const uint64_t* u = std::get_if<uint64_t>(&v);
                 u && (vb.type == kTagOpaqueUint64 || vb.type == kTagOpaqueCounter64)) {
        w.Unsigned(*u, vb.type);
      } else {
        return unencodable();
      }
      w.Close(opaque);
      return {};
    }
    default:
      if (const Bytes* bytes = std::get_if<Bytes>(&v)) {
        w.Primitive(vb.type, *bytes);
        return {};
      }
      return unencodable();
  }
}

}  // namespace

// Type, status and index are written without a range check, so the result can be a PDU that
// DecodeResponsePdu drops or marks with a fault.
Result<> EncodeResponsePdu(Writer& w, PduType type, int32_t request_id, int64_t error_status,
                           int64_t error_index, std::span<const VarBind> bindings) {
  const size_t pdu = w.Open(static_cast<uint8_t>(type));
  w.Integer(request_id, kTagInteger);
  w.Integer(error_status, kTagInteger);
  w.Integer(error_index, kTagInteger);
  const size_t list = w.Open(kTagSequence);
  for (const VarBind& vb : bindings) {
    auto name = Oid::Parse(vb.name);
    // An early return here or below leaves the PDU and its list unclosed, so after a failure the
    // caller must discard what the Writer wrote.
    if (!name) return Fail(std::move(name.error()));
    const size_t binding = w.Open(kTagSequence);
    w.Primitive(kTagObjectIdentifier, name->ber());
    if (auto ok = EncodeValue(w, vb); !ok) return ok;
    w.Close(binding);
  }
  w.Close(list);
  w.Close(pdu);
  return {};
}

}  // namespace varnel::snmp::ber
