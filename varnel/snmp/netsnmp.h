// File: varnel/snmp/netsnmp.h
//
// The engine's own pieces around net-snmp, shared by its files and by nothing else: the
// conversions between texts and the library's OIDs and bindings (convert.cc), the protocols
// and keys of SNMPv3 sessions (keys.cc), and the one-time library set-up (engine.cc).
//
// Thread contract: the conversions are plain functions; everything that calls into the
// library runs on the engine thread, except InitLibrary and GenerateKeys, which guard
// themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// net-snmp's headers must come in this order.
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/keytools.h>
#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/library/snmpUDPBaseDomain.h>
#include <net-snmp/library/snmpusm.h>
#include <net-snmp/library/transform_oids.h>
// clang-format on

#include "varnel/snmp/conn.h"
#include "varnel/snmp/engine.h"

namespace varnel::snmp::internal {

// Sets the library up once per process: no MIB or configuration files, no persistent state.
void InitLibrary();

// Conversions (convert.cc).
// Parses dotted decimal (leading "." optional) into `out`; the number of sub-identifiers, or
// 0 when `text` is not an OID of 2 to MAX_OID_LEN sub-identifiers of 32 bits.
size_t ParseOid(std::string_view text, std::array<oid, MAX_OID_LEN>& out);
// Sub-identifiers as dotted decimal with a leading ".".
std::string FormatOid(const oid* name, size_t len);
// The same, written over `out` (its capacity reused).
void FormatOidInto(const oid* name, size_t len, std::string& out);
// A received binding as the value the rest of the service uses.
VarBind ToVarBind(const netsnmp_variable_list* vp);
// The same, written over `out`, whose name and buffers are reused where the kinds match: the
// result equals ToVarBind(vp) whatever `out` held before.
void AssignVarBind(const netsnmp_variable_list* vp, VarBind& out);
// The head of a decoded GetResponse PDU.
struct AnswerHead {
  long request_id = 0;
  long error_status = 0;
  long error_index = 0;
  // Whether the bindings name, one for one and in order, exactly the names asked for (see
  // AskedName); false when no names were given.
  bool names_as_asked = false;
};
// A name a request asked for: its text, and the contents of its BER encoding when the text is
// the one FormatOid gives for it (and the name is of the common form), else empty. A received
// name whose encoding is these bytes is this name: it takes the text without being decoded.
struct AskedName {
  std::string text;
  std::vector<uint8_t> ber;
};
// `text` as an AskedName.
AskedName MakeAskedName(std::string text);
// Decodes an SNMPv2c GetResponse of the common form straight into `out`, whose bindings are
// reused as AssignVarBind reuses one: the head and bindings equal what the library's parser and
// AssignVarBind give, without the library's zeroed block per binding. The common form: one
// message filling the packet, each container filled exactly by what it holds, definite lengths
// of at most four bytes, integers that fit 32 bits (Counter64: 64), OIDs of 1 to MAX_OID_LEN
// sub-identifiers of 32 bits, and values of the types Integer, OctetString, Null,
// ObjectIdentifier, IpAddress (4 bytes), Counter32, Gauge32, TimeTicks, Counter64 and the three
// exceptions. False for anything else, also for what the library rejects: the packet is then
// the library's to decide on (ParseCommunityMessage). `out`'s contents are unspecified then.
// `asked`, the names of the request being answered, only saves work: the result is the same.
bool DecodeCommonResponse(std::span<const uint8_t> packet, AnswerHead& head,
                          std::vector<VarBind>& out, std::span<const AskedName> asked = {});
// A GetResponse PDU of the common form at the start of `bytes` (what follows it is not looked
// at, as the library's parser does not: a block cipher's padding), decoded as
// DecodeCommonResponse decodes the PDU of a message.
bool DecodeCommonResponsePdu(std::span<const uint8_t> bytes, AnswerHead& head,
                             std::vector<VarBind>& out, std::span<const AskedName> asked = {});
// What ParseUsmMessage needs besides the message, and what it decoded itself.
struct UsmAnswer {
  std::span<const AskedName> asked;          // the names the request asked for, if known
  std::vector<VarBind>* bindings = nullptr;  // written when `decoded`, reused as by
                                             // DecodeCommonResponse
  AnswerHead head;                           // when `decoded`
  bool decoded = false;        // the PDU is a GetResponse decoded into `bindings` and `head`
  std::vector<u_char> scoped;  // the decrypted scoped PDU, reused between messages
};
// The library's own parse of an SNMPv3 message for the single session `sessp` (its checks,
// statistics, security model with its decryption and error handling, and the context probe
// it answers itself), except that a GetResponse PDU of the common form (see
// DecodeCommonResponse) is decoded into `answer` instead of into the library's bindings: the
// PDU then has no bindings, and its command, flags, request id, error status and index are
// set as the library sets them. Returns what the library's parse returns (0 on success).
int ParseUsmMessage(void* sessp, netsnmp_session* session, netsnmp_pdu* pdu, u_char* data,
                    size_t length, UsmAnswer& answer);
// The library's own parse of an SNMPv1/v2c message, as it runs for a session without a parse
// hook: the community header (whose version must be the session's) and then the PDU. 0 on
// success, -1 when the packet is dropped.
int ParseCommunityMessage(netsnmp_session* session, netsnmp_pdu* pdu, u_char* data, size_t length);
// Encodes an SNMPv1/v2c GET or GETNEXT whose bindings all hold Null, with `community`, into
// `out` (resized to the message): the bytes the library's own encoder gives for `pdu`, without
// its generic reverse encoding and its copy of the community into every request. The common
// form: names of 2 to MAX_OID_LEN sub-identifiers of 32 bits starting 0.x or 1.x with x < 40,
// or 2.x; request id, error status and index (the library's defaults taken as 0) of 32 bits.
// False for any other request, whose encoding is then the library's.
// `known` only saves work: a binding whose name is the words of `known.names[i]` (the same
// address and length) takes the BER contents of `known.asked[i]`, when it has them, instead of
// being encoded.
struct KnownNames {
  std::span<const std::span<const oid>> names;
  std::span<const AskedName> asked;
};
bool EncodeCommonRequest(const netsnmp_pdu& pdu, std::span<const u_char> community,
                         std::vector<u_char>& out, KnownNames known = {});
// The PDU of such a request on its own (its tag, length and contents), whatever the version:
// the bytes the library's encoder writes for it. False for any other request.
bool EncodeCommonRequestPdu(const netsnmp_pdu& pdu, std::vector<u_char>& out,
                            KnownNames known = {});
// The library's own build of an SNMPv3 request, as a session's build hook hands it back (see
// BuildWithLibrary), except that the PDU of a GET or GETNEXT of the common form is encoded by
// EncodeCommonRequestPdu (into `scratch`) instead of by the library's generic reverse
// encoding: the fields the request takes from its session, the scoped PDU, the header and the
// security model's encryption and authentication are the library's.
int BuildUsmRequest(netsnmp_session* session, netsnmp_pdu* pdu, u_char** pkt, size_t* pkt_len,
                    size_t* offset, KnownNames known, std::vector<u_char>& scratch);
// The library's own encoding of `pdu`, as a session's build hook hands it back: from the start
// of `*pkt` (grown as needed), `*offset` bytes long. 0 on success, -1 when the library cannot
// encode the request.
int BuildWithLibrary(netsnmp_session* session, netsnmp_pdu* pdu, u_char** pkt, size_t* pkt_len,
                     size_t* offset);
// A binding list handed back by RecycleBindings (its elements hold earlier values), or an empty
// one. Any thread.
std::vector<VarBind> TakeRecycledBindings();
// The text of a Report's type.
std::string_view ReportText(int report);

// Protocols and keys (keys.cc).
std::span<const oid> AuthOid(AuthProtocol p);
std::span<const oid> PrivOid(PrivProtocol p);
// Whether the session's level authenticates (with a protocol that does) and encrypts.
bool UsesAuth(const SessionParams& p);
bool UsesPriv(const SessionParams& p);
int SecLevel(MsgFlags flags);

}  // namespace varnel::snmp::internal
