#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <span>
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

// An IpAddress value as its text; empty for an address that is not 4 bytes (null).
void AssignAddress(const u_char* four, Value& value) {
  std::string& text = Reuse<std::string>(value);
  text.clear();
  if (four != nullptr) {
    fmt::format_to(std::back_inserter(text), "{}.{}.{}.{}", four[0], four[1], four[2], four[3]);
  }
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
    case ASN_IPADDRESS:
      AssignAddress(vp->val_len == 4 ? bytes : nullptr, vb.value);
      break;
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

// Reads BER elements one after another from a byte range. An element is read only when it lies
// whole within the range and its length is definite and at most four bytes long.
class BerReader {
 public:
  explicit BerReader(std::span<const uint8_t> in) : at_(in.data()), end_(in.data() + in.size()) {}

  bool empty() const { return at_ == end_; }

  bool Next(uint8_t& tag, std::span<const uint8_t>& contents) {
    if (end_ - at_ < 2) return false;
    tag = at_[0];
    size_t len = at_[1];
    const uint8_t* p = at_ + 2;
    if ((len & ASN_LONG_LEN) != 0) {
      const size_t bytes = len & ~size_t{ASN_LONG_LEN};
      if (bytes == 0 || bytes > 4 || static_cast<size_t>(end_ - p) < bytes) return false;
      len = 0;
      for (size_t i = 0; i < bytes; ++i) len = (len << 8) | *p++;
    }
    if (static_cast<size_t>(end_ - p) < len) return false;
    contents = {p, len};
    at_ = p + len;
    return true;
  }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
};

// A signed integer of 1 to 4 bytes (wider ones the library narrows to 32 bits its own way).
bool DecodeInt32(std::span<const uint8_t> c, long& out) {
  if (c.empty() || c.size() > 4) return false;
  int64_t v = (c[0] & 0x80) != 0 ? -1 : 0;
  for (uint8_t b : c) v = (v << 8) | b;
  out = static_cast<long>(v);
  return true;
}

// An unsigned integer of at most `bits` bits: at most bits / 8 bytes, or one more when that one
// is a leading zero.
bool DecodeUnsigned(std::span<const uint8_t> c, size_t bits, uint64_t& out) {
  const size_t max = bits / 8;
  if (c.empty() || c.size() > max + 1 || (c.size() == max + 1 && c[0] != 0)) return false;
  uint64_t v = 0;
  for (uint8_t b : c) v = (v << 8) | b;
  out = v;
  return true;
}

// An OID's sub-identifiers as the library decodes them (the first encoded one split in two);
// 0 when empty, longer than MAX_OID_LEN, or with a sub-identifier over 32 bits or of more than
// five bytes.
size_t DecodeOid(std::span<const uint8_t> c, std::array<oid, MAX_OID_LEN>& out) {
  constexpr size_t kMaxSubidBytes = 5;
  constexpr uint64_t kMaxSubid = 0xFFFFFFFF;
  if (c.empty()) return 0;
  size_t n = 1;  // out[0] comes from splitting the first encoded sub-identifier
  size_t i = 0;
  while (i < c.size()) {
    if (n == MAX_OID_LEN) return 0;
    uint64_t sub = 0;
    size_t bytes = 0;
    uint8_t b = 0;
    do {
      if (i == c.size() || ++bytes > kMaxSubidBytes) return 0;
      b = c[i++];
      sub = (sub << 7) | (b & 0x7F);
    } while ((b & 0x80) != 0);
    if (sub > kMaxSubid) return 0;
    out[n++] = static_cast<oid>(sub);
  }
  const oid first = out[1];
  out[0] = first < 40 ? 0 : first < 80 ? 1 : 2;
  out[1] = first - out[0] * 40;
  return n;
}

// The contents of a GetResponse PDU (request id, error status and index, bindings), as
// DecodeCommonResponse decodes them.
bool DecodeResponseContents(std::span<const uint8_t> pdu_contents, AnswerHead& head,
                            std::vector<VarBind>& out, std::span<const AskedName> asked) {
  constexpr uint8_t kSequence = ASN_SEQUENCE | ASN_CONSTRUCTOR;
  uint8_t tag = 0;
  std::span<const uint8_t> c;
  BerReader pdu(pdu_contents);
  for (long* field : {&head.request_id, &head.error_status, &head.error_index}) {
    if (!pdu.Next(tag, c) || tag != ASN_INTEGER || !DecodeInt32(c, *field)) return false;
  }
  std::span<const uint8_t> list_contents;
  if (!pdu.Next(tag, list_contents) || tag != kSequence || !pdu.empty()) return false;

  BerReader list(list_contents);
  std::array<oid, MAX_OID_LEN> subids;
  size_t count = 0;
  bool as_asked = !asked.empty();
  while (!list.empty()) {
    std::span<const uint8_t> binding;
    if (!list.Next(tag, binding) || tag != kSequence) return false;
    BerReader parts(binding);
    if (!parts.Next(tag, c) || tag != ASN_OBJECT_ID) return false;
    // The name asked for at this position, when these are its bytes; otherwise decoded.
    const AskedName* same = nullptr;
    if (count < asked.size() && !asked[count].ber.empty() &&
        std::ranges::equal(c, asked[count].ber)) {
      same = &asked[count];
    }
    as_asked = as_asked && same != nullptr;
    const size_t name_length = same != nullptr ? 0 : DecodeOid(c, subids);
    if (same == nullptr && name_length == 0) return false;
    uint8_t type = 0;
    std::span<const uint8_t> v;
    if (!parts.Next(type, v) || !parts.empty()) return false;
    if (count == out.size()) out.emplace_back();
    VarBind& vb = out[count++];
    switch (type) {
      case ASN_INTEGER: {
        long n = 0;
        if (!DecodeInt32(v, n)) return false;
        vb.value = static_cast<int64_t>(n);
        break;
      }
      case ASN_COUNTER:
      case ASN_GAUGE:
      case ASN_TIMETICKS:
      case ASN_COUNTER64: {
        uint64_t n = 0;
        if (!DecodeUnsigned(v, type == ASN_COUNTER64 ? 64 : 32, n)) return false;
        vb.value = n;
        break;
      }
      case ASN_IPADDRESS:
        if (v.size() != 4) return false;
        AssignAddress(v.data(), vb.value);
        break;
      case ASN_OCTET_STR:
        Reuse<Bytes>(vb.value).assign(v.begin(), v.end());
        break;
      case ASN_OBJECT_ID: {
        std::array<oid, MAX_OID_LEN> value_subids;
        const size_t value_length = DecodeOid(v, value_subids);
        if (value_length == 0) return false;
        FormatOidInto(value_subids.data(), value_length, Reuse<std::string>(vb.value));
        break;
      }
      case ASN_NULL:
      case SNMP_NOSUCHOBJECT:
      case SNMP_NOSUCHINSTANCE:
      case SNMP_ENDOFMIBVIEW:
        vb.value = std::monostate{};
        break;
      default:
        return false;
    }
    if (same != nullptr) {
      vb.name.assign(same->text);
    } else {
      FormatOidInto(subids.data(), name_length, vb.name);
    }
    vb.type = type;
  }
  out.resize(count);
  head.names_as_asked = as_asked && count == asked.size();
  return true;
}

}  // namespace

bool DecodeCommonResponse(std::span<const uint8_t> packet, AnswerHead& head,
                          std::vector<VarBind>& out, std::span<const AskedName> asked) {
  head.names_as_asked = false;
  constexpr uint8_t kSequence = ASN_SEQUENCE | ASN_CONSTRUCTOR;
  uint8_t tag = 0;
  std::span<const uint8_t> c;
  BerReader whole(packet);
  std::span<const uint8_t> message;
  if (!whole.Next(tag, message) || tag != kSequence || !whole.empty()) return false;
  BerReader fields(message);
  long version = -1;
  if (!fields.Next(tag, c) || tag != ASN_INTEGER || !DecodeInt32(c, version) ||
      version != SNMP_VERSION_2c) {
    return false;
  }
  if (!fields.Next(tag, c) || tag != ASN_OCTET_STR || c.size() >= COMMUNITY_MAX_LEN) return false;
  std::span<const uint8_t> pdu_contents;
  if (!fields.Next(tag, pdu_contents) || tag != SNMP_MSG_RESPONSE || !fields.empty()) return false;
  return DecodeResponseContents(pdu_contents, head, out, asked);
}

bool DecodeCommonResponsePdu(std::span<const uint8_t> bytes, AnswerHead& head,
                             std::vector<VarBind>& out, std::span<const AskedName> asked) {
  head.names_as_asked = false;
  uint8_t tag = 0;
  BerReader whole(bytes);
  std::span<const uint8_t> pdu_contents;
  // Bytes after the PDU (a block cipher's padding) are not looked at, as the library does not.
  if (!whole.Next(tag, pdu_contents) || tag != SNMP_MSG_RESPONSE) return false;
  return DecodeResponseContents(pdu_contents, head, out, asked);
}

namespace {

// Sizes and writers of forward BER encoding, in the minimal forms the library writes.
size_t LengthSize(size_t n) {
  size_t size = 1;
  if (n >= 0x80) {
    for (; n > 0; n >>= 8) ++size;
  }
  return size;
}

void PutLength(u_char*& at, size_t n) {
  if (n < 0x80) {
    *at++ = static_cast<u_char>(n);
    return;
  }
  const size_t bytes = LengthSize(n) - 1;
  *at++ = static_cast<u_char>(0x80 | bytes);
  for (size_t i = bytes; i-- > 0;) *at++ = static_cast<u_char>(n >> (8 * i));
}

// The contents' size of a minimal two's complement integer.
size_t IntSize(int64_t v) {
  size_t size = 1;
  while (size < 8 && (v < -(int64_t{1} << (8 * size - 1)) || v >= (int64_t{1} << (8 * size - 1)))) {
    ++size;
  }
  return size;
}

void PutInt(u_char*& at, int64_t v) {
  const size_t size = IntSize(v);
  *at++ = ASN_INTEGER;
  *at++ = static_cast<u_char>(size);
  for (size_t i = size; i-- > 0;) *at++ = static_cast<u_char>(static_cast<uint64_t>(v) >> (8 * i));
}

size_t SubidSize(uint64_t v) {
  size_t size = 1;
  while ((v >>= 7) != 0) ++size;
  return size;
}

void PutSubid(u_char*& at, uint64_t v) {
  for (size_t i = SubidSize(v); i-- > 0;) {
    *at++ = static_cast<u_char>(((v >> (7 * i)) & 0x7F) | (i > 0 ? 0x80 : 0));
  }
}

// The contents' size of an OID in the common form; 0 for any other.
size_t OidSize(const oid* name, size_t length) {
  constexpr oid kMaxSubid = 0xFFFFFFFF;
  if (length < 2 || length > MAX_OID_LEN || name[0] > 2 || (name[0] < 2 && name[1] >= 40)) {
    return 0;
  }
  if (name[1] > kMaxSubid - 80) return 0;
  size_t size = SubidSize(name[0] * 40 + name[1]);
  for (size_t i = 2; i < length; ++i) {
    if (name[i] > kMaxSubid) return 0;
    size += SubidSize(name[i]);
  }
  return size;
}

bool FitsInt32(long v) { return v >= INT32_MIN && v <= INT32_MAX; }

}  // namespace

namespace {

// The sizes of a request of the common form (see EncodeCommonRequest), worked out before it is
// written; the names' sizes are kept for the writing pass.
struct RequestSizes {
  long error_status = 0;
  long error_index = 0;
  size_t list_size = 0;
  size_t pdu_size = 0;  // of the PDU's contents
  std::vector<size_t>* name_sizes = nullptr;
};

// The BER contents known for the binding at `i` (see KnownNames), or none.
std::span<const u_char> KnownBer(const KnownNames& known, size_t i,
                                 const netsnmp_variable_list& vp) {
  if (i >= known.names.size() || i >= known.asked.size() || vp.name != known.names[i].data() ||
      vp.name_length != known.names[i].size()) {
    return {};
  }
  return known.asked[i].ber;
}

// Sizes `pdu`, a GET or GETNEXT of the common form; false for any other.
bool SizeCommonRequest(const netsnmp_pdu& pdu, const KnownNames& known, RequestSizes& sizes) {
  if (pdu.command != SNMP_MSG_GET && pdu.command != SNMP_MSG_GETNEXT) return false;
  sizes.error_status = pdu.errstat == SNMP_DEFAULT_ERRSTAT ? 0 : pdu.errstat;
  sizes.error_index = pdu.errindex == SNMP_DEFAULT_ERRINDEX ? 0 : pdu.errindex;
  if (!FitsInt32(pdu.reqid) || !FitsInt32(sizes.error_status) || !FitsInt32(sizes.error_index)) {
    return false;
  }
  thread_local std::vector<size_t> name_sizes;
  name_sizes.clear();
  sizes.name_sizes = &name_sizes;
  sizes.list_size = 0;
  for (const netsnmp_variable_list* vp = pdu.variables; vp != nullptr; vp = vp->next_variable) {
    if (vp->type != ASN_NULL) return false;
    const std::span<const u_char> ber = KnownBer(known, name_sizes.size(), *vp);
    const size_t name_size = ber.empty() ? OidSize(vp->name, vp->name_length) : ber.size();
    if (name_size == 0) return false;
    name_sizes.push_back(name_size);
    const size_t binding_size = 1 + LengthSize(name_size) + name_size + 2;
    sizes.list_size += 1 + LengthSize(binding_size) + binding_size;
  }
  sizes.pdu_size = 2 + IntSize(pdu.reqid) + 2 + IntSize(sizes.error_status) + 2 +
                   IntSize(sizes.error_index) + 1 + LengthSize(sizes.list_size) + sizes.list_size;
  return true;
}

// Writes the PDU `sizes` were worked out for at `at`.
void PutCommonRequestPdu(u_char*& at, const netsnmp_pdu& pdu, const KnownNames& known,
                         const RequestSizes& sizes) {
  constexpr u_char kSequence = ASN_SEQUENCE | ASN_CONSTRUCTOR;
  *at++ = static_cast<u_char>(pdu.command);
  PutLength(at, sizes.pdu_size);
  PutInt(at, pdu.reqid);
  PutInt(at, sizes.error_status);
  PutInt(at, sizes.error_index);
  *at++ = kSequence;
  PutLength(at, sizes.list_size);
  size_t i = 0;
  for (const netsnmp_variable_list* vp = pdu.variables; vp != nullptr; vp = vp->next_variable) {
    const std::span<const u_char> ber = KnownBer(known, i, *vp);
    const size_t name_size = (*sizes.name_sizes)[i++];
    *at++ = kSequence;
    PutLength(at, 1 + LengthSize(name_size) + name_size + 2);
    *at++ = ASN_OBJECT_ID;
    PutLength(at, name_size);
    if (!ber.empty()) {
      at = std::copy(ber.begin(), ber.end(), at);
    } else {
      PutSubid(at, vp->name[0] * 40 + vp->name[1]);
      for (size_t k = 2; k < vp->name_length; ++k) PutSubid(at, vp->name[k]);
    }
    *at++ = ASN_NULL;
    *at++ = 0;
  }
}

}  // namespace

bool EncodeCommonRequest(const netsnmp_pdu& pdu, std::span<const u_char> community,
                         std::vector<u_char>& out, KnownNames known) {
  constexpr u_char kSequence = ASN_SEQUENCE | ASN_CONSTRUCTOR;
  if (pdu.version != SNMP_VERSION_1 && pdu.version != SNMP_VERSION_2c) return false;
  RequestSizes sizes;
  if (!SizeCommonRequest(pdu, known, sizes)) return false;
  const size_t message_size = 2 + IntSize(pdu.version) + 1 + LengthSize(community.size()) +
                              community.size() + 1 + LengthSize(sizes.pdu_size) + sizes.pdu_size;
  out.resize(1 + LengthSize(message_size) + message_size);
  u_char* at = out.data();
  *at++ = kSequence;
  PutLength(at, message_size);
  PutInt(at, pdu.version);
  *at++ = ASN_OCTET_STR;
  PutLength(at, community.size());
  at = std::copy(community.begin(), community.end(), at);
  PutCommonRequestPdu(at, pdu, known, sizes);
  return true;
}

bool EncodeCommonRequestPdu(const netsnmp_pdu& pdu, std::vector<u_char>& out, KnownNames known) {
  RequestSizes sizes;
  if (!SizeCommonRequest(pdu, known, sizes)) return false;
  out.resize(1 + LengthSize(sizes.pdu_size) + sizes.pdu_size);
  u_char* at = out.data();
  PutCommonRequestPdu(at, pdu, known, sizes);
  return true;
}

AskedName MakeAskedName(std::string text) {
  AskedName asked{std::move(text), {}};
  std::array<oid, MAX_OID_LEN> name;
  const size_t length = ParseOid(asked.text, name);
  const size_t size = length == 0 ? 0 : OidSize(name.data(), length);
  // Only a text written as FormatOid writes it can stand for a received name.
  if (size == 0 || FormatOid(name.data(), length) != asked.text) return asked;
  asked.ber.resize(size);
  u_char* at = asked.ber.data();
  PutSubid(at, name[0] * 40 + name[1]);
  for (size_t k = 2; k < length; ++k) PutSubid(at, name[k]);
  return asked;
}

namespace {

// A failed build as the library's build ends one: an error the session records, -1.
int BuildFailed(netsnmp_session* session) {
  if (session->s_snmp_errno == 0) {
    snmp_log(LOG_ERR, "snmp_build: unknown failure\n");
    session->s_snmp_errno = SNMPERR_BAD_ASN1_BUILD;
  }
  SET_SNMP_ERROR(session->s_snmp_errno);
  return -1;
}

}  // namespace

int BuildWithLibrary(netsnmp_session* session, netsnmp_pdu* pdu, u_char** pkt, size_t* pkt_len,
                     size_t* offset) {
  *offset = 0;
  if (snmp_build(pkt, pkt_len, offset, session, pdu) != 0) return -1;
  // Sessions encode in reverse (the library's default): the message ends the buffer. A request
  // the library chose to encode forward is not sent.
  if ((pdu->flags & UCD_MSG_FLAG_FORWARD_ENCODE) != 0) return -1;
  std::memmove(*pkt, *pkt + *pkt_len - *offset, *offset);
  return 0;
}

int BuildUsmRequest(netsnmp_session* session, netsnmp_pdu* pdu, u_char** pkt, size_t* pkt_len,
                    size_t* offset, KnownNames known, std::vector<u_char>& scratch) {
  // Anything but a reverse-encoded SNMPv3 GET or GETNEXT of the common form is the library's.
  if (pdu->version != SNMP_VERSION_3 || NETSNMP_RUNTIME_PROTOCOL_SKIP(pdu->version) ||
      (pdu->flags & (UCD_MSG_FLAG_BULK_TOOBIG | UCD_MSG_FLAG_FORWARD_ENCODE)) != 0 ||
      !netsnmp_ds_get_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_REVERSE_ENCODE) ||
      !EncodeCommonRequestPdu(*pdu, scratch, known)) {
    return BuildWithLibrary(session, pdu, pkt, pkt_len, offset);
  }
  *offset = 0;
  // The library's SNMPv3 build from here, with the PDU's bytes given: the fields a request
  // takes from its session, then the scoped PDU, the header and the security model's part.
  session->s_snmp_errno = 0;
  session->s_errno = 0;
  if (pdu->errstat == SNMP_DEFAULT_ERRSTAT) pdu->errstat = 0;
  if (pdu->errindex == SNMP_DEFAULT_ERRINDEX) pdu->errindex = 0;
  const auto fail = [session](int error) {
    session->s_snmp_errno = error;
    return BuildFailed(session);
  };
  if (pdu->securityEngineIDLen == 0 && session->securityEngineIDLen != 0) {
    snmpv3_clone_engineID(&pdu->securityEngineID, &pdu->securityEngineIDLen,
                          session->securityEngineID, session->securityEngineIDLen);
  }
  if (pdu->contextEngineIDLen == 0) {
    if (session->contextEngineIDLen != 0) {
      snmpv3_clone_engineID(&pdu->contextEngineID, &pdu->contextEngineIDLen,
                            session->contextEngineID, session->contextEngineIDLen);
    } else if (pdu->securityEngineIDLen != 0) {
      snmpv3_clone_engineID(&pdu->contextEngineID, &pdu->contextEngineIDLen, pdu->securityEngineID,
                            pdu->securityEngineIDLen);
    }
  }
  if (pdu->contextName == nullptr) {
    if (session->contextName == nullptr) return fail(SNMPERR_BAD_CONTEXT);
    pdu->contextName = ::strdup(session->contextName);
    if (pdu->contextName == nullptr) return fail(SNMPERR_GENERR);
    pdu->contextNameLen = session->contextNameLen;
  }
  if (pdu->securityModel == SNMP_DEFAULT_SECMODEL) {
    pdu->securityModel = session->securityModel;
    if (pdu->securityModel == SNMP_DEFAULT_SECMODEL) {
      pdu->securityModel = se_find_value_in_slist(
          "snmp_secmods", netsnmp_ds_get_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_SECMODEL));
      if (pdu->securityModel <= 0) pdu->securityModel = SNMP_SEC_MODEL_USM;
    }
  }
  if (pdu->securityNameLen == 0 && pdu->securityName == nullptr) {
    if (session->securityModel != SNMP_SEC_MODEL_TSM && session->securityNameLen == 0) {
      return fail(SNMPERR_BAD_SEC_NAME);
    }
    if (session->securityName != nullptr) {
      pdu->securityName = ::strdup(session->securityName);
      if (pdu->securityName == nullptr) return fail(SNMPERR_GENERR);
      pdu->securityNameLen = session->securityNameLen;
    } else {
      pdu->securityName = ::strdup("");
      session->securityName = ::strdup("");
    }
  }
  if (pdu->securityLevel == 0) {
    if (session->securityLevel == 0) return fail(SNMPERR_BAD_SEC_LEVEL);
    pdu->securityLevel = session->securityLevel;
  }
  const int ret = snmpv3_packet_realloc_rbuild(pkt, pkt_len, offset, session, pdu, scratch.data(),
                                               scratch.size());
  if (ret != -1) session->s_snmp_errno = ret;
  if (ret != 0) return BuildFailed(session);
  // The message ends the buffer; the session sends it from the start.
  std::memmove(*pkt, *pkt + *pkt_len - *offset, *offset);
  return 0;
}

int ParseCommunityMessage(netsnmp_session* session, netsnmp_pdu* pdu, u_char* data, size_t length) {
  session->s_snmp_errno = 0;
  session->s_errno = 0;
  pdu->transid = snmp_get_next_transid();
  pdu->version = session->version;
  std::array<u_char, COMMUNITY_MAX_LEN> community;
  size_t community_length = community.size();
  data = snmp_comstr_parse(data, &length, community.data(), &community_length, &pdu->version);
  if (data == nullptr) return -1;
  if (pdu->version != session->version) {
    session->s_snmp_errno = SNMPERR_BAD_VERSION;
    return -1;
  }
  pdu->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
  pdu->securityModel =
      pdu->version == SNMP_VERSION_1 ? SNMP_SEC_MODEL_SNMPv1 : SNMP_SEC_MODEL_SNMPv2c;
  std::free(pdu->community);
  pdu->community = nullptr;
  pdu->community_len = 0;
  if (community_length > 0) {
    pdu->community = static_cast<u_char*>(std::malloc(community_length));
    if (pdu->community == nullptr) return -1;
    std::memcpy(pdu->community, community.data(), community_length);
    pdu->community_len = community_length;
  }
  return snmp_pdu_parse(pdu, data, &length) < 0 ? -1 : 0;
}

namespace {

// The library's parse of an SNMPv3 message, step for step, with its checks, statistics and
// details, except that a GetResponse PDU of the common form is decoded by
// DecodeCommonResponsePdu. `length` is the message's; the library's own return codes.
int ParseV3(netsnmp_session* sess, netsnmp_pdu* pdu, u_char* data, size_t* length,
            UsmAnswer& answer) {
  constexpr u_char kSequence = ASN_SEQUENCE | ASN_CONSTRUCTOR;
  u_char type = 0;
  long ver = 0;
  long msg_sec_model = 0;
  size_t max_size_response = 0;
  std::array<u_char, SNMP_MAX_MSG_SIZE> tmp_buf;
  size_t tmp_buf_len = 0;
  u_char* const msg_data = data;
  const size_t msg_len = *length;

  data = asn_parse_sequence(data, length, &type, kSequence, "message");
  if (data == nullptr) {
    snmp_increment_statistic(STAT_SNMPINASNPARSEERRS);
    return SNMPERR_ASN_PARSE_ERR;
  }
  data = asn_parse_int(data, length, &type, &ver, sizeof(ver));
  if (data == nullptr) {
    snmp_set_detail("bad parse of version");
    snmp_increment_statistic(STAT_SNMPINASNPARSEERRS);
    return SNMPERR_ASN_PARSE_ERR;
  }
  pdu->version = ver;

  // msgGlobalData
  u_char* cp = data;
  size_t asn_len = *length;
  data = asn_parse_sequence(data, &asn_len, &type, kSequence, "msgGlobalData");
  if (data == nullptr) {
    snmp_increment_statistic(STAT_SNMPINASNPARSEERRS);
    return SNMPERR_ASN_PARSE_ERR;
  }
  *length -= static_cast<size_t>(data - cp);
  data = asn_parse_int(data, length, &type, &pdu->msgid, sizeof(pdu->msgid));
  if (data == nullptr || type != ASN_INTEGER) {
    snmp_set_detail("error parsing msgID");
    snmp_increment_statistic(STAT_SNMPINASNPARSEERRS);
    return SNMPERR_ASN_PARSE_ERR;
  }
  if (pdu->msgid < 0 || pdu->msgid > SNMP_MAX_PACKET_LEN) {
    snmp_log(LOG_ERR, "Received bad msgID (%ld %s %s).\n", pdu->msgid, pdu->msgid < 0 ? "<" : ">",
             pdu->msgid < 0 ? "0" : "2^31 - 1");
    snmp_increment_statistic(STAT_SNMPINASNPARSEERRS);
    return SNMPERR_ASN_PARSE_ERR;
  }
  data = asn_parse_int(data, length, &type, &pdu->msgMaxSize, sizeof(pdu->msgMaxSize));
  if (data == nullptr || type != ASN_INTEGER) {
    snmp_set_detail("error parsing msgMaxSize");
    snmp_increment_statistic(STAT_SNMPINASNPARSEERRS);
    return SNMPERR_ASN_PARSE_ERR;
  }
  if (pdu->msgMaxSize < SNMP_MIN_MAX_LEN) {
    snmp_log(LOG_ERR, "Received bad msgMaxSize (%lu < 484).\n",
             static_cast<unsigned long>(pdu->msgMaxSize));
    snmp_increment_statistic(STAT_SNMPINASNPARSEERRS);
    return SNMPERR_ASN_PARSE_ERR;
  }
  if (pdu->msgMaxSize > SNMP_MAX_PACKET_LEN) {
    snmp_log(LOG_ERR, "Received bad msgMaxSize (%lu > 2^31 - 1).\n",
             static_cast<unsigned long>(pdu->msgMaxSize));
    snmp_increment_statistic(STAT_SNMPINASNPARSEERRS);
    return SNMPERR_ASN_PARSE_ERR;
  }
  // A larger size than the session's own is not taken.
  if (sess->sndMsgMaxSize < static_cast<size_t>(pdu->msgMaxSize)) {
    pdu->msgMaxSize = static_cast<long>(sess->sndMsgMaxSize);
  }
  tmp_buf_len = tmp_buf.size();
  data = asn_parse_string(data, length, &type, tmp_buf.data(), &tmp_buf_len);
  if (data == nullptr || type != ASN_OCTET_STR || tmp_buf_len != 1) {
    snmp_set_detail("error parsing msgFlags");
    snmp_increment_statistic(STAT_SNMPINASNPARSEERRS);
    return SNMPERR_ASN_PARSE_ERR;
  }
  const u_char msg_flags = tmp_buf[0];
  if (msg_flags & SNMP_MSG_FLAG_RPRT_BIT) {
    pdu->flags |= SNMP_MSG_FLAG_RPRT_BIT;
  } else {
    pdu->flags &= ~static_cast<u_long>(SNMP_MSG_FLAG_RPRT_BIT);
  }
  data = asn_parse_int(data, length, &type, &msg_sec_model, sizeof(msg_sec_model));
  if (data == nullptr || type != ASN_INTEGER || msg_sec_model < 1 || msg_sec_model > 0x7fffffff) {
    snmp_set_detail("error parsing msgSecurityModel");
    snmp_increment_statistic(STAT_SNMPINASNPARSEERRS);
    return SNMPERR_ASN_PARSE_ERR;
  }
  snmp_secmod_def* sptr = find_sec_mod(static_cast<int>(msg_sec_model));
  if (sptr == nullptr) {
    snmp_log(LOG_WARNING, "unknown security model: %ld\n", msg_sec_model);
    snmp_increment_statistic(STAT_SNMPUNKNOWNSECURITYMODELS);
    return SNMPERR_UNKNOWN_SEC_MODEL;
  }
  pdu->securityModel = static_cast<int>(msg_sec_model);
  if ((msg_flags & SNMP_MSG_FLAG_PRIV_BIT) && !(msg_flags & SNMP_MSG_FLAG_AUTH_BIT)) {
    snmp_set_detail("invalid message, illegal msgFlags");
    snmp_increment_statistic(STAT_SNMPINVALIDMSGS);
    return SNMPERR_INVALID_MSG;
  }
  pdu->securityLevel = (msg_flags & SNMP_MSG_FLAG_AUTH_BIT)
                           ? ((msg_flags & SNMP_MSG_FLAG_PRIV_BIT) ? SNMP_SEC_LEVEL_AUTHPRIV
                                                                   : SNMP_SEC_LEVEL_AUTHNOPRIV)
                           : SNMP_SEC_LEVEL_NOAUTH;

  // msgSecurityParameters, checked and decrypted by the security model into `scoped`.
  u_char* const sec_params = data;
  pdu->contextEngineID = static_cast<u_char*>(std::calloc(1, SNMP_MAX_ENG_SIZE));
  pdu->contextEngineIDLen = SNMP_MAX_ENG_SIZE;
  pdu->securityEngineID = static_cast<u_char*>(std::calloc(1, SNMP_MAX_ENG_SIZE * 2));
  pdu->securityEngineIDLen = SNMP_MAX_ENG_SIZE * 2;
  pdu->securityName = static_cast<char*>(std::calloc(1, SNMP_MAX_SEC_NAME_SIZE));
  pdu->securityNameLen = SNMP_MAX_SEC_NAME_SIZE;
  if (pdu->securityName == nullptr || pdu->securityEngineID == nullptr ||
      pdu->contextEngineID == nullptr) {
    return SNMPERR_MALLOC;
  }
  size_t pdu_buf_len = SNMP_MAX_MSG_SIZE;
  if (pdu_buf_len < msg_len && pdu->securityLevel == SNMP_SEC_LEVEL_AUTHPRIV) {
    pdu_buf_len = msg_len;
  }
  answer.scoped.assign(pdu_buf_len, 0);
  cp = answer.scoped.data();
  if (sptr->decode == nullptr) {
    snmp_log(LOG_WARNING, "security service %ld can't decode packets\n", msg_sec_model);
    return -1;
  }
  snmp_secmod_incoming_params parms{};
  parms.msgProcModel = pdu->msgParseModel;
  parms.maxMsgSize = static_cast<size_t>(pdu->msgMaxSize);
  parms.secParams = sec_params;
  parms.secModel = static_cast<int>(msg_sec_model);
  parms.secLevel = pdu->securityLevel;
  parms.wholeMsg = msg_data;
  parms.wholeMsgLen = msg_len;
  parms.secEngineID = pdu->securityEngineID;
  parms.secEngineIDLen = &pdu->securityEngineIDLen;
  parms.secName = pdu->securityName;
  parms.secNameLen = &pdu->securityNameLen;
  parms.scopedPdu = &cp;
  parms.scopedPduLen = &pdu_buf_len;
  parms.maxSizeResponse = &max_size_response;
  parms.secStateRef = &pdu->securityStateRef;
  parms.sess = sess;
  parms.pdu = pdu;
  parms.msg_flags = msg_flags;
  const int ret_val = sptr->decode(&parms);
  if (ret_val != SNMPERR_SUCCESS) {
    // As much of the scoped PDU as can be read.
    if (cp != nullptr) cp = snmpv3_scopedPDU_parse(pdu, cp, &pdu_buf_len);
    if (cp != nullptr) snmp_pdu_parse(pdu, cp, &pdu_buf_len);
    return ret_val;
  }

  *length = pdu_buf_len;
  data = snmpv3_scopedPDU_parse(pdu, cp, length);
  if (data == nullptr) {
    snmp_log(LOG_WARNING, "security service %ld error parsing ScopedPDU\n", msg_sec_model);
    snmp_set_detail("error parsing PDU");
    snmp_increment_statistic(STAT_SNMPINASNPARSEERRS);
    return SNMPERR_ASN_PARSE_ERR;
  }
  // The PDU: a GetResponse of the common form is decoded here.
  if (pdu->command == SNMP_MSG_RESPONSE &&
      DecodeCommonResponsePdu({data, *length}, answer.head, *answer.bindings, answer.asked)) {
    pdu->flags |= UCD_MSG_FLAG_RESPONSE_PDU;
    pdu->reqid = answer.head.request_id;
    pdu->errstat = answer.head.error_status;
    pdu->errindex = answer.head.error_index;
    answer.decoded = true;
    return SNMPERR_SUCCESS;
  }
  if (snmp_pdu_parse(pdu, data, length) != SNMPERR_SUCCESS) {
    snmp_log(LOG_WARNING, "security service %ld error parsing ScopedPDU\n", msg_sec_model);
    snmp_set_detail("error parsing PDU");
    snmp_increment_statistic(STAT_SNMPINASNPARSEERRS);
    return SNMPERR_ASN_PARSE_ERR;
  }
  return SNMPERR_SUCCESS;
}

// The RFC 5343 context engine ID probe the library answers itself, as its parse does: a GET
// of snmpEngineID (or a GETNEXT before it) in the context "80 00 00 00 06" is answered with
// the local engine ID and goes no further.
int AnswerContextProbe(void* sessp, netsnmp_pdu* pdu, int result) {
  static const oid kEngineIdOid[] = {1, 3, 6, 1, 6, 3, 10, 2, 1, 1, 0};
  constexpr u_char kProbeContext[] = {0x80, 0x00, 0x00, 0x00, 0x06};
  if (netsnmp_ds_get_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_NO_DISCOVERY) ||
      pdu->command == SNMP_MSG_RESPONSE || pdu->contextEngineID == nullptr ||
      pdu->contextEngineIDLen != sizeof(kProbeContext) ||
      std::memcmp(pdu->contextEngineID, kProbeContext, sizeof(kProbeContext)) != 0) {
    return result;
  }
  const netsnmp_variable_list* vp = pdu->variables;
  const bool one = vp != nullptr && vp->next_variable == nullptr;
  const int order =
      one ? snmp_oid_compare(kEngineIdOid, std::size(kEngineIdOid), vp->name, vp->name_length) : 0;
  if (one && ((pdu->command == SNMP_MSG_GET && order == 0) ||
              (pdu->command == SNMP_MSG_GETNEXT && order > 0))) {
    netsnmp_pdu* reply = snmp_clone_pdu(pdu);
    snmp_free_varbind(reply->variables);
    reply->variables = nullptr;
    reply->command = SNMP_MSG_RESPONSE;
    reply->errstat = 0;
    reply->errindex = 0;
    std::array<u_char, SNMP_SEC_PARAM_BUF_SIZE> engine_id;
    const size_t engine_id_len = snmpv3_get_engineID(engine_id.data(), engine_id.size());
    if (engine_id_len != 0) {
      snmp_pdu_add_variable(reply, kEngineIdOid, std::size(kEngineIdOid), ASN_OCTET_STR,
                            engine_id.data(), engine_id_len);
      if (snmp_sess_send(sessp, reply) == 0) {
        snmp_free_pdu(reply);
        snmp_log(LOG_ERR, "sending a response to the context engineID probe failed\n");
      }
    } else {
      snmp_log(LOG_ERR, "failed to get our own engineID!\n");
    }
  } else {
    snmp_log(LOG_WARNING, "received an odd context engineID probe\n");
  }
  return SNMPERR_JUST_A_CONTEXT_PROBE;
}

}  // namespace

int ParseUsmMessage(void* sessp, netsnmp_session* session, netsnmp_pdu* pdu, u_char* data,
                    size_t length, UsmAnswer& answer) {
  answer.decoded = false;
  if (sessp == nullptr || session->version != SNMP_VERSION_3 ||
      NETSNMP_RUNTIME_PROTOCOL_SKIP_V3(session->version)) {
    return snmp_parse(static_cast<session_list*>(sessp), session, pdu, data, length);
  }
  session->s_snmp_errno = 0;
  session->s_errno = 0;
  pdu->transid = snmp_get_next_transid();
  pdu->version = session->version;
  int result = ParseV3(session, pdu, data, &length, answer);
  if (result != 0) {
    answer.decoded = false;
    // The security model handles its errors (a Report to answer, a key to forget).
    snmp_secmod_def* secmod = find_sec_mod(pdu->securityModel);
    if (secmod != nullptr && secmod->handle_report != nullptr) {
      secmod->handle_report(static_cast<session_list*>(sessp), snmp_sess_transport(sessp), session,
                            result, pdu);
    }
    if (pdu->securityStateRef != nullptr) {
      snmp_secmod_def* sptr = find_sec_mod(pdu->securityModel);
      if (sptr == nullptr) {
        snmp_log(LOG_ERR, "Can't find security model to free ptr: %d\n", pdu->securityModel);
      } else if (sptr->pdu_free_state_ref == nullptr) {
        snmp_log(LOG_ERR, "Security Model %d can't free state references\n", pdu->securityModel);
      } else {
        sptr->pdu_free_state_ref(pdu->securityStateRef);
      }
      pdu->securityStateRef = nullptr;
    }
  }
  if (!answer.decoded) result = AnswerContextProbe(sessp, pdu, result);
  if (result != 0) {
    answer.decoded = false;
    if (session->s_snmp_errno == 0) session->s_snmp_errno = SNMPERR_BAD_PARSE;
    SET_SNMP_ERROR(session->s_snmp_errno);
  }
  return result;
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
