// File: varnel/snmp/answer_testing.h
//
// For tests and the fuzz harness: the engine's own decoder of answers (DecodeCommonResponse
// for SNMPv2c messages, DecodeCommonResponsePdu for the PDU of an SNMPv3 one) held against the
// library's parser, which it must equal wherever it decodes a packet itself.
//
// Thread contract: plain functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "varnel/snmp/netsnmp.h"
#include "varnel/snmp/value.h"

namespace varnel::snmp::internal {

struct DecodedAnswer {
  AnswerHead head;
  std::vector<VarBind> variables;
};

// A PDU the library parsed, converted as the engine converts it.
inline DecodedAnswer AsDecodedAnswer(const netsnmp_pdu& pdu) {
  DecodedAnswer out;
  out.head = {pdu.reqid, pdu.errstat, pdu.errindex};
  for (auto* vp = pdu.variables; vp != nullptr; vp = vp->next_variable) {
    out.variables.push_back(ToVarBind(vp));
  }
  return out;
}

// The library's decoding of `packet` as an SNMPv2c session parses it without the engine's
// hook, converted as the engine converts it; none when the library drops the packet.
inline std::optional<DecodedAnswer> LibraryDecode(std::span<const uint8_t> packet) {
  netsnmp_session session;
  snmp_sess_init(&session);
  session.version = SNMP_VERSION_2c;
  std::vector<u_char> bytes(packet.begin(), packet.end());
  netsnmp_pdu* pdu = snmp_pdu_create(0);
  std::optional<DecodedAnswer> out;
  if (ParseCommunityMessage(&session, pdu, bytes.data(), bytes.size()) == 0) {
    out = AsDecodedAnswer(*pdu);
  }
  snmp_free_pdu(pdu);
  return out;
}

// The library's decoding of a PDU on its own, as it parses the PDU of a scoped PDU.
inline std::optional<DecodedAnswer> LibraryDecodePdu(std::span<const uint8_t> bytes) {
  std::vector<u_char> copy(bytes.begin(), bytes.end());
  size_t length = copy.size();
  netsnmp_pdu* pdu = snmp_pdu_create(0);
  std::optional<DecodedAnswer> out;
  if (snmp_pdu_parse(pdu, copy.data(), &length) == SNMPERR_SUCCESS &&
      pdu->command == SNMP_MSG_RESPONSE) {
    out = AsDecodedAnswer(*pdu);
  }
  snmp_free_pdu(pdu);
  return out;
}

// What the engine's decoder gave (`head`, `reused`) held against the library's decoding.
inline std::string Disagreement(const AnswerHead& head, const std::vector<VarBind>& reused,
                                const std::optional<DecodedAnswer>& library,
                                std::span<const AskedName> asked) {
  if (!library) return "decoded a packet the library drops";
  const AnswerHead& want = library->head;
  if (head.request_id != want.request_id || head.error_status != want.error_status ||
      head.error_index != want.error_index) {
    return fmt::format("head {}/{}/{}, library {}/{}/{}", head.request_id, head.error_status,
                       head.error_index, want.request_id, want.error_status, want.error_index);
  }
  if (reused.size() != library->variables.size()) {
    return fmt::format("{} bindings, library {}", reused.size(), library->variables.size());
  }
  for (size_t i = 0; i < reused.size(); ++i) {
    const VarBind& a = reused[i];
    const VarBind& b = library->variables[i];
    if (a.name != b.name || a.type != b.type || a.value != b.value) {
      return fmt::format("binding {}: {} type {:#x} {}, library {} type {:#x} {}", i, a.name,
                         a.type, FormatValue(a.value), b.name, b.type, FormatValue(b.value));
    }
  }
  // Said only when true (it may be left unsaid: a name encoded in more bytes than needed).
  bool as_asked = !asked.empty() && asked.size() == reused.size();
  for (size_t i = 0; as_asked && i < reused.size(); ++i) as_asked = reused[i].name == asked[i].text;
  if (head.names_as_asked && !as_asked) return "names said to be as asked, and they are not";
  return {};
}

// Decodes `packet` with DecodeCommonResponse into `reused` (as the engine does, over earlier
// bindings). Empty when the decoder leaves the packet to the library or gives what the library
// gives; else a description of the difference.
inline std::string DecoderDisagreement(std::span<const uint8_t> packet,
                                       std::vector<VarBind>& reused,
                                       std::span<const AskedName> asked = {}) {
  AnswerHead head;
  if (!DecodeCommonResponse(packet, head, reused, asked)) return {};
  return Disagreement(head, reused, LibraryDecode(packet), asked);
}

// The same for a PDU on its own (DecodeCommonResponsePdu against the library's PDU parser),
// with whatever follows it.
inline std::string PduDecoderDisagreement(std::span<const uint8_t> bytes,
                                          std::vector<VarBind>& reused,
                                          std::span<const AskedName> asked = {}) {
  AnswerHead head;
  if (!DecodeCommonResponsePdu(bytes, head, reused, asked)) return {};
  return Disagreement(head, reused, LibraryDecodePdu(bytes), asked);
}

}  // namespace varnel::snmp::internal
