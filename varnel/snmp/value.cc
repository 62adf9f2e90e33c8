/*
 * Turns a binding's type tag and value into a typed result, and gives the text forms that errors
 * show. ParseValue picks a converter by tag; the converter asks which alternative the variant
 * really holds, so a tag and value that disagree end in an error built with FormatValue. Octet
 * strings go through ParseString, which leads to HexString or to the UTF-8 repair in
 * AssignValidUTF8.
 */
#include "varnel/snmp/value.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace varnel::snmp {
namespace {

constexpr std::string_view kFormatString = "string";
constexpr std::string_view kFormatHex = "hex";

// "NaN", "+Inf" or "-Inf" for a value that is not a finite number, else nothing.
std::optional<std::string_view> SpecialText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return std::nullopt;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not valid
// (truncated, overlong, a surrogate, above U+10FFFF or a stray continuation byte).
std::size_t ValidSequenceLength(std::string_view s) {
  // `s` must not be empty, which the loop in AssignValidUTF8 ensures. The cast matters where char
  // is signed: 0xC3 would be negative and pass as ASCII.
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  uint8_t lo = 0x80;  // range of the second byte
  uint8_t hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of values below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    // Only the second byte has a narrowed range. E0 80 AF is refused because 0x80 is below lo,
    // 0xA0; ED A0 80 because 0xA0 is above hi, 0x9F.
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

// `s` as valid UTF-8 (see AssignValidUTF8), in a new text.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  AssignValidUTF8(s, out);
  return out;
}

std::string HexString(const Bytes& bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(':');
    fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
  }
  return out;
}

Result<TypedValue> ParseIPAddress(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return TypedValue(*text);
  if (const auto* bytes = std::get_if<Bytes>(&value)) {
    const Bytes& b = *bytes;
    // The size test must stay first: it keeps begin() + 10 and b[11] within the bytes.
    const bool v4_mapped =
        b.size() == 16 &&
        std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xFF &&
        b[11] == 0xFF;
    if (b.size() == 4 || v4_mapped) {
      const std::size_t o = b.size() - 4;
      return TypedValue(fmt::format("{}.{}.{}.{}", b[o], b[o + 1], b[o + 2], b[o + 3]));
    }
    if (b.size() == 16) {
      std::array<char, INET6_ADDRSTRLEN> buf{};
      if (inet_ntop(AF_INET6, b.data(), buf.data(), buf.size()) != nullptr) {
        return TypedValue(std::string(buf.data()));
      }
    }
  }
  return Fail(Errorf("{}: {}", kErrUnexpected, FormatValue(value)));
}

// The lowest 64-bit word of the magnitude of an unsigned SNMP number.
Result<TypedValue> ParseUnsigned(const Value& value) {
  if (const auto* u = std::get_if<uint64_t>(&value)) return TypedValue(*u);
  if (const auto* i = std::get_if<int64_t>(&value)) {
    // Negated as unsigned, where wrap-around is defined: -7 gives 7, and the smallest int64_t
    // gives 2^63, which no int64_t can hold.
    const auto u = static_cast<uint64_t>(*i);
    return TypedValue(*i < 0 ? ~u + 1 : u);
  }
  return Fail(Errorf("{}: {}", kErrUnexpected, FormatValue(value)));
}

Result<TypedValue> ParseInteger(const Value& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return TypedValue(*i);
  // Keeps the 64-bit pattern, so a value above the int64_t maximum turns negative: 2^64 - 1
  // becomes -1.
  if (const auto* u = std::get_if<uint64_t>(&value)) return TypedValue(static_cast<int64_t>(*u));
  return Fail(Errorf("{}: {}", kErrUnexpected, FormatValue(value)));
}

// Accepts a value only when it holds exactly T. Nothing is converted, so a double under the
// OpaqueFloat tag fails.
template <typename T>
Result<TypedValue> ParseAs(const Value& value) {
  if (const auto* v = std::get_if<T>(&value)) return TypedValue(*v);
  return Fail(Errorf("{}: {}", kErrUnexpected, FormatValue(value)));
}

}  // namespace

void AssignValidUTF8(std::string_view s, std::string& out) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // Most texts are ASCII: the part before the first byte above 0x7F is copied whole.
  const auto ascii = static_cast<std::size_t>(
      std::find_if(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; }) -
      s.begin());
  // assign drops the earlier text even when the ASCII part is empty, so the loop below only has to
  // append.
  out.assign(s.data(), ascii);
  s.remove_prefix(ascii);
  // Set while the previous byte was invalid, so a run adds one replacement: 41 FF FE 42 gives A,
  // one U+FFFD, B.
  bool in_invalid_run = false;
  while (!s.empty()) {
    const std::size_t len = ValidSequenceLength(s);
    if (len == 0) {
      if (!in_invalid_run) out.append(kReplacement);
      in_invalid_run = true;
      // Moves one byte only, so a valid sequence after a bad lead byte survives: in E2 C3 A9, E2
      // is replaced and C3 A9 copied.
      s.remove_prefix(1);
      continue;
    }
    // A U+FFFD in the input is valid and ends the run too, so an FF after it adds a second one.
    in_invalid_run = false;
    out.append(s.substr(0, len));
    s.remove_prefix(len);
  }
}

bool AssignString(const Value& value, std::string& out) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    AssignValidUTF8(*text, out);
    return true;
  }
  if (const auto* bytes = std::get_if<Bytes>(&value)) {
    AssignValidUTF8(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                    out);
    return true;
  }
  return false;
}

std::string FormatValue(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return fmt::format("[{}]", fmt::join(v, " "));
        } else if constexpr (std::is_floating_point_v<T>) {
          if (auto special = SpecialText(static_cast<double>(v))) return std::string(*special);
          // Formats v in its own type; the cast to double serves the check above alone. 0.1F
          // therefore reads 0.1, without the extra digits of its double form.
          return fmt::format("{}", v);
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

std::string_view TypeName(uint8_t tag) {
  // Built once, on the first call, even when threads call at the same time. The strings do not
  // change afterwards, so returned views stay valid until static objects are destroyed at exit.
  static const std::array<std::string, 256> kNames = [] {
    std::array<std::string, 256> names;
    // Fills all 256 slots first, so a tag not named below keeps its number, as in Unknown(0x76).
    for (std::size_t t = 0; t < names.size(); ++t) names[t] = fmt::format("Unknown(0x{:02x})", t);
    names[kTagEndOfContents] = "EndOfContents";
    names[kTagBoolean] = "Boolean";
    names[kTagInteger] = "Integer";
    names[kTagBitString] = "BitString";
    names[kTagOctetString] = "OctetString";
    names[kTagNull] = "Null";
    names[kTagObjectIdentifier] = "ObjectIdentifier";
    names[kTagObjectDescription] = "ObjectDescription";
    names[kTagIPAddress] = "IPAddress";
    names[kTagCounter32] = "Counter32";
    names[kTagGauge32] = "Gauge32";
    names[kTagTimeTicks] = "TimeTicks";
    names[kTagOpaque] = "Opaque";
    names[kTagNsapAddress] = "NsapAddress";
    names[kTagCounter64] = "Counter64";
    names[kTagUinteger32] = "Uinteger32";
    names[kTagOpaqueFloat] = "OpaqueFloat";
    names[kTagOpaqueDouble] = "OpaqueDouble";
    names[kTagNoSuchObject] = "NoSuchObject";
    names[kTagNoSuchInstance] = "NoSuchInstance";
    names[kTagEndOfMibView] = "EndOfMibView";
    return names;
  }();
  return kNames[tag];
}

Result<StrParseFormat> ParseStrFormat(std::string_view name) {
  if (name.empty() || name == kFormatString) return StrParseFormat::kString;
  if (name == kFormatHex) return StrParseFormat::kHex;
  return Fail(Errorf("{}: {}", kErrUnknownStrFormat, name));
}

Result<std::string> ParseString(const Value& value, StrParseFormat format) {
  if (const auto* text = std::get_if<std::string>(&value)) return ToValidUTF8(*text);
  if (const auto* bytes = std::get_if<Bytes>(&value)) {
    switch (format) {
      case StrParseFormat::kHex:
        return HexString(*bytes);
      case StrParseFormat::kString:
        break;
    }
    return ToValidUTF8(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  return Fail(Errorf("{}: {}", kErrUnexpected, FormatValue(value)));
}

Result<TypedValue> ParseValue(const VarBind& vb, StrParseFormat format) {
  switch (vb.type) {
    case kTagInteger:
      return ParseInteger(vb.value);
    case kTagOctetString: {
      Result<std::string> text = ParseString(vb.value, format);
      if (!text.has_value()) return Fail(std::move(text.error()));
      return TypedValue(std::move(*text));
    }
    case kTagIPAddress:
      return ParseIPAddress(vb.value);
    case kTagCounter32:
    case kTagGauge32:
    case kTagTimeTicks:
    case kTagCounter64:
    case kTagUinteger32:
      return ParseUnsigned(vb.value);
    case kTagBoolean:
      return ParseAs<bool>(vb.value);
    case kTagOpaqueFloat:
      return ParseAs<float>(vb.value);
    case kTagOpaqueDouble:
      return ParseAs<double>(vb.value);
    // These tags report that the agent has nothing at the OID; their own error kind lets a caller
    // tell that from a value that does not fit.
    case kTagNoSuchObject:
    case kTagNoSuchInstance:
      return Fail(Errorf("{}: {}", kErrOIDNotFound, TypeName(vb.type)));
    // Takes tags without a converter, named or not, such as Null and EndOfMibView; the error shows
    // the tag's name, not the value.
    default:
      return Fail(Errorf("{}: {}", kErrUnexpected, TypeName(vb.type)));
  }
}

std::string FormatFloat(double value, int decimals) {
  if (auto special = SpecialText(value)) return std::string(*special);
  // The inner {} takes its precision from `decimals`, which must not be negative, since fmt throws
  // on that. The sign survives rounding: -0.00004 with 4 gives "-0.0000".
  return fmt::format("{:.{}f}", value, decimals);
}

}  // namespace varnel::snmp
