// File: varnel/snmp/ber/varbind.h
//
// One received variable binding and its value, and the BER type tags a binding can carry: the
// vocabulary shared by the codec (varnel/snmp/ber) and the rest of the SNMP library
// (varnel/snmp/conn.h, value.h).
//
// Thread contract: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace varnel::snmp {

using Bytes = std::vector<uint8_t>;

// Tags of the types a binding can carry.
inline constexpr uint8_t kTagEndOfContents = 0x00;
inline constexpr uint8_t kTagBoolean = 0x01;
inline constexpr uint8_t kTagInteger = 0x02;
inline constexpr uint8_t kTagBitString = 0x03;
inline constexpr uint8_t kTagOctetString = 0x04;
inline constexpr uint8_t kTagNull = 0x05;
inline constexpr uint8_t kTagObjectIdentifier = 0x06;
inline constexpr uint8_t kTagObjectDescription = 0x07;
inline constexpr uint8_t kTagIPAddress = 0x40;
inline constexpr uint8_t kTagCounter32 = 0x41;
inline constexpr uint8_t kTagGauge32 = 0x42;
inline constexpr uint8_t kTagTimeTicks = 0x43;
inline constexpr uint8_t kTagOpaque = 0x44;
inline constexpr uint8_t kTagNsapAddress = 0x45;
inline constexpr uint8_t kTagCounter64 = 0x46;
inline constexpr uint8_t kTagUinteger32 = 0x47;
// The numbers that an Opaque wrapping a special value carries after its 0x9f byte; a binding
// whose Opaque wraps one has the number as its type.
inline constexpr uint8_t kTagOpaqueCounter64 = 0x76;
inline constexpr uint8_t kTagOpaqueFloat = 0x78;
inline constexpr uint8_t kTagOpaqueDouble = 0x79;
inline constexpr uint8_t kTagOpaqueInt64 = 0x7a;
inline constexpr uint8_t kTagOpaqueUint64 = 0x7b;
inline constexpr uint8_t kTagNoSuchObject = 0x80;
inline constexpr uint8_t kTagNoSuchInstance = 0x81;
inline constexpr uint8_t kTagEndOfMibView = 0x82;

// The decoded value of a binding, by the type the manager delivers:
//   Integer -> int64_t; Counter32/Gauge32/TimeTicks/Counter64/Uinteger32 -> uint64_t;
//   OctetString/Opaque/BitString/NsapAddress -> Bytes; IPAddress and ObjectIdentifier ->
//   std::string (text); Boolean -> bool; OpaqueFloat -> float; OpaqueDouble -> double;
//   Null and the exception values -> std::monostate.
using Value =
    std::variant<std::monostate, int64_t, uint64_t, Bytes, std::string, bool, float, double>;

struct VarBind {
  std::string name;  // dotted decimal with a leading ".", e.g. ".1.3.6.1.2.1.1.5.0"
  uint8_t type = 0;  // ASN.1 BER type tag (0x02 Integer, 0x04 OctetString, 0x80 NoSuchObject...)
  Value value;
};

}  // namespace varnel::snmp
