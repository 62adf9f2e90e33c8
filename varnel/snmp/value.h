// File: varnel/snmp/value.h
//
// Turning received bindings into typed values.
//
//   ParseValue(vb)          Integer -> int64_t; Counter32/Gauge32/TimeTicks/Counter64/
//                           Uinteger32 -> uint64_t; OctetString -> text (ParseString);
//                           IPAddress -> text; Boolean -> bool; OpaqueFloat -> float;
//                           OpaqueDouble -> double. NoSuchObject/NoSuchInstance fail with
//                           kErrOIDNotFound, every other tag with kErrUnexpected, both
//                           wrapped as "<text>: <type name>" ("snmp: oid property not
//                           found: NoSuchInstance"). A value whose kind does not fit its
//                           tag fails with kErrUnexpected and the value.
//   ParseString(value, f)   octet string to text: format kString keeps the bytes with each
//                           invalid UTF-8 run replaced by one U+FFFD; kHex gives 00:1a:ff.
//                           A value that is already text is only made valid UTF-8, whatever
//                           the format; any other value fails with kErrUnexpected.
//   ParseStrFormat(name)    the format a name gives ("string", "" or "hex").
//   AssignString(value, out) ParseString(value, kString) written over `out`, reusing its
//                           capacity: no allocation once `out` has room for the text.
//   FormatFloat(v, 4)       "1.5000"; "NaN", "+Inf", "-Inf" for the special values.
//
// On error a caller that needs a value uses the empty text.
// Thread contract: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "varnel/base/error.h"
#include "varnel/snmp/conn.h"

namespace varnel::snmp {

inline constexpr Sentinel kErrAgentErrorCode{"snmp: agent reported an error status"};
inline constexpr Sentinel kErrOIDNotFound{"snmp: oid property not found"};
inline constexpr Sentinel kErrUnexpected{"snmp: unexpected error from snmp call"};
inline constexpr Sentinel kErrUnknownStrFormat{"snmp: unknown string format"};

// How an octet string becomes text: its bytes as UTF-8 text (kString, the default), or each
// byte as two lower-case hex digits joined by ":" (kHex).
enum class StrParseFormat : uint8_t { kString, kHex };

// The format a name gives: "string" (also "") or "hex". Any other name fails with
// kErrUnknownStrFormat and the name ("snmp: unknown string format: base64").
Result<StrParseFormat> ParseStrFormat(std::string_view name);

using TypedValue = std::variant<std::string, int64_t, uint64_t, bool, float, double>;

// The name of a type tag ("Integer", "OctetString", "NoSuchInstance", ...); a tag without a
// name gives "Unknown(0x..)" with its hex value.
std::string_view TypeName(uint8_t tag);

Result<TypedValue> ParseValue(const VarBind& vb, StrParseFormat format = StrParseFormat::kString);

// Fixed-point text with `decimals` digits after the point (1.5 and 4 give "1.5000"). The
// values that are not numbers read "NaN", "+Inf" and "-Inf", as other writers of such
// values spell them; a NaN's sign is not shown.
std::string FormatFloat(double value, int decimals);
Result<std::string> ParseString(const Value& value, StrParseFormat format);
// `s` with each run of bytes that do not form valid UTF-8 replaced by one U+FFFD (a U+FFFD
// already present is kept and does not absorb a following run), written over `out`, whose
// capacity is reused. `s` must not point into `out`.
void AssignValidUTF8(std::string_view s, std::string& out);
// The text ParseString(value, "string") gives, written over `out` as AssignValidUTF8 writes it;
// false, and `out` left alone, when `value` holds neither bytes nor text.
bool AssignString(const Value& value, std::string& out);
// The default text form of a value, as error texts show it: byte strings as their bytes in
// decimal, space-separated, in brackets ([0 26 255]); no value as <nil>.
std::string FormatValue(const Value& value);

}  // namespace varnel::snmp
