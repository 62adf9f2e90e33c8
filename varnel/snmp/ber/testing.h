// File: varnel/snmp/ber/testing.h
//
// For the codec's tests and fuzz harness: byte strings written as hex, and packets built
// around a few hand-written elements.
//
// Thread contract: plain functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/snmp/ber/bytes.h"
#include "varnel/snmp/ber/varbind.h"

namespace varnel::snmp::ber::testing {

// "30 0a 02 01" (spaces optional) as bytes; a character that is not a hex digit or a space
// ends the reading.
inline Bytes Hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    int v = 0;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      break;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// An element of `tag` around the hex contents, its length written minimally.
inline Bytes Wrap(uint8_t tag, const Bytes& contents) {
  Bytes out;
  Writer w(out);
  w.Primitive(tag, contents);
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The BER contents of .1.3.6.1.2.1.1.1.0.
inline constexpr std::string_view kSysDescrBer = "2b 06 01 02 01 01 01 00";

// A binding of the name with BER contents `name_hex` and the value element `value_hex`.
inline Bytes Binding(std::string_view name_hex, std::string_view value_hex) {
  return Wrap(0x30, Cat({Wrap(0x06, Hex(name_hex)), Hex(value_hex)}));
}

// A Response PDU with request-id 7, error-status and error-index 0 and `bindings`.
inline Bytes ResponsePdu(std::initializer_list<Bytes> bindings, uint8_t type = 0xa2) {
  return Wrap(type, Cat({Hex("02 01 07 02 01 00 02 01 00"), Wrap(0x30, Cat(bindings))}));
}

}  // namespace varnel::snmp::ber::testing
