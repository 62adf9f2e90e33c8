// Fuzzes the engine's own decoder of SNMPv2c answers against the library's parser: wherever the
// decoder takes a packet, it must give the head and bindings the library gives (and the library
// must not drop that packet). The decoder writes over the bindings of the previous input, as
// the engine writes over recycled ones.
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
  static std::vector<varnel::snmp::VarBind> reused;
  const std::string difference =
      varnel::snmp::internal::DecoderDisagreement(std::span(data, size), reused);
  if (!difference.empty()) {
    std::fprintf(stderr, "answer decoder differs from the library: %s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
