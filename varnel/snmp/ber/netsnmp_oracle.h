// File: varnel/snmp/ber/netsnmp_oracle.h
//
// For the codec's tests and fuzz harness only: net-snmp 5.9.3 as the oracle. The library's
// own parse functions read a message, its PDU converted to the bindings the codec gives, and
// Disagreement holds the two readings against each other, allowing only the differences that
// are there by design (pdu.h lists them):
//
//   - INTEGER outside 32 bits: the library cuts it (x & 0xffffffff above, -(x & 0xffffffff)
//     below); Counter32, Gauge32, TimeTicks and Uinteger32 above 32 bits: the library keeps the
//     low 32 bits. error-status and error-index outside 32 bits: cut the same way.
//   - A value the codec delivers without one (a Counter64, an Opaque-wrapped number or an OID
//     value in a form the codec refuses) where the library reads something.
//
// Everything the codec accepts and the library drops, or the reverse, is not compared here:
// the harness says which side refused.
//
// Thread contract: InitOracle once per process before anything else; the rest from one thread
// (the library's parse keeps process-wide state).
#pragma once

#include <stdlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

// net-snmp's headers must come in this order.
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include "varnel/snmp/ber/pdu.h"
#include "varnel/snmp/ber/varbind.h"

namespace varnel::snmp::ber::oracle {

// Quiet, file-free set-up of the library (its USM included), once.
inline void InitOracle() {
  static const bool done = [] {
    ::setenv("MIBS", "", 1);
    ::setenv("MIBDIRS", "", 1);
    for (int key : {NETSNMP_DS_LIB_DONT_PERSIST_STATE, NETSNMP_DS_LIB_DISABLE_CONFIG_LOAD,
                    NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE,
                    NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES}) {
      netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, key, 1);
    }
    // The library makes a directory below its persistent one while it starts.
    std::string dir = (std::filesystem::temp_directory_path() / "varnel-ber-XXXXXX").string();
    const bool made = ::mkdtemp(dir.data()) != nullptr;
    if (made)
      netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, dir.c_str());
    // The library's log lines (every answer it refuses) would drown the tests' output.
    snmp_disable_log();
    snmp_register_callback(
        SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, [](int, int, void*, void*) { return 0; },
        nullptr);
    snmp_enable_calllog();
    init_snmp("varnel-ber-oracle");
    if (made) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    return true;
  }();
  (void)done;
}

struct LibraryPdu {
  int command = 0;
  long request_id = 0;
  long error_status = 0;
  long error_index = 0;
  std::vector<VarBind> bindings;
};

inline std::string OidText(const oid* name, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) out += fmt::format(".{}", name[i]);
  return out;
}

inline uint64_t C64(const struct counter64* c) {
  return ((static_cast<uint64_t>(c->high) & 0xffffffffULL) << 32) |
         (static_cast<uint64_t>(c->low) & 0xffffffffULL);
}

// A binding of the library, as the codec gives it.
inline VarBind ToVarBind(const netsnmp_variable_list* vp) {
  VarBind vb;
  vb.name = OidText(vp->name, vp->name_length);
  vb.type = vp->type;
  switch (vp->type) {
    case ASN_INTEGER:
      vb.value = static_cast<int64_t>(*vp->val.integer);
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
      vb.value = static_cast<uint64_t>(static_cast<uint32_t>(*vp->val.integer));
      break;
    case ASN_COUNTER64:
    case ASN_OPAQUE_COUNTER64:
    case ASN_OPAQUE_U64:
      vb.value = C64(vp->val.counter64);
      break;
    case ASN_OPAQUE_I64:
      vb.value = static_cast<int64_t>(C64(vp->val.counter64));
      break;
    case ASN_OPAQUE_FLOAT:
      vb.value = *vp->val.floatVal;
      break;
    case ASN_OPAQUE_DOUBLE:
      vb.value = *vp->val.doubleVal;
      break;
    case ASN_IPADDRESS: {
      const u_char* b = vp->val.string;
      vb.value = fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
      break;
    }
    case ASN_OBJECT_ID:
      vb.value = OidText(vp->val.objid, vp->val_len / sizeof(oid));
      break;
    case ASN_OCTET_STR:
    case ASN_OPAQUE:
    case ASN_NSAP:
    case ASN_BIT_STR:
      vb.value =
          vp->val.string == nullptr ? Bytes{} : Bytes(vp->val.string, vp->val.string + vp->val_len);
      break;
    default:
      vb.value = std::monostate{};
      break;
  }
  return vb;
}

inline LibraryPdu FromLibrary(const netsnmp_pdu& pdu) {
  LibraryPdu out;
  out.command = pdu.command;
  out.request_id = pdu.reqid;
  out.error_status = pdu.errstat;
  out.error_index = pdu.errindex;
  for (auto* vp = pdu.variables; vp != nullptr; vp = vp->next_variable) {
    out.bindings.push_back(ToVarBind(vp));
  }
  return out;
}

// The library's parse of a PDU at the start of `bytes`; none when it refuses it.
inline std::optional<LibraryPdu> ParsePdu(std::span<const uint8_t> bytes) {
  std::vector<u_char> copy(bytes.begin(), bytes.end());
  size_t length = copy.size();
  netsnmp_pdu* pdu = snmp_pdu_create(0);
  std::optional<LibraryPdu> out;
  if (!copy.empty() && snmp_pdu_parse(pdu, copy.data(), &length) == 0) out = FromLibrary(*pdu);
  snmp_free_pdu(pdu);
  return out;
}

struct LibraryV2c {
  std::string community;
  LibraryPdu pdu;
};

// The library's parse of an SNMPv2c message, as a v2c session parses it.
inline std::optional<LibraryV2c> ParseV2c(std::span<const uint8_t> datagram) {
  std::vector<u_char> copy(datagram.begin(), datagram.end());
  if (copy.empty()) return std::nullopt;
  size_t length = copy.size();
  std::array<u_char, COMMUNITY_MAX_LEN> community{};
  size_t community_length = community.size();
  long version = -1;
  u_char* data =
      snmp_comstr_parse(copy.data(), &length, community.data(), &community_length, &version);
  if (data == nullptr || version != SNMP_VERSION_2c) return std::nullopt;
  const auto pdu = ParsePdu(std::span<const uint8_t>(data, length));
  if (!pdu) return std::nullopt;
  return LibraryV2c{
      std::string(community.begin(), community.begin() + static_cast<long>(community_length)),
      *pdu};
}

struct LibraryV3 {
  long msg_id = 0;
  long max_size = 0;
  uint8_t flags = 0;
  long security_model = 0;
  Bytes engine_id;
  long boots = 0;
  long time = 0;
  std::string user;
  Bytes auth_params;
  Bytes priv_params;
  Bytes context_engine_id;
  std::string context_name;
  LibraryPdu pdu;
};

// The library's parse of a plaintext SNMPv3 message, walked with its ASN.1 functions as its
// own snmpv3_parse walks it, and its scoped PDU and PDU parse; none when any step refuses.
inline std::optional<LibraryV3> ParseV3Plain(std::span<const uint8_t> datagram) {
  std::vector<u_char> copy(datagram.begin(), datagram.end());
  if (copy.empty()) return std::nullopt;
  LibraryV3 out;
  u_char type = 0;
  size_t length = copy.size();
  u_char* data =
      asn_parse_sequence(copy.data(), &length, &type, ASN_SEQUENCE | ASN_CONSTRUCTOR, "message");
  long version = 0;
  if (data != nullptr) data = asn_parse_int(data, &length, &type, &version, sizeof(version));
  if (data == nullptr || version != SNMP_VERSION_3) return std::nullopt;
  size_t header_length = length;
  u_char* header =
      asn_parse_sequence(data, &header_length, &type, ASN_SEQUENCE | ASN_CONSTRUCTOR, "header");
  if (header == nullptr) return std::nullopt;
  length -= static_cast<size_t>(header - data);
  data = asn_parse_int(header, &length, &type, &out.msg_id, sizeof(long));
  if (data != nullptr) data = asn_parse_int(data, &length, &type, &out.max_size, sizeof(long));
  std::array<u_char, 4> flags{};
  size_t flags_length = flags.size();
  if (data != nullptr) data = asn_parse_string(data, &length, &type, flags.data(), &flags_length);
  if (data == nullptr || flags_length != 1) return std::nullopt;
  out.flags = flags[0];
  data = asn_parse_int(data, &length, &type, &out.security_model, sizeof(long));
  if (data == nullptr) return std::nullopt;
  // msgSecurityParameters: an OCTET STRING holding the USM SEQUENCE.
  size_t params_length = length;
  u_char* params = asn_parse_header(data, &params_length, &type);
  if (params == nullptr || type != ASN_OCTET_STR) return std::nullopt;
  length -= static_cast<size_t>(params - data) + params_length;
  u_char* after_params = params + params_length;
  size_t usm_length = params_length;
  u_char* usm =
      asn_parse_sequence(params, &usm_length, &type, ASN_SEQUENCE | ASN_CONSTRUCTOR, "usm");
  if (usm == nullptr) return std::nullopt;
  std::array<u_char, 256> buf{};
  const auto string = [&](u_char*& at, auto& into) {
    size_t n = buf.size();
    at = at == nullptr ? nullptr : asn_parse_string(at, &usm_length, &type, buf.data(), &n);
    if (at != nullptr) into.assign(buf.begin(), buf.begin() + static_cast<long>(n));
  };
  string(usm, out.engine_id);
  if (usm != nullptr) usm = asn_parse_int(usm, &usm_length, &type, &out.boots, sizeof(long));
  if (usm != nullptr) usm = asn_parse_int(usm, &usm_length, &type, &out.time, sizeof(long));
  string(usm, out.user);
  string(usm, out.auth_params);
  string(usm, out.priv_params);
  if (usm == nullptr) return std::nullopt;
  // The scoped PDU, as the library parses a plaintext one.
  netsnmp_pdu* pdu = snmp_pdu_create(0);
  pdu->contextEngineID = static_cast<u_char*>(std::calloc(1, SNMP_MAX_ENG_SIZE));
  pdu->contextEngineIDLen = SNMP_MAX_ENG_SIZE;
  size_t scoped_length = length;
  u_char* at = snmpv3_scopedPDU_parse(pdu, after_params, &scoped_length);
  std::optional<LibraryV3> result;
  if (at != nullptr && snmp_pdu_parse(pdu, at, &scoped_length) == 0) {
    out.context_engine_id.assign(pdu->contextEngineID,
                                 pdu->contextEngineID + pdu->contextEngineIDLen);
    out.context_name.assign(pdu->contextName, pdu->contextNameLen);
    out.pdu = FromLibrary(*pdu);
    result = std::move(out);
  }
  snmp_free_pdu(pdu);
  return result;
}

// The library's build of `pdu` as a message of `session` (reverse encoding, its default),
// taken from the end of its buffer; empty when it refuses.
inline Bytes Build(netsnmp_session& session, netsnmp_pdu* pdu) {
  size_t size = 64;  // small, so that the library grows it
  auto* buf = static_cast<u_char*>(std::malloc(size));
  size_t offset = 0;
  Bytes out;
  if (snmp_build(&buf, &size, &offset, &session, pdu) == 0) {
    if ((pdu->flags & UCD_MSG_FLAG_FORWARD_ENCODE) != 0) {
      out.assign(buf, buf + offset);
    } else {
      out.assign(buf + size - offset, buf + size);
    }
  }
  std::free(buf);
  return out;
}

// The library's forward build of a PDU on its own; empty when it refuses.
inline Bytes BuildPdu(netsnmp_pdu* pdu) {
  std::vector<u_char> buf(1 << 17);
  size_t left = buf.size();
  u_char* end = snmp_pdu_build(pdu, buf.data(), &left);
  if (end == nullptr) return {};
  return Bytes(buf.data(), end);
}

// The value the library gives for a number the codec reads as `ours`.
inline int64_t LibrarySigned(int64_t ours) {
  const auto low = static_cast<int64_t>(static_cast<uint64_t>(ours) & 0xffffffffULL);
  if (ours > std::numeric_limits<int32_t>::max()) return low;
  if (ours < std::numeric_limits<int32_t>::min()) return -low;
  return ours;
}

// Empty when the library's binding `lib` is the codec's `ours`, or differs only by design.
inline std::string BindingDisagreement(const VarBind& ours, const VarBind& lib) {
  if (ours.name != lib.name || ours.type != lib.type) {
    return fmt::format("{} type {:#x}, library {} type {:#x}", ours.name, ours.type, lib.name,
                       lib.type);
  }
  if (ours.value == lib.value) return {};
  const bool ours_none = std::holds_alternative<std::monostate>(ours.value);
  switch (ours.type) {
    case ASN_INTEGER:
      if (const auto* v = std::get_if<int64_t>(&ours.value);
          v && Value(LibrarySigned(*v)) == lib.value) {
        return {};
      }
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
      if (const auto* v = std::get_if<uint64_t>(&ours.value);
          v && Value(*v & 0xffffffffULL) == lib.value) {
        return {};
      }
      break;
    case ASN_COUNTER64:
    case ASN_OPAQUE_COUNTER64:
    case ASN_OPAQUE_U64:
    case ASN_OPAQUE_I64:
    case ASN_OBJECT_ID:
      if (ours_none) return {};  // a form the codec refuses and the library reads
      break;
    case ASN_OPAQUE_FLOAT:
    case ASN_OPAQUE_DOUBLE: {
      // NaNs compare unequal: compare the bits.
      const auto* f = std::get_if<float>(&ours.value);
      const auto* g = std::get_if<float>(&lib.value);
      if (f && g && std::memcmp(f, g, sizeof(float)) == 0) return {};
      const auto* d = std::get_if<double>(&ours.value);
      const auto* e = std::get_if<double>(&lib.value);
      if (d && e && std::memcmp(d, e, sizeof(double)) == 0) return {};
      break;
    }
    default:
      break;
  }
  return fmt::format("{} type {:#x}: value differs from the library's", ours.name, ours.type);
}

// Empty when the library's PDU `lib` is the codec's (`head`, `ours`), or differs only by
// design.
inline std::string PduDisagreement(const PduHead& head, std::span<const VarBind> ours,
                                   const LibraryPdu& lib) {
  if (lib.command != static_cast<int>(head.type) || lib.request_id != head.request_id ||
      lib.error_status != LibrarySigned(head.error_status) ||
      lib.error_index != LibrarySigned(head.error_index)) {
    return fmt::format("head {:#x} {} {} {}, library {:#x} {} {} {}", static_cast<int>(head.type),
                       head.request_id, head.error_status, head.error_index, lib.command,
                       lib.request_id, lib.error_status, lib.error_index);
  }
  if (ours.size() != lib.bindings.size()) {
    return fmt::format("{} bindings, library {}", ours.size(), lib.bindings.size());
  }
  for (size_t i = 0; i < ours.size(); ++i) {
    if (std::string d = BindingDisagreement(ours[i], lib.bindings[i]); !d.empty()) {
      return fmt::format("binding {}: {}", i, d);
    }
  }
  return {};
}

// Whether the library reads a binding of this type and value at all (the codec reads more:
// Booleans, tags the library does not know, values it delivers without one).
inline bool LibraryReads(const VarBind& vb) {
  switch (vb.type) {
    case ASN_NULL:
    case SNMP_NOSUCHOBJECT:
    case SNMP_NOSUCHINSTANCE:
    case SNMP_ENDOFMIBVIEW:
      return true;
    case ASN_BIT_STR:
      return !std::get<Bytes>(vb.value).empty();
    case ASN_INTEGER:
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
    case ASN_OPAQUE_COUNTER64:
    case ASN_OPAQUE_U64:
    case ASN_OPAQUE_I64:
    case ASN_OPAQUE_FLOAT:
    case ASN_OPAQUE_DOUBLE:
      // Only wrapped in an Opaque; as a tag of its own the library does not know it.
      return !std::holds_alternative<std::monostate>(vb.value) &&
             !std::holds_alternative<Bytes>(vb.value);
    case ASN_COUNTER64:
    case ASN_IPADDRESS:
    case ASN_OBJECT_ID:
    case ASN_OCTET_STR:
    case ASN_OPAQUE:
    case ASN_NSAP:
      return !std::holds_alternative<std::monostate>(vb.value);
    default:
      return false;
  }
}

}  // namespace varnel::snmp::ber::oracle
