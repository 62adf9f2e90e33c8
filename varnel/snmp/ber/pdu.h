// File: varnel/snmp/ber/pdu.h
//
// SNMP PDUs (RFC 3416) on byte spans: the GetRequest and GetNextRequest the service sends,
// the Response and Report it receives.
//
//   EncodeRequestPdu(w, type, id, names)   a GET or GETNEXT, each binding a name with Null,
//                      the names' BER contents copied as they were parsed once (Oid).
//   DecodeResponsePdu(bytes, head, out, asked)   a Response or Report at the start of `bytes`
//                      (bytes after it, a block cipher's padding, are not looked at) into
//                      `head` and `out`. `out`'s bindings are written over: their names and
//                      buffers keep their capacity, so a warm vector decodes without
//                      allocating. `asked`, the names of the request being answered, only
//                      saves work: a binding whose name has the BER contents of asked[i] takes
//                      its text without being decoded.
//   EncodeResponsePdu(w, type, ...)   the other direction, for test agents and the fuzz
//                      harness: bindings as the decoder gives them, back to BER.
//
// Framing. The PDU must be a Response (0xa2) or Report (0xa8) holding request-id, error-status,
// error-index and a SEQUENCE of bindings, each a SEQUENCE of exactly a name (OBJECT IDENTIFIER)
// and a value; bytes after the binding list inside the PDU are ignored, as the library ignores
// them. Any break drops the message (the Drop says which): an element overrunning its
// container, an empty header integer, a request-id outside 32 bits, a binding name that is
// empty, padded with 0x80, above 2^32-1 in a sub-identifier or longer than 128
// sub-identifiers (see oid.h), a binding holding more than its name and value.
//
// Error fields. error-status outside 0..18 (RFC 3416; a negative one included) or error-index
// outside 0..2^31-1 does not drop the message: the PDU decodes with head.fault set, and the
// caller fails the batch as an agent error (the numbers are kept; one wider than 64 bits as
// the 64-bit bound of its sign).
//
// Values, by tag, into the kinds of `Value` (varbind.h):
//
//   Tag                         Accepted contents                   Value          A violation
//   0x01 Boolean                exactly 1 byte (0 false, else true) bool           no value
//   0x02 Integer                1 byte or more, two's complement,   int64_t        no value
//                               any length: the lowest 64 bits
//   0x41 Counter32, 0x42 Gauge32, 0x43 TimeTicks, 0x46 Counter64, 0x47 Uinteger32
//                               1 byte or more, unsigned, any       uint64_t       no value
//                               length: the lowest 64 bits
//   0x04 OctetString, 0x03 BitString, 0x45 NsapAddress, and every tag not listed here
//                               any (BitString: its unused-bits     Bytes          -
//                               byte kept)
//   0x40 IpAddress              exactly 4 bytes                     text "a.b.c.d" no value
//   0x06 ObjectIdentifier       as a binding name (oid.h)           text ".1.3..." no value
//   0x44 Opaque                 any; when it holds more than 2      Bytes          -
//                               bytes starting 0x9f and one of the numbers below, the
//                               wrapped value instead, with the number as the binding's type:
//     0x9f 0x78 OpaqueFloat     a 4-byte element filling the Opaque float          no value
//     0x9f 0x79 OpaqueDouble    an 8-byte element filling it        double         no value
//     0x9f 0x7a OpaqueInt64     a non-empty element filling it      int64_t        no value
//     0x9f 0x7b OpaqueUint64, 0x9f 0x76 OpaqueCounter64
//                               a non-empty element filling it      uint64_t       no value
//   0x78, 0x79 outside an Opaque  4 (float) or 8 (double) bytes,      float, double  no value
//                               as the library reads them too
//   0x05 Null, 0x80 noSuchObject, 0x81 noSuchInstance, 0x82 endOfMibView
//                               any (contents ignored)              none           -
//
// "No value": the binding is delivered with its name and tag and std::monostate as its value,
// so that the value parser fails that binding alone (kErrUnexpected) and the rest of the batch
// stands; head.bad_values counts such bindings. A tag in the high-tag-number form (low five bits
// all set) cannot be framed and drops the message.
//
// Where the library (net-snmp 5.9.3) reads otherwise, by design: it cuts INTEGER, Counter32,
// Gauge32, TimeTicks and Uinteger32 to 32 bits and refuses them beyond 8 or 9 bytes; it reads
// an empty Counter64 as 0; it drops the whole answer for a Boolean, an unlisted tag, an empty
// BitString, an empty Counter32, a malformed Opaque float or double and an IpAddress that is
// not 4 bytes; it reads names and OID values that are empty (as ".0") or padded with 0x80, and
// wraps sub-identifiers above 2^64 into other OIDs; it cuts a request-id wider than 32 bits; it
// refuses lengths of more than 8 bytes.
//
// Thread contract: plain functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "varnel/base/error.h"
#include "varnel/snmp/ber/bytes.h"
#include "varnel/snmp/ber/oid.h"
#include "varnel/snmp/ber/varbind.h"

namespace varnel::snmp::ber {

enum class PduType : uint8_t {
  kGetRequest = 0xa0,
  kGetNextRequest = 0xa1,
  kResponse = 0xa2,
  kSetRequest = 0xa3,
  kGetBulkRequest = 0xa5,
  kInformRequest = 0xa6,
  kTrap = 0xa7,
  kReport = 0xa8,
};

// The largest error-status RFC 3416 defines (inconsistentName) and the largest error-index.
inline constexpr int64_t kMaxErrorStatus = 18;
inline constexpr int64_t kMaxErrorIndex = kMaxInteger32;

// What makes a decoded PDU an agent error although it decoded.
enum class PduFault : uint8_t {
  kNone,
  kErrorStatusRange,  // error-status outside 0..kMaxErrorStatus
  kErrorIndexRange,   // error-index outside 0..kMaxErrorIndex
};

struct PduHead {
  PduType type = PduType::kResponse;
  int32_t request_id = 0;
  int64_t error_status = 0;
  int64_t error_index = 0;
  PduFault fault = PduFault::kNone;
  // Bindings delivered without a value because theirs broke its type's form.
  size_t bad_values = 0;
  // True when the bindings name exactly the `asked` names, in order (found at no cost);
  // false says nothing.
  bool names_as_asked = false;
};

// Only kGetRequest and kGetNextRequest are meant here; the type is written as given.
void EncodeRequestPdu(Writer& w, PduType type, int32_t request_id, std::span<const Oid> names);

// On a drop, `head` and `out` hold whatever was decoded before it.
Decoded<> DecodeResponsePdu(std::span<const uint8_t> bytes, PduHead& head,
                            std::vector<VarBind>& out, std::span<const Oid> asked = {});

// Fails with kErrBadOid for a name (or OID value) that Oid::Parse refuses, and with
// kErrUnencodable for a value whose kind does not fit its tag (an IpAddress that is not a
// dotted quad, an Integer holding text...). A binding without a value is written with empty
// contents (inside its Opaque wrap for the wrapped kinds), so that it decodes again as one
// without a value.
inline constexpr Sentinel kErrUnencodable{"snmp: value cannot be encoded for its tag"};
Result<> EncodeResponsePdu(Writer& w, PduType type, int32_t request_id, int64_t error_status,
                           int64_t error_index, std::span<const VarBind> bindings);

}  // namespace varnel::snmp::ber
