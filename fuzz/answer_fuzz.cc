// Fuzzes the engine's own decoders of answers against the library's parser: wherever a
// decoder takes a packet, it must give the head and bindings the library gives (and the library
// must not drop that packet). The decoders write over the bindings of the previous input, as
// the engine writes over recycled ones. Each input runs through the SNMPv2c message decoder
// and through the PDU decoder of SNMPv3 answers (on the input, and on the PDU of a community
// message), each without and with the names of the request it answers.
//
// Input: the packet.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "varnel/snmp/answer_testing.h"

int VarnelFuzzOne(const std::uint8_t* data, std::size_t size) {
  namespace internal = varnel::snmp::internal;
  static std::vector<varnel::snmp::VarBind> reused;
  std::string difference = internal::DecoderDisagreement(std::span(data, size), reused);
  if (difference.empty()) {
    // Again, told that the request asked for the names the library finds, so that the
    // decoder's short cut for names as asked runs too.
    std::vector<internal::AskedName> asked;
    if (const auto library = internal::LibraryDecode(std::span(data, size))) {
      for (const auto& vb : library->variables) asked.push_back(internal::MakeAskedName(vb.name));
    }
    difference = internal::DecoderDisagreement(std::span(data, size), reused, asked);
  }
  if (difference.empty()) {
    // The decoder of a PDU on its own (an SNMPv3 answer's): on the input itself, and on the
    // PDU of a community message with whatever follows it, with and without the names.
    difference = internal::PduDecoderDisagreement(std::span(data, size), reused);
    std::vector<u_char> copy(data, data + size);
    size_t rest = copy.size();
    u_char community[COMMUNITY_MAX_LEN];
    size_t community_length = sizeof(community);
    long version = 0;
    const u_char* pdu =
        snmp_comstr_parse(copy.data(), &rest, community, &community_length, &version);
    if (difference.empty() && pdu != nullptr) {
      const std::span<const std::uint8_t> bytes(pdu, copy.data() + copy.size());
      difference = internal::PduDecoderDisagreement(bytes, reused);
      std::vector<internal::AskedName> asked;
      if (const auto library = internal::LibraryDecodePdu(bytes)) {
        for (const auto& vb : library->variables) asked.push_back(internal::MakeAskedName(vb.name));
      }
      if (difference.empty()) difference = internal::PduDecoderDisagreement(bytes, reused, asked);
    }
  }
  if (!difference.empty()) {
    std::fprintf(stderr, "answer decoder differs from the library: %s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
