#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "varnel/snmp/netsnmp.h"

namespace varnel::snmp::internal {
namespace {

uint64_t C64(const struct counter64* c) {
  return ((static_cast<uint64_t>(c->high) & 0xffffffffULL) << 32) |
         (static_cast<uint64_t>(c->low) & 0xffffffffULL);
}

}  // namespace

// 0 when `text` is not an OID of 2 to MAX_OID_LEN sub-identifiers of 32 bits.
size_t ParseOid(std::string_view text, std::array<oid, MAX_OID_LEN>& out) {
  if (text.starts_with('.')) text.remove_prefix(1);
  if (text.empty()) return 0;
  // One pass over the characters: a sub-identifier of 1 to 10 digits ends at each dot and at
  // the end.
  constexpr size_t kMaxDigits = 10;
  size_t n = 0;
  size_t digits = 0;
  uint64_t v = 0;
  for (size_t k = 0; k <= text.size(); ++k) {
    if (k == text.size() || text[k] == '.') {
      if (digits == 0 || n == out.size() || v > 0xffffffffULL) return 0;
      out[n++] = static_cast<oid>(v);
      digits = 0;
      v = 0;
      continue;
    }
    const char c = text[k];
    if (c < '0' || c > '9' || ++digits > kMaxDigits) return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return n < 2 ? 0 : n;
}

std::string FormatOid(const oid* name, size_t len) {
  std::string out;
  FormatOidInto(name, len, out);
  return out;
}

void FormatOidInto(const oid* name, size_t len, std::string& out) {
  // Written whole on the stack, then copied once: appending each sub-identifier to the string
  // costs a call and a copy apiece. A sub-identifier takes at most 20 digits and its dot.
  constexpr size_t kMaxSubidText = 21;
  std::array<char, MAX_OID_LEN * kMaxSubidText> text;
  out.clear();
  while (len > 0) {  // one pass for any name the library decodes (at most MAX_OID_LEN)
    const size_t part = std::min<size_t>(len, MAX_OID_LEN);
    char* at = text.data();
    for (size_t i = 0; i < part; ++i) {
      *at++ = '.';
      at = std::to_chars(at, text.data() + text.size(), name[i]).ptr;
    }
    out.append(text.data(), static_cast<size_t>(at - text.data()));
    name += part;
    len -= part;
  }
}

VarBind ToVarBind(const netsnmp_variable_list* vp) {
  VarBind vb;
  AssignVarBind(vp, vb);
  return vb;
}

namespace {

// The value's alternative T, holding whatever it held when it was a T already (so its buffer is
// reused), else a new empty one.
template <typename T>
T& Reuse(Value& value) {
  if (T* held = std::get_if<T>(&value)) return *held;
  return value.emplace<T>();
}

}  // namespace

void AssignVarBind(const netsnmp_variable_list* vp, VarBind& vb) {
  FormatOidInto(vp->name, vp->name_length, vb.name);
  vb.type = vp->type;
  const auto* bytes = vp->val.string;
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
#ifdef NETSNMP_WITH_OPAQUE_SPECIAL_TYPES
    case ASN_OPAQUE_COUNTER64:
    case ASN_OPAQUE_U64:
#endif
      vb.value = C64(vp->val.counter64);
      break;
#ifdef NETSNMP_WITH_OPAQUE_SPECIAL_TYPES
    case ASN_OPAQUE_I64:
      vb.value = static_cast<int64_t>(C64(vp->val.counter64));
      break;
    case ASN_OPAQUE_FLOAT:
      vb.value = *vp->val.floatVal;
      break;
    case ASN_OPAQUE_DOUBLE:
      vb.value = *vp->val.doubleVal;
      break;
#endif
    case ASN_IPADDRESS: {
      std::string& text = Reuse<std::string>(vb.value);
      text.clear();
      if (vp->val_len == 4) {
        fmt::format_to(std::back_inserter(text), "{}.{}.{}.{}", bytes[0], bytes[1], bytes[2],
                       bytes[3]);
      }
      break;
    }
    case ASN_OBJECT_ID:
      FormatOidInto(vp->val.objid, vp->val_len / sizeof(oid), Reuse<std::string>(vb.value));
      break;
    case ASN_BOOLEAN:
      vb.value = *vp->val.integer != 0;
      break;
    case ASN_OCTET_STR:
    case ASN_OPAQUE:
    case ASN_BIT_STR:
    case ASN_NSAP: {
      Bytes& out = Reuse<Bytes>(vb.value);
      if (bytes != nullptr) {
        out.assign(bytes, bytes + vp->val_len);
      } else {
        out.clear();
      }
      break;
    }
    default:  // Null, noSuchObject, noSuchInstance, endOfMibView: the tag is the value
      vb.value = std::monostate{};
      break;
  }
}

namespace {

// Lists handed back, at most this many: about as many answers as the engine hands over in
// one pass over the ready sockets.
constexpr size_t kMaxRecycledLists = 128;

struct RecycledLists {
  std::mutex mu;
  std::vector<std::vector<VarBind>> lists;  // guarded by mu
};

RecycledLists& Recycled() {
  // Never destroyed: the engine's thread may take a list while the process exits.
  static auto* const recycled = new RecycledLists;
  return *recycled;
}

}  // namespace

std::vector<VarBind> TakeRecycledBindings() {
  RecycledLists& r = Recycled();
  std::lock_guard lock(r.mu);
  if (r.lists.empty()) return {};
  std::vector<VarBind> list = std::move(r.lists.back());
  r.lists.pop_back();
  return list;
}

std::string_view ReportText(int report) {
  switch (report) {
    case SNMPERR_UNSUPPORTED_SEC_LEVEL:
      return "unsupported security level";
    case SNMPERR_NOT_IN_TIME_WINDOW:
      return "not in time window";
    case SNMPERR_UNKNOWN_USER_NAME:
      return "unknown user name";
    case SNMPERR_UNKNOWN_ENG_ID:
      return "unknown engine id";
    case SNMPERR_AUTHENTICATION_FAILURE:
      return "authentication failure";
    case SNMPERR_DECRYPTION_ERR:
      return "decryption error";
    default:
      return "report from agent";
  }
}

}  // namespace varnel::snmp::internal

namespace varnel::snmp {

void RecycleBindings(std::vector<VarBind>&& bindings) {
  if (bindings.capacity() == 0) return;
  auto& r = internal::Recycled();
  std::lock_guard lock(r.mu);
  if (r.lists.size() < internal::kMaxRecycledLists) r.lists.push_back(std::move(bindings));
}

bool IsValidOid(std::string_view text) {
  std::array<oid, MAX_OID_LEN> parsed;
  return internal::ParseOid(text, parsed) != 0;
}

}  // namespace varnel::snmp
