// Received bindings decoded over earlier ones: whatever a reused binding held before, the result
// equals a fresh decoding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "varnel/snmp/answer_testing.h"
#include "varnel/snmp/netsnmp.h"

namespace varnel::snmp::internal {
namespace {

// Owns a library binding list built with the library's own calls.
class Bindings {
 public:
  // Frees the whole chain from the head. With nothing added, head_ is still null and the library's
  // loop has nothing to do.
  ~Bindings() { snmp_free_varbind(head_); }
  void Add(std::vector<oid> name, u_char type, const void* value, size_t len) {
    // The library copies the name and the value into the new binding, so the by-value vector and
    // the caller's buffers may go away afterwards. It appends at the tail, so list order is the
    // order of the Add calls, and the first call sets head_.
    snmp_varlist_add_variable(&head_, name.data(), name.size(), type, value, len);
  }
  // The bindings stay owned by this object, so the pointers are good only while it lives.
  const netsnmp_variable_list* head() const { return head_; }

 private:
  netsnmp_variable_list* head_ = nullptr;
};

// The value is a variant, so its comparison covers which alternative is held as well as the
// contents. An empty string and an empty byte vector therefore count as different.
bool Same(const VarBind& a, const VarBind& b) {
  return a.name == b.name && a.type == b.type && a.value == b.value;
}

// Nine bindings give 81 ordered pairs. They mix kinds whose decoded values use different
// alternatives, long and empty contents, and names of different lengths, so leftovers of an
// earlier value would show.
TEST(AssignVarBindTest, ReusedBindingEqualsAFreshDecodingInEveryOrder) {
  Bindings list;
  const long integer = -7;
  // Above INT32_MAX, so a decoding that passed through a signed 32-bit value would show up as
  // negative.
  const u_long counter = 4000000000UL;
  const std::string text = "a longer octet string than any inline buffer would hold";
  const u_char address[4] = {10, 0, 0, 254};
  const oid object[] = {1, 3, 6, 1, 4, 1, 99999, 1, 2, 3};
  // The library's struct holds the high word first: {1, 2} is 1 * 2^32 + 2 = 4294967298, the
  // number checked at the end of this test.
  const struct counter64 big = {1, 2};
  // The order of these calls matters: the checks on exact values below pick items 0, 3, 4 and 7 by
  // position.
  list.Add({1, 3, 6, 1, 2, 1, 1, 5, 0}, ASN_OCTET_STR, text.data(), text.size());
  list.Add({1, 3, 6, 1, 2, 1, 1, 3, 0}, ASN_TIMETICKS, &counter, sizeof counter);
  list.Add({1, 3, 6, 1, 4, 1, 99999, 1, 1, 2, 1, 1000}, ASN_INTEGER, &integer, sizeof integer);
  list.Add({1, 3}, ASN_IPADDRESS, address, sizeof address);
  // The length of an object identifier value is given in bytes, not in sub-identifiers: ten times
  // the size of an oid here.
  list.Add({1, 3, 6}, ASN_OBJECT_ID, object, sizeof object);
  // Same type as the long text above but with no bytes. Decoded over that text, it must leave an
  // empty value rather than the old one.
  list.Add({1, 3, 6, 1}, ASN_OCTET_STR, "", 0);
  list.Add({1, 3, 6, 2}, SNMP_NOSUCHINSTANCE, nullptr, 0);
  list.Add({1, 3, 6, 3}, ASN_COUNTER64, &big, sizeof big);
  list.Add({1, 3, 6, 4}, ASN_IPADDRESS, address, 3);  // a malformed address: empty text
  std::vector<const netsnmp_variable_list*> items;
  // The pointers lead into the list's own nodes, so the list must outlive this vector.
  for (const auto* vp = list.head(); vp != nullptr; vp = vp->next_variable) items.push_back(vp);

  // Every binding decoded over every other one (and over itself).
  for (const auto* before : items) {
    for (const auto* after : items) {
      VarBind reused;
      // The first call only leaves old contents behind; the second has to replace all of them.
      AssignVarBind(before, reused);
      AssignVarBind(after, reused);
      const VarBind fresh = ToVarBind(after);
      EXPECT_TRUE(Same(reused, fresh))
          << FormatOid(before->name, before->name_length) << " then " << fresh.name;
    }
  }
  // The pairs above would also agree if both ways of decoding were wrong alike, so a few results
  // are checked against written-out values.
  const VarBind first = ToVarBind(items[0]);
  EXPECT_EQ(first.name, ".1.3.6.1.2.1.1.5.0");
  EXPECT_EQ(std::get<Bytes>(first.value), Bytes(text.begin(), text.end()));
  EXPECT_EQ(std::get<std::string>(ToVarBind(items[3]).value), "10.0.0.254");
  EXPECT_EQ(std::get<std::string>(ToVarBind(items[4]).value), ".1.3.6.1.4.1.99999.1.2.3");
  EXPECT_EQ(std::get<uint64_t>(ToVarBind(items[7]).value), (uint64_t{1} << 32) | 2);
}

// A recycled list is handed over on the next take, which leaves nothing for the take after it. Its
// elements keep their old contents, so whoever decodes into them must overwrite every field, as
// the test above requires.
TEST(AssignVarBindTest, RecycledListsComeBackOnce) {
  std::vector<VarBind> list(3);
  list[0].name = "kept";
  RecycleBindings(std::move(list));
  std::vector<VarBind> again = TakeRecycledBindings();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].name, "kept");
  EXPECT_TRUE(TakeRecycledBindings().empty());
  RecycleBindings({});  // nothing to keep
  EXPECT_TRUE(TakeRecycledBindings().empty());
}

// BER elements for hand-made answers.
Bytes Tlv(uint8_t tag, const Bytes& contents) {
  // Braces make a vector of one byte, the tag; parentheses would make a vector of that many zero
  // bytes.
  Bytes out{tag};
  const size_t n = contents.size();
  // Up to 127 the length is a single byte. From 128 to 255 it is 0x81 and one byte, and above that
  // 0x82 and two bytes, high byte first: 300 is 0x012C, written 82 01 2C. Contents must stay under
  // 65536 bytes, since higher length bits are not written.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

// Joins encoded parts in order without any framing; callers wrap the result in Tlv when it needs a
// tag and a length.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An SNMPv2c GetResponse with request id 0x1234, the given error status and bindings (each
// an encoded name and value).
Bytes Answer(const std::vector<Bytes>& bindings, uint8_t error_status = 0) {
  // Each binding gets its own sequence header here, so callers pass only the name element followed
  // by the value element. No bindings gives an empty list.
  Bytes list;
  for (const Bytes& b : bindings) list = Cat({list, Tlv(0x30, b)});
  // Lengths come out right because the message is built from the inside outwards. Version 1 on the
  // wire means SNMPv2c. The error status takes one byte, so values from 0x80 up would read as
  // negative.
  return Tlv(0x30, Cat({Tlv(ASN_INTEGER, {1}), Tlv(ASN_OCTET_STR, {'p', 'u', 'b'}),
                        Tlv(SNMP_MSG_RESPONSE,
                            Cat({Tlv(ASN_INTEGER, {0x12, 0x34}), Tlv(ASN_INTEGER, {error_status}),
                                 Tlv(ASN_INTEGER, {0}), Tlv(0x30, list)}))}));
}

// Takes contents already in BER, where the first sub-identifier joins two numbers: 0x2B is 43 = 1
// * 40 + 3, which gives .1.3.
Bytes Name(const Bytes& encoded) { return Tlv(ASN_OBJECT_ID, encoded); }

// One binding of every type the decoder takes, at the edges of each type's range.
std::vector<Bytes> EveryCommonType() {
  // .1.3.6.1.4.1.4294967295.7
  const Bytes name = {0x2B, 6, 1, 4, 1, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 7};
  // The test below picks entries by position, so new ones belong at the end. Joined first
  // sub-identifiers split at 40 and 80: 0x27 is 39, so .0.39; 0x28 is 40, so .1.0; 0x4F is 79, so
  // .1.39; 0x50 is 80, so .2.0. From 80 up the root stays 2: 0x88 0x37 is 8 * 128 + 55 = 1079, so
  // .2.999.
  return {
      Cat({Name(name), Tlv(ASN_INTEGER, {0x80, 0, 0, 0})}),              // INT32_MIN
      Cat({Name(name), Tlv(ASN_INTEGER, {0x7F, 0xFF, 0xFF, 0xFF})}),     // INT32_MAX
      Cat({Name(name), Tlv(ASN_INTEGER, {0xFF})}),                       // -1
      Cat({Name(name), Tlv(ASN_COUNTER, {0, 0xFF, 0xFF, 0xFF, 0xFF})}),  // leading zero
      Cat({Name(name), Tlv(ASN_GAUGE, {0xFF, 0xFF})}),                   // no sign
      Cat({Name(name), Tlv(ASN_TIMETICKS, {0})}),
      Cat({Name(name), Tlv(ASN_COUNTER64, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}),
      Cat({Name(name), Tlv(ASN_COUNTER64, {1, 0, 0, 0, 0})}),
      Cat({Name(name), Tlv(ASN_OCTET_STR, Bytes(300, 'x'))}),  // a two-byte length
      Cat({Name(name), Tlv(ASN_OCTET_STR, {})}),
      Cat({Name(name), Tlv(ASN_IPADDRESS, {192, 168, 0, 1})}),
      Cat({Name(name), Tlv(ASN_OBJECT_ID, {0x88, 0x37, 1})}),  // .2.999.1
      Cat({Name({0x27, 5}), Tlv(ASN_OBJECT_ID, {0x4F})}),      // .0.39.5 = .1.39
      Cat({Name({0x50, 5}), Tlv(ASN_OBJECT_ID, {0x28})}),      // .2.0.5 = .1.0
      Cat({Name(name), Tlv(ASN_NULL, {})}),
      Cat({Name(name), Tlv(SNMP_NOSUCHOBJECT, {})}),
      Cat({Name(name), Tlv(SNMP_NOSUCHINSTANCE, {})}),
      Cat({Name(name), Tlv(SNMP_ENDOFMIBVIEW, {})}),
  };
}

TEST(DecodeCommonResponseTest, EqualsTheLibraryForEveryTypeOverAnyEarlierBindings) {
  // A nonzero error status together with bindings: the head must report the 5 and the bindings
  // must still be decoded.
  const Bytes packet = Answer(EveryCommonType(), 5);
  AnswerHead head;
  std::vector<VarBind> fresh;
  ASSERT_TRUE(DecodeCommonResponse(packet, head, fresh));
  EXPECT_EQ(head.request_id, 0x1234);
  EXPECT_EQ(head.error_status, 5);
  ASSERT_EQ(fresh.size(), EveryCommonType().size());
  EXPECT_EQ(fresh[0].name, ".1.3.6.1.4.1.4294967295.7");
  EXPECT_EQ(std::get<int64_t>(fresh[0].value), INT32_MIN);
  // The wire form has five bytes, 00 FF FF FF FF. The leading zero keeps the number positive and
  // must not count towards the 32-bit limit.
  EXPECT_EQ(std::get<uint64_t>(fresh[3].value), 0xFFFFFFFFu);
  EXPECT_EQ(std::get<uint64_t>(fresh[6].value), UINT64_MAX);
  EXPECT_EQ(std::get<std::string>(fresh[10].value), "192.168.0.1");
  EXPECT_EQ(std::get<std::string>(fresh[11].value), ".2.999.1");
  EXPECT_EQ(fresh[12].name, ".0.39.5");
  EXPECT_EQ(fresh[13].name, ".2.0.5");
  EXPECT_EQ(std::get<std::string>(fresh[13].value), ".1.0");
  // An empty string means that the decoder and the library agree; otherwise the text goes into the
  // failure message.
  EXPECT_EQ(DecoderDisagreement(packet, fresh), "");

  // Over a list holding every binding in the reverse order (each kind over another), a
  // longer one and a shorter one.
  for (size_t extra : {size_t{0}, size_t{3}}) {
    std::vector<VarBind> reused = fresh;
    // With 18 bindings, position i now holds what was at 17 - i, so no binding is decoded over its
    // own earlier copy.
    std::reverse(reused.begin(), reused.end());
    // With three extra elements the list has 21 entries, and decoding has to cut it back to 18.
    reused.resize(reused.size() + extra);
    EXPECT_EQ(DecoderDisagreement(packet, reused), "");
    EXPECT_EQ(reused.size(), fresh.size());
  }
  // Two old elements, so the decoder has to reuse these and append the other sixteen.
  std::vector<VarBind> shorter(fresh.begin(), fresh.begin() + 2);
  EXPECT_EQ(DecoderDisagreement(packet, shorter), "");
}

// What the decoder leaves to the library: forms it does not take (the library decides, and
// may accept them) and packets the library drops.
TEST(DecodeCommonResponseTest, LeavesOtherFormsToTheLibrary) {
  const Bytes name = Name({0x2B, 6, 1});
  const Bytes good = Answer({Cat({name, Tlv(ASN_INTEGER, {1})})});
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes v1 = good;
  // Offsets in this short message: the outer tag and length take bytes 0 and 1, and the version
  // element bytes 2 to 4. The community element takes 5 to 9, so the PDU tag is at 10. This holds
  // only while the outer length fits in one byte.
  v1[4] = 0;  // version 0
  Bytes request = good;
  // Stops the test if the layout made by Answer changes, instead of patching some unrelated byte.
  ASSERT_EQ(request[10], SNMP_MSG_RESPONSE);
  request[10] = SNMP_MSG_GET;
  // The forms sit just past a limit. Five bytes 01 00 00 00 00 make 2^32. 0x90 followed by three
  // 0x80 and a zero is 16 * 2^28, also 2^32. A name of 128 one-byte elements has 129
  // sub-identifiers because the first byte holds two, one more than the library's maximum of 128.
  const struct {
    const char* what;
    Bytes packet;
    bool library_accepts;
  } cases[] = {
      {"a byte after the message", trailing, true},
      {"SNMPv1", v1, false},
      {"an Integer of 5 bytes", Answer({Cat({name, Tlv(ASN_INTEGER, {1, 0, 0, 0, 0})})}), true},
      {"a Counter32 over 32 bits", Answer({Cat({name, Tlv(ASN_COUNTER, {1, 0, 0, 0, 0})})}), true},
      {"an empty Integer", Answer({Cat({name, Tlv(ASN_INTEGER, {})})}), false},
      {"an empty Counter64", Answer({Cat({name, Tlv(ASN_COUNTER64, {})})}), true},
      {"an Opaque", Answer({Cat({name, Tlv(ASN_OPAQUE, {1, 2})})}), true},
      {"an address of 3 bytes", Answer({Cat({name, Tlv(ASN_IPADDRESS, {1, 2, 3})})}), false},
      {"an empty name", Answer({Cat({Name({}), Tlv(ASN_NULL, {})})}), true},
      {"a sub-identifier of 6 bytes",
       Answer({Cat({Name({0x2B, 0x80, 0x80, 0x80, 0x80, 0x80, 1}), Tlv(ASN_NULL, {})})}), true},
      {"a sub-identifier over 32 bits",
       Answer({Cat({Name({0x2B, 0x90, 0x80, 0x80, 0x80, 0}), Tlv(ASN_NULL, {})})}), false},
      {"a name of 129 sub-identifiers", Answer({Cat({Name(Bytes(128, 1)), Tlv(ASN_NULL, {})})}),
       false},
      {"a binding with a byte after its value",
       Answer({Cat({name, Tlv(ASN_INTEGER, {1}), Bytes{0}})}), false},
  };
  for (const auto& c : cases) {
    AnswerHead head;
    std::vector<VarBind> out;
    // False here means "ask the library", not "bad packet", which is why the library's verdict is
    // a separate column.
    EXPECT_FALSE(DecodeCommonResponse(c.packet, head, out)) << c.what;
    EXPECT_EQ(LibraryDecode(c.packet).has_value(), c.library_accepts) << c.what;
  }
  AnswerHead head;
  std::vector<VarBind> out;
  // The unchanged packet is taken, so the refusals above come from the changes made to it. The
  // request differs from it only in the PDU tag.
  EXPECT_TRUE(DecodeCommonResponse(good, head, out));
  EXPECT_FALSE(DecodeCommonResponse(request, head, out));
}

// Every packet one byte away from a good one, and every cut of it: wherever the decoder takes
// the packet, it gives what the library gives, also when told the names the request asked for
// (the good answer's), and it says the names are as asked exactly when they are.
TEST(DecodeCommonResponseTest, EqualsTheLibraryOnEveryNearbyPacket) {
  const Bytes good = Answer(EveryCommonType());
  const std::optional<DecodedAnswer> library = LibraryDecode(good);
  ASSERT_TRUE(library);
  std::vector<AskedName> asked;
  // Names are taken from the library's decoding, so they are in the text form the decoder is
  // compared with.
  for (const VarBind& vb : library->variables) asked.push_back(MakeAskedName(vb.name));
  // Kept across all iterations on purpose: each packet is decoded over whatever the one before it
  // left, including one that was refused.
  std::vector<VarBind> reused;
  int decoded = 0;
  int pdu_decoded = 0;
  // The PDU on its own, as in an SNMPv3 scoped PDU, also with padding after it.
  Bytes header = good;
  // In and out: the call receives the bytes available and the room for the community, and lowers
  // or sets them as it parses. It returns the position just after the community, where the PDU
  // starts.
  size_t rest = header.size();
  std::array<u_char, COMMUNITY_MAX_LEN> community;
  size_t community_length = community.size();
  long version = 0;
  const u_char* pdu_start =
      snmp_comstr_parse(header.data(), &rest, community.data(), &community_length, &version);
  ASSERT_NE(pdu_start, nullptr);
  const auto pdu_at = static_cast<size_t>(pdu_start - header.data());
  for (size_t i = 0; i < good.size(); ++i) {
    // Small lengths and tags, the sequence and response tags, and bytes with the high bit set that
    // change the form of a length or continue a sub-identifier. Where the value equals the byte
    // already there, the good packet itself is tested.
    for (int b : {0x00, 0x01, 0x02, 0x04, 0x05, 0x06, 0x30, 0x41, 0x46, 0x7F, 0x80, 0x81, 0x82,
                  0x84, 0xA2, 0xFF}) {
      Bytes packet = good;
      packet[i] = static_cast<uint8_t>(b);
      AnswerHead head;
      std::vector<VarBind> probe;
      // Decoded into a list of its own, so that counting does not disturb the state of the reused
      // one.
      decoded += DecodeCommonResponse(packet, head, probe) ? 1 : 0;
      ASSERT_EQ(DecoderDisagreement(packet, reused), "") << "byte " << i << " = " << b;
      ASSERT_EQ(DecoderDisagreement(packet, reused, asked), "") << "byte " << i << " = " << b;
      for (const Bytes& padding : {Bytes{}, Bytes{0x00, 0x00, 0x00}, Bytes{0x30, 0x82, 0xFF}}) {
        // The offset comes from the good packet. For changes before it the PDU is therefore the
        // unchanged one, even if the altered header could no longer be parsed.
        Bytes pdu(packet.begin() + static_cast<std::ptrdiff_t>(pdu_at), packet.end());
        pdu.insert(pdu.end(), padding.begin(), padding.end());
        pdu_decoded += DecodeCommonResponsePdu(pdu, head, probe) ? 1 : 0;
        ASSERT_EQ(PduDecoderDisagreement(pdu, reused, asked), "")
            << "PDU, byte " << i << " = " << b << ", " << padding.size() << " more";
      }
    }
    // Keeps the first i bytes, from the empty packet to one that lacks only its last byte.
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(i));
    ASSERT_EQ(DecoderDisagreement(cut, reused), "") << "cut at " << i;
    ASSERT_EQ(DecoderDisagreement(cut, reused, asked), "") << "cut at " << i;
  }
  // Two decoders that refuse everything would also never disagree with the library, so some
  // packets must have been taken.
  EXPECT_GT(decoded, 0);
  EXPECT_GT(pdu_decoded, 0);
}

// A name stands for received bytes only when written as the decoder writes names; the answer
// says its names are as asked only when every one is, one for one.
TEST(DecodeCommonResponseTest, NamesAsAskedOnlyForTheSameNamesInTheSameTexts) {
  const Bytes good = Answer(EveryCommonType());
  const std::optional<DecodedAnswer> library = LibraryDecode(good);
  ASSERT_TRUE(library);
  std::vector<std::string> names;
  for (const VarBind& vb : library->variables) names.push_back(vb.name);
  ASSERT_GE(names.size(), 2u);
  const std::string& first = names[0];
  EXPECT_FALSE(MakeAskedName(first).ber.empty());
  for (const std::string& other :
       std::vector<std::string>{first.substr(1), ".1.03.6", ".1.3.6.", "1", ".3.1.2"}) {
    // No contents are given for a missing leading dot, a leading zero, a trailing dot or a root
    // above 2. If such a text were matched to received bytes, the answer would carry a spelling
    // the decoder does not write.
    EXPECT_TRUE(MakeAskedName(other).ber.empty()) << other;
  }

  // Replaces the name at one position. A position equal to the number of names replaces nothing,
  // which is how the unchanged list is made.
  const auto texts_with = [&](size_t at, std::string text) {
    std::vector<AskedName> asked;
    for (const std::string& name : names) asked.push_back(MakeAskedName(name));
    if (at < asked.size()) asked[at] = MakeAskedName(std::move(text));
    return asked;
  };
  std::vector<AskedName> shorter;
  // Leaves out the last name; adding one to i avoids subtracting from an unsigned size.
  for (size_t i = 0; i + 1 < names.size(); ++i) shorter.push_back(MakeAskedName(names[i]));
  std::vector<AskedName> swapped = texts_with(names.size(), "");
  // Sixteen of the 18 names are the same, and swapping two equal ones would change nothing. The
  // first different one is .0.39.5 at position 12.
  const auto other = std::ranges::find_if(names, [&](const std::string& n) { return n != first; });
  ASSERT_NE(other, names.end());
  std::swap(swapped[0], swapped[static_cast<size_t>(other - names.begin())]);
  const struct {
    const char* what;
    std::vector<AskedName> asked;
    bool as_asked;
  } cases[] = {
      {"the same names", texts_with(names.size(), ""), true},
      {"nothing asked", {}, false},
      {"one name without its leading dot", texts_with(0, first.substr(1)), false},
      {"one other name", texts_with(1, ".1.3.6.1.9"), false},
      {"two names swapped", swapped, false},
      {"one name fewer", shorter, false},
  };
  for (const auto& c : cases) {
    AnswerHead head;
    std::vector<VarBind> out;
    // Names that do not match only clear the flag; the packet is still decoded.
    ASSERT_TRUE(DecodeCommonResponse(good, head, out, c.asked)) << c.what;
    EXPECT_EQ(head.names_as_asked, c.as_asked) << c.what;
    std::vector<VarBind> reused;
    EXPECT_EQ(DecoderDisagreement(good, reused, c.asked), "") << c.what;
  }
}

// A GET or GETNEXT as the engine sends it, and the library's own encoding of it.
struct Request {
  int command = SNMP_MSG_GET;
  long reqid = 1;
  std::vector<std::vector<oid>> names;
};

Bytes LibraryEncoding(const Request& r, std::string_view community) {
  netsnmp_session session;
  snmp_sess_init(&session);
  session.version = SNMP_VERSION_2c;
  // The session only borrows these bytes. It is never opened or closed here, so nothing tries to
  // free them, and the length is given because a string_view need not end in a zero.
  session.community = reinterpret_cast<u_char*>(const_cast<char*>(community.data()));
  session.community_len = community.size();
  netsnmp_pdu* pdu = snmp_pdu_create(r.command);
  pdu->version = SNMP_VERSION_2c;
  pdu->reqid = r.reqid;
  for (const auto& name : r.names) snmp_add_null_var(pdu, name.data(), name.size());
  size_t size = 64;  // small, so that the library grows it
  // Must come from malloc, because the library may reallocate it. The build takes the address of
  // the pointer for that reason, and only the final pointer may be freed.
  auto* buf = static_cast<u_char*>(std::malloc(size));
  size_t length = 0;
  Bytes out;
  // Zero means success. On failure the result stays empty, which cannot equal a real message in
  // the comparisons.
  if (BuildWithLibrary(&session, pdu, &buf, &size, &length) == 0) out.assign(buf, buf + length);
  std::free(buf);
  snmp_free_pdu(pdu);
  return out;
}

// Builds the same PDU as LibraryEncoding. A refusal comes back as nullopt, so it cannot be
// mistaken for an encoding.
std::optional<Bytes> OwnEncoding(const Request& r, std::string_view community) {
  netsnmp_pdu* pdu = snmp_pdu_create(r.command);
  pdu->version = SNMP_VERSION_2c;
  pdu->reqid = r.reqid;
  for (const auto& name : r.names) snmp_add_null_var(pdu, name.data(), name.size());
  std::vector<u_char> out;
  const bool ok = EncodeCommonRequest(
      *pdu, {reinterpret_cast<const u_char*>(community.data()), community.size()}, out);
  snmp_free_pdu(pdu);
  if (!ok) return std::nullopt;
  return Bytes(out.begin(), out.end());
}

TEST(EncodeCommonRequestTest, GivesTheLibrarysBytes) {
  std::vector<std::vector<oid>> fifty;
  // Each binding takes 20 bytes, so the list of 50 is 1000 bytes long and its length must be
  // written as 82 03 E8.
  for (oid i = 0; i < 50; ++i) fifty.push_back({1, 3, 6, 1, 4, 1, 99999, 1, 1, 2, 1, 1000 + i});
  // The first two numbers are joined as 2 * 40 + (0xFFFFFFFF - 80) = 0xFFFFFFFF, the largest that
  // fits in 32 bits. The pairs 127 and 128, then 16383 and 16384, lie on both sides of the step
  // from one byte to two and from two to three.
  const std::vector<oid> widest = {2, 0xFFFFFFFF - 80, 0xFFFFFFFF, 0, 127, 128, 16383, 16384};
  std::vector<oid> longest(MAX_OID_LEN, 0xFFFFFFFF);
  // The first two numbers must fit the joined form. Under root 1 the second may be at most 39,
  // giving 40 + 39 = 79 in one byte; the other 126 take five bytes each, 631 in all.
  longest[0] = 1;
  longest[1] = 39;
  // The request ids probe integer lengths too: 128 and 255 need a leading zero byte to stay
  // positive, 128 being 00 80, and 65536 takes three bytes.
  const struct {
    const char* what;
    Request request;
    std::string community;
  } cases[] = {
      {"one name", {SNMP_MSG_GET, 1, {{1, 3, 6, 1, 2, 1, 1, 5, 0}}}, "public"},
      {"a walk step", {SNMP_MSG_GETNEXT, 0x7FFFFFFF, {{1, 3, 6, 1, 2, 1, 2, 2, 1, 2}}}, "public"},
      {"fifty names: long lengths", {SNMP_MSG_GET, 128, fifty}, "public"},
      {"the widest sub-identifiers", {SNMP_MSG_GET, 255, {widest, {0, 0}, {2, 999, 3}}}, "c"},
      {"the longest name", {SNMP_MSG_GET, 65536, {longest}}, std::string(200, 'x')},
      {"no names, no community", {SNMP_MSG_GET, 0, {}}, ""},
  };
  for (const auto& c : cases) {
    const std::optional<Bytes> own = OwnEncoding(c.request, c.community);
    ASSERT_TRUE(own.has_value()) << c.what;
    EXPECT_EQ(*own, LibraryEncoding(c.request, c.community)) << c.what;
  }
}

// Names known with their BER contents are written from them, only for bindings whose names
// are those very words: the bytes are the library's whatever the known contents say otherwise.
TEST(EncodeCommonRequestTest, KnownNamesOnlyForTheSameWords) {
  std::vector<std::vector<oid>> words;
  // The last number makes every name unique, and with an even count the reversed list has a
  // different name at each position. The check for unequal bytes at the end depends on this.
  for (oid i = 0; i < 50; ++i) words.push_back({1, 3, 6, 1, 4, 1, 99999, 11, 1, 1 + i % 7, 1 + i});
  const Request request{SNMP_MSG_GET, 77, words};
  const Bytes library = LibraryEncoding(request, "public");
  // These spans point into `words` itself, and bindings are matched by that address, so `words`
  // must not change from here on.
  std::vector<std::span<const oid>> names(words.begin(), words.end());
  std::vector<AskedName> asked;
  for (const auto& w : words) asked.push_back(MakeAskedName(FormatOid(w.data(), w.size())));
  // Another name's contents at every position: taken only where the words are the same.
  std::vector<AskedName> wrong(asked.rbegin(), asked.rend());
  std::vector<AskedName> none(asked.size());  // texts that give no contents
  // Equal numbers at other addresses, to tell matching by address from matching by contents.
  const std::vector<std::vector<oid>> copies = words;
  std::vector<std::span<const oid>> copy_names(copies.begin(), copies.end());

  auto encode = [&](KnownNames known) -> Bytes {
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
    pdu->version = SNMP_VERSION_2c;
    pdu->reqid = request.reqid;
    for (const auto& w : words) snmp_add_null_var(pdu, w.data(), w.size());
    // The bindings point at `words`, as a request's bindings point at interned names.
    size_t i = 0;
    for (netsnmp_variable_list* vp = pdu->variables; vp != nullptr; vp = vp->next_variable) {
      vp->name = const_cast<oid*>(words[i++].data());
    }
    std::vector<u_char> out;
    const std::string_view community = "public";
    const bool ok = EncodeCommonRequest(
        *pdu, {reinterpret_cast<const u_char*>(community.data()), community.size()}, out, known);
    // Point each name back at the binding's own storage before freeing: the library frees a name
    // that is not name_loc, and these belong to `words`.
    for (netsnmp_variable_list* vp = pdu->variables; vp != nullptr; vp = vp->next_variable) {
      vp->name = vp->name_loc;
    }
    snmp_free_pdu(pdu);
    EXPECT_TRUE(ok);
    return Bytes(out.begin(), out.end());
  };
  EXPECT_EQ(encode({names, asked}), library) << "the same words";
  // The contents offered are wrong, yet the bytes are right: the addresses do not match, so the
  // names are encoded from their numbers.
  EXPECT_EQ(encode({copy_names, wrong}), library) << "equal words elsewhere";
  EXPECT_EQ(encode({names, none}), library) << "no contents known";
  // Only the first ten names are offered; the other forty bindings are encoded from their numbers.
  EXPECT_EQ(encode({std::span(names).first(10), asked}), library) << "fewer names known";
  // Shows that known contents are really used. An encoder that ignored them would pass all the
  // checks above.
  EXPECT_NE(encode({names, wrong}), library) << "the contents are what is written";
}

TEST(EncodeCommonRequestTest, LeavesOtherRequestsToTheLibrary) {
  // Names outside the joined form cannot be written unambiguously: 0.40 would give 0 * 40 + 40 =
  // 40, the same byte as 1.0. The shifted values are 2^32 and 2^40, past the 32-bit limit.
  const struct {
    const char* what;
    Request request;
  } cases[] = {
      {"a first sub-identifier over 2", {SNMP_MSG_GET, 1, {{3, 1}}}},
      {"0.40", {SNMP_MSG_GET, 1, {{0, 40}}}},
      {"a single sub-identifier", {SNMP_MSG_GET, 1, {{1}}}},
      {"a sub-identifier over 32 bits", {SNMP_MSG_GET, 1, {{1, 3, oid{1} << 32}}}},
      {"a request id over 32 bits", {SNMP_MSG_GET, long{1} << 40, {{1, 3}}}},
      {"a GETBULK", {SNMP_MSG_GETBULK, 1, {{1, 3}}}},
  };
  for (const auto& c : cases) EXPECT_FALSE(OwnEncoding(c.request, "public")) << c.what;
}

// An SNMPv3 request (noAuthNoPriv, so that the bytes do not vary) is built into the bytes the
// library's own build gives, with the same fields taken from the session; requests that are not
// of the common form are the library's.
TEST(BuildUsmRequestTest, GivesTheLibrarysBytes) {
  // Has to come first: the library's security models, needed to build an SNMPv3 message, are
  // registered during initialization.
  InitLibrary();
  std::vector<std::vector<oid>> fifty;
  for (oid i = 0; i < 50; ++i) fifty.push_back({1, 3, 6, 1, 4, 1, 99999, 11, 1, 1 + i % 7, 1 + i});
  std::vector<std::span<const oid>> names(fifty.begin(), fifty.end());
  std::vector<AskedName> asked;
  for (const auto& w : fifty) asked.push_back(MakeAskedName(FormatOid(w.data(), w.size())));
  u_char engine_id[] = {0x80, 0x00, 0x1f, 0x88, 0x80, 0x01, 0x02, 0x03, 0x04};
  char user[] = "reader";
  char context[] = "";
  netsnmp_session session;
  // Fills the session with defaults, so the fields set below must come after it. They point at
  // local arrays, which the session only borrows.
  snmp_sess_init(&session);
  session.version = SNMP_VERSION_3;
  session.securityModel = SNMP_SEC_MODEL_USM;
  session.securityLevel = SNMP_SEC_LEVEL_NOAUTH;
  session.securityName = user;
  session.securityNameLen = std::strlen(user);
  session.securityEngineID = engine_id;
  session.securityEngineIDLen = sizeof(engine_id);
  session.contextName = context;
  session.contextNameLen = 0;

  const struct {
    const char* what;
    int command;
    std::vector<std::vector<oid>> names;
    bool known;  // the bindings point at `fifty`, whose contents are known
    bool common;
  } cases[] = {
      {"one name", SNMP_MSG_GET, {{1, 3, 6, 1, 2, 1, 1, 5, 0}}, false, true},
      {"a walk step", SNMP_MSG_GETNEXT, {{1, 3, 6, 1, 2, 1, 2, 2, 1, 2}}, false, true},
      {"fifty known names", SNMP_MSG_GET, fifty, true, true},
      {"no names (a discovery probe)", SNMP_MSG_GET, {}, false, true},
      {"a GETBULK", SNMP_MSG_GETBULK, {{1, 3, 6, 1}}, false, false},
      {"a binding with a value", SNMP_MSG_GET, {{1, 3, 6, 1, 2, 1, 1, 5, 0}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    netsnmp_pdu* own = snmp_pdu_create(c.command);
    own->version = SNMP_VERSION_3;
    own->reqid = 4242;
    // Both ids are fixed before the PDU is cloned, so the two builds cannot differ in them.
    own->msgid = 1717;
    for (const auto& name : c.names) {
      // Only the GET marked as not common gets a value. The GETBULK keeps null bindings, so its
      // command is the reason for leaving it to the library.
      if (c.common || c.command != SNMP_MSG_GET) {
        snmp_add_null_var(own, name.data(), name.size());
      } else {
        const long value = 7;
        snmp_pdu_add_variable(own, name.data(), name.size(), ASN_INTEGER, &value, sizeof(value));
      }
    }
    if (c.command == SNMP_MSG_GETBULK) {
      own->non_repeaters = 0;
      own->max_repetitions = 10;
    }
    if (c.known) {
      size_t i = 0;
      for (netsnmp_variable_list* vp = own->variables; vp != nullptr; vp = vp->next_variable) {
        vp->name = const_cast<oid*>(fifty[i++].data());
      }
    }
    // Cloned before either build, because a build fills in PDU fields from the session and the
    // comparison needs each to start unfilled. The clone stores its own copy of the names, so only
    // `own` needs its name pointers restored later.
    netsnmp_pdu* library = snmp_clone_pdu(own);
    std::vector<u_char> scratch;
    EXPECT_EQ(EncodeCommonRequestPdu(*own, scratch), c.common);

    size_t own_size = 64;  // small, so that the build grows it
    auto* own_buf = static_cast<u_char*>(std::malloc(own_size));
    size_t own_length = 0;
    const KnownNames known = c.known ? KnownNames{names, asked} : KnownNames{};
    // Expected to succeed for the uncommon requests as well, and with the library's bytes,
    // although EncodeCommonRequestPdu refuses them.
    ASSERT_EQ(BuildUsmRequest(&session, own, &own_buf, &own_size, &own_length, known, scratch), 0);
    size_t library_size = 64;
    auto* library_buf = static_cast<u_char*>(std::malloc(library_size));
    size_t library_length = 0;
    ASSERT_EQ(BuildWithLibrary(&session, library, &library_buf, &library_size, &library_length), 0);
    EXPECT_EQ(Bytes(own_buf, own_buf + own_length),
              Bytes(library_buf, library_buf + library_length));
    // The build also leaves its mark on the PDU, so the fields taken from the session are compared
    // along with the bytes. Those with a length are compared by it, not up to a zero byte.
    EXPECT_EQ(own->errstat, library->errstat);
    EXPECT_EQ(own->securityModel, library->securityModel);
    EXPECT_EQ(own->securityLevel, library->securityLevel);
    EXPECT_EQ(std::string(own->securityName, own->securityNameLen),
              std::string(library->securityName, library->securityNameLen));
    EXPECT_EQ(
        Bytes(own->contextEngineID, own->contextEngineID + own->contextEngineIDLen),
        Bytes(library->contextEngineID, library->contextEngineID + library->contextEngineIDLen));
    std::free(own_buf);
    std::free(library_buf);
    // As in the encoding test, the borrowed names must be detached before the PDU is freed.
    if (c.known) {
      for (netsnmp_variable_list* vp = own->variables; vp != nullptr; vp = vp->next_variable) {
        vp->name = vp->name_loc;
      }
    }
    snmp_free_pdu(own);
    snmp_free_pdu(library);
  }
}

}  // namespace
}  // namespace varnel::snmp::internal
