// Fuzzes the engine's own decoder of SNMPv2c answers against the library's parser: wherever the
// decoder takes a packet, it must give the head and bindings the library gives (and the library
// must not drop that packet). The decoder writes over the bindings of the previous input, as
// the engine writes over recycled ones. Each input runs twice: without and with the names of
// the request it answers.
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
  if (!difference.empty()) {
    std::fprintf(stderr, "answer decoder differs from the library: %s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
