// Fuzzes the BER codec (varnel/snmp/ber) against net-snmp, both ways. Each input is read as a
// PDU on its own, as an SNMPv2c message and as an SNMPv3 message with a plaintext scoped PDU:
//
//   - Where the codec and the library both accept the input, they must agree: the same head
//     and bindings, except where the codec reads otherwise by design, and only there
//     (oracle::PduDisagreement): INTEGER and the 32-bit unsigned types outside 32 bits, which
//     the library cuts; Counter64, Opaque-wrapped numbers and OID values in forms the codec
//     refuses and delivers without a value. What only one side accepts is not an error (pdu.h
//     lists the codec's stricter and looser readings: Booleans, unknown tags, wide integers,
//     long lengths; padded or wrapping names, 5-byte request-ids).
//   - What the codec decoded is encoded again: the codec must read that back to the identical
//     head and bindings, and the library must read it (leaving out the bindings it cannot
//     read at all) to the same PDU, again up to the differences by design.
//   - The names decoded are sent as a GET: the library must read the request back.
//
// The decoders write over the previous input's bindings, as the engine writes over recycled
// ones.
//
// Input: the bytes of one datagram (or PDU).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "varnel/snmp/ber/message.h"
#include "varnel/snmp/ber/netsnmp_oracle.h"
#include "varnel/snmp/ber/oid.h"
#include "varnel/snmp/ber/pdu.h"

namespace {

namespace ber = varnel::snmp::ber;
namespace oracle = varnel::snmp::ber::oracle;
using varnel::snmp::VarBind;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "BER codec differs: %s\n", what.c_str());
  std::abort();
}

// The codec's decoding of `pdu`, encoded again, read back by the codec and by the library.
void CheckReencoding(const ber::PduHead& head, const std::vector<VarBind>& bindings) {
  static std::vector<uint8_t> buffer;
  static std::vector<VarBind> again;
  {
    ber::Writer w(buffer);
    const auto r = ber::EncodeResponsePdu(w, head.type, head.request_id, head.error_status,
                                          head.error_index, bindings);
    if (!r) Fail("decoded bindings do not encode: " + r.error().Text());
  }
  ber::PduHead head_again;
  const auto r = ber::DecodeResponsePdu(buffer, head_again, again);
  if (!r) Fail(fmt::format("re-encoding dropped: {}", ber::ToString(r.error())));
  if (head_again.request_id != head.request_id || head_again.error_status != head.error_status ||
      head_again.error_index != head.error_index || head_again.fault != head.fault ||
      head_again.bad_values != head.bad_values || again.size() != bindings.size()) {
    Fail("re-encoding reads back with another head");
  }
  for (size_t i = 0; i < again.size(); ++i) {
    if (again[i].name != bindings[i].name || again[i].type != bindings[i].type ||
        !(again[i].value == bindings[i].value ||
          (again[i].value != again[i].value && bindings[i].value != bindings[i].value))) {
      Fail(fmt::format("re-encoding reads back binding {} otherwise", i));
    }
  }

  std::vector<VarBind> readable;
  for (const VarBind& vb : bindings) {
    if (oracle::LibraryReads(vb)) readable.push_back(vb);
  }
  {
    ber::Writer w(buffer);
    if (!ber::EncodeResponsePdu(w, head.type, head.request_id, head.error_status, head.error_index,
                                readable)) {
      Fail("readable bindings do not encode");
    }
  }
  const auto lib = oracle::ParsePdu(buffer);
  if (!lib) Fail("the library refuses the re-encoding");
  if (std::string d = oracle::PduDisagreement(head, readable, *lib); !d.empty()) {
    Fail("re-encoding: " + d);
  }
}

// The decoded names, asked for again in a GET the library must read back.
void CheckRequest(const std::vector<VarBind>& bindings) {
  static std::vector<uint8_t> buffer;
  std::vector<ber::Oid> names;
  for (const VarBind& vb : bindings) {
    auto oid = ber::Oid::Parse(vb.name);
    if (!oid) Fail("a decoded name does not parse: " + vb.name);
    if (oid->text() != vb.name) Fail("a decoded name is not canonical: " + vb.name);
    names.push_back(std::move(*oid));
  }
  const std::vector<uint8_t> community = {'p', 'u', 'b'};
  ber::EncodeV2cRequest(buffer, community, ber::PduType::kGetNextRequest, 17, names);
  const auto lib = oracle::ParseV2c(buffer);
  if (!lib || lib->pdu.command != static_cast<int>(ber::PduType::kGetNextRequest) ||
      lib->pdu.request_id != 17 || lib->pdu.bindings.size() != names.size()) {
    Fail("the library misreads an encoded request");
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (lib->pdu.bindings[i].name != names[i].text()) Fail("request name " + names[i].text());
  }
}

void CheckDecoded(const ber::PduHead& head, const std::vector<VarBind>& bindings,
                  const std::optional<oracle::LibraryPdu>& lib, const char* path) {
  if (lib) {
    if (std::string d = oracle::PduDisagreement(head, bindings, *lib); !d.empty()) {
      Fail(fmt::format("{}: {}", path, d));
    }
  }
  CheckReencoding(head, bindings);
  CheckRequest(bindings);
}

}  // namespace

int VarnelFuzzOne(const std::uint8_t* data, std::size_t size) {
  oracle::InitOracle();
  static std::vector<VarBind> reused;
  const std::span<const uint8_t> input(data, size);
  ber::PduHead head;

  if (ber::DecodeResponsePdu(input, head, reused)) {
    CheckDecoded(head, reused, oracle::ParsePdu(input), "PDU");
  }

  if (const auto m = ber::DecodeV2cMessage(input);
      m && ber::DecodeResponsePdu(m->pdu, head, reused)) {
    const auto lib = oracle::ParseV2c(input);
    if (lib && lib->community != std::string(m->community.begin(), m->community.end())) {
      Fail("v2c community");
    }
    CheckDecoded(head, reused, lib ? std::optional(lib->pdu) : std::nullopt, "v2c");
  }

  if (const auto m = ber::DecodeV3Message(input); m && m->encrypted.empty()) {
    const auto scoped = ber::DecodeScopedPdu(m->scoped_pdu);
    if (scoped && ber::DecodeResponsePdu(scoped->pdu, head, reused)) {
      const auto lib = oracle::ParseV3Plain(input);
      if (lib) {
        const auto same = [](std::span<const uint8_t> a, const auto& b) {
          return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                            [](uint8_t x, auto y) { return x == static_cast<uint8_t>(y); });
        };
        const bool fields_agree[] = {
            lib->msg_id == m->header.msg_id,
            lib->max_size == m->header.max_size,
            lib->flags == m->header.flags,
            lib->security_model == ber::kUsmSecurityModel,
            same(m->usm.engine_id, lib->engine_id),
            lib->boots == m->usm.boots,
            lib->time == m->usm.time,
            same(m->usm.user_name, lib->user),
            same(m->usm.auth_params, lib->auth_params),
            same(m->usm.priv_params, lib->priv_params),
            same(scoped->context_engine_id, lib->context_engine_id),
            same(scoped->context_name, lib->context_name),
        };
        for (size_t i = 0; i < std::size(fields_agree); ++i) {
          if (!fields_agree[i]) Fail(fmt::format("v3 header or scoped PDU field {}", i));
        }
      }
      CheckDecoded(head, reused, lib ? std::optional(lib->pdu) : std::nullopt, "v3");
    }
  }
  return 0;
}
