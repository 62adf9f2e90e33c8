// Fuzzes the engine's decoding of answers (the SNMPv2c message, then its PDU) for the
// properties the engine relies on, beyond not crashing:
//   - decoding over the bindings of the previous input (as the engine decodes into recycled
//     lists) gives what decoding into a fresh list gives;
//   - told the names the request asked for (the short cut for names as asked), the decoder
//     gives the same head and bindings;
//   - what decodes encodes again (EncodeResponsePdu) and decodes to the same head and bindings.
// The differential harness against net-snmp is ber_fuzz.cc.
//
// Input: the packet; it is also tried as a PDU on its own (an SNMPv3 answer's scoped PDU).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "varnel/snmp/ber/bytes.h"
#include "varnel/snmp/ber/message.h"
#include "varnel/snmp/ber/oid.h"
#include "varnel/snmp/ber/pdu.h"
#include "varnel/snmp/ber/varbind.h"

namespace {

namespace ber = varnel::snmp::ber;
using varnel::snmp::VarBind;

struct Decoded {
  ber::PduHead head;
  std::vector<VarBind> bindings;
};

// Values equal as the decoder made them: floating-point values by their bits, so that a NaN
// equals the same NaN.
bool SameValue(const varnel::snmp::Value& a, const varnel::snmp::Value& b) {
  if (a.index() != b.index()) return false;
  if (const float* x = std::get_if<float>(&a)) {
    return std::bit_cast<uint32_t>(*x) == std::bit_cast<uint32_t>(std::get<float>(b));
  }
  if (const double* x = std::get_if<double>(&a)) {
    return std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(std::get<double>(b));
  }
  return a == b;
}

bool Same(const Decoded& a, const Decoded& b) {
  if (a.head.type != b.head.type || a.head.request_id != b.head.request_id ||
      a.head.error_status != b.head.error_status || a.head.error_index != b.head.error_index ||
      a.head.fault != b.head.fault || a.head.bad_values != b.head.bad_values ||
      a.bindings.size() != b.bindings.size()) {
    return false;
  }
  for (size_t i = 0; i < a.bindings.size(); ++i) {
    const VarBind& x = a.bindings[i];
    const VarBind& y = b.bindings[i];
    if (x.name != y.name || x.type != y.type || !SameValue(x.value, y.value)) return false;
  }
  return true;
}

std::optional<Decoded> Decode(std::span<const uint8_t> pdu, std::vector<VarBind>& into,
                              std::span<const ber::Oid> asked = {}) {
  Decoded d;
  if (!ber::DecodeResponsePdu(pdu, d.head, into, asked)) return std::nullopt;
  d.bindings = into;
  return d;
}

// The properties above for the PDU at the start of `pdu`; a description of the first that
// fails, or empty.
std::string Check(std::span<const uint8_t> pdu, std::vector<VarBind>& reused) {
  std::vector<VarBind> fresh;
  const std::optional<Decoded> first = Decode(pdu, fresh);
  const std::optional<Decoded> over = Decode(pdu, reused);
  if (first.has_value() != over.has_value() || (first && !Same(*first, *over))) {
    return "decoding over earlier bindings differs";
  }
  if (!first) return {};
  std::vector<ber::Oid> asked;
  for (const VarBind& vb : first->bindings) {
    auto oid = ber::Oid::Parse(vb.name);
    if (!oid) return fmt::format("decoded name {} does not parse", vb.name);
    asked.push_back(std::move(*oid));
  }
  std::vector<VarBind> with_names;
  const std::optional<Decoded> named = Decode(pdu, with_names, asked);
  if (!named || !Same(*first, *named)) return "decoding with the asked names differs";
  std::vector<uint8_t> again;
  ber::Writer w(again);
  if (!ber::EncodeResponsePdu(w, first->head.type, first->head.request_id, first->head.error_status,
                              first->head.error_index, first->bindings)) {
    return "decoded bindings do not encode";
  }
  std::vector<VarBind> round;
  const std::optional<Decoded> second = Decode(again, round);
  if (!second) return "re-encoded answer does not decode";
  Decoded want = *first;
  if (!Same(want, *second)) return "re-encoded answer decodes otherwise";
  return {};
}

}  // namespace

int VarnelFuzzOne(const std::uint8_t* data, std::size_t size) {
  static std::vector<VarBind> reused;
  const std::span<const uint8_t> input(data, size);
  std::string difference;
  if (auto message = ber::DecodeV2cMessage(input)) difference = Check(message->pdu, reused);
  if (difference.empty()) difference = Check(input, reused);
  if (!difference.empty()) {
    std::fprintf(stderr, "answer decoder: %s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
