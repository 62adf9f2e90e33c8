/*
 * Checks the SNMPv2c and SNMPv3 message codec in both directions, against fixed bytes, by round
 * trips and with messages broken in one place. Encoded SNMPv3 messages go straight back into the
 * decoder, which must report the digest at the offset the encoder returned. The PDU spans that
 * come out of DecodeV2cMessage and DecodeScopedPdu go on to DecodeResponsePdu where a response was
 * built in. Decoded results are spans into the input bytes, so each test keeps its buffer alive
 * and unchanged while it reads them.
 */
#include "varnel/snmp/ber/message.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "varnel/snmp/ber/testing.h"

namespace varnel::snmp::ber {
namespace {

using testing::Binding;
using testing::Cat;
using testing::Hex;
using testing::kSysDescrBer;
using testing::ResponsePdu;
using testing::Wrap;

// Appends 0 to count - 1 to `prefix`, which must therefore end in a dot. The parse result is
// dereferenced unchecked, so the prefix must be a valid OID.
std::vector<Oid> Names(size_t count, const std::string& prefix) {
  std::vector<Oid> out;
  for (size_t i = 0; i < count; ++i) out.push_back(*Oid::Parse(prefix + std::to_string(i)));
  return out;
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(V2cTest, EncodesTheRequestTheAgentReads) {
  const auto names = Names(1, ".1.3.6.1.2.1.1.");
  Bytes out;
  // The lengths nest: the binding holds 9 bytes of OID and 2 of NULL (0b), the list 13 (0d), the
  // PDU three 3-byte integers and the 15-byte list (18), the message 3 + 8 + 26 = 37 bytes (25).
  EncodeV2cRequest(out, Text("public"), PduType::kGetRequest, 1, names);
  EXPECT_EQ(out, Hex("30 25 02 01 01 04 06 70 75 62 6c 69 63 a0 18 02 01 01 02 01 00 02 01 00 "
                     "30 0d 30 0b 06 07 2b 06 01 02 01 01 00 05 00"));
}

TEST(V2cTest, DecodesTheMessageAroundThePdu) {
  const Bytes pdu = ResponsePdu({Binding(kSysDescrBer, "02 01 2a")});
  const struct {
    const char* name;
    Bytes message;
    // Empty when the message must decode, else the exact reason for the drop.
    std::optional<Drop> want;
  } cases[] = {
      {"plain", Wrap(0x30, Cat({Hex("02 01 01 04 02 61 62"), pdu})), std::nullopt},
      {"bytes after the message",
       Cat({Wrap(0x30, Cat({Hex("02 01 01 04 02 61 62"), pdu})), Hex("00 01 02")}), std::nullopt},
      {"non-minimal version", Wrap(0x30, Cat({Hex("02 02 00 01 04 02 61 62"), pdu})), std::nullopt},
      {"SNMPv1", Wrap(0x30, Cat({Hex("02 01 00 04 02 61 62"), pdu})), Drop::kWrongVersion},
      {"SNMPv3", Wrap(0x30, Cat({Hex("02 01 03 04 02 61 62"), pdu})), Drop::kWrongVersion},
      {"empty version", Wrap(0x30, Cat({Hex("02 00 04 02 61 62"), pdu})), Drop::kBadInteger},
      {"no community", Wrap(0x30, Cat({Hex("02 01 01"), pdu})), Drop::kUnexpectedElement},
      {"not a SEQUENCE", Wrap(0x31, Cat({Hex("02 01 01 04 02 61 62"), pdu})),
       Drop::kUnexpectedElement},
      {"message overrunning the datagram", Hex("30 40 02 01 01"), Drop::kTruncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = DecodeV2cMessage(c.message);
    if (c.want) {
      // An ASSERT leaves the whole test, so a failure here also skips the cases after it; it has
      // to come before error() is read.
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error(), *c.want) << ToString(m.error());
      continue;
    }
    ASSERT_TRUE(m.has_value()) << ToString(m.error());
    EXPECT_EQ(Bytes(m->community.begin(), m->community.end()), Text("ab"));
    // Decoding the PDU as well shows that the span starts at its tag: the value bytes 02 01 2a
    // must come out as the integer 42.
    PduHead head;
    std::vector<VarBind> out;
    ASSERT_TRUE(DecodeResponsePdu(m->pdu, head, out).has_value());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].value, Value(int64_t{42}));
  }
}

// The digest placeholder is where the encoder says, whatever lengths grow around it, and the
// decoder finds it at the same place.
TEST(V3Test, RoundTripsRequestsWithTheDigestsPlace) {
  const Bytes engine = Hex("80 00 1f 88 80 01 02 03 04");
  const Bytes salt = Hex("00 00 00 01 00 00 00 02");
  // Each binding takes 20 bytes, so the scoped PDU's contents grow from 49 bytes to 129 and then
  // 1033. That crosses 127, the most a one-byte BER length can hold, and the digest's offset has
  // to follow the longer length fields.
  for (const size_t count : {size_t{1}, size_t{5}, size_t{50}}) {
    SCOPED_TRACE(count);
    const auto names = Names(count, ".1.3.6.1.4.1.99999.1.1.2.1.1.");
    const V3Header header{0x7fffffff, kMaxMessageSize, kFlagAuth | kFlagReportable};
    // UsmOut holds only spans, so the user name needs a variable of its own: a temporary would be
    // gone before the encoder reads it.
    const Bytes user = Text("reader");
    const UsmOut usm{engine, 12, 345678, user, 24, salt};
    Bytes out;
    const AuthField auth =
        EncodeV3Request(out, header, usm, engine, Text("ctx"), PduType::kGetNextRequest, -7, names);
    ASSERT_EQ(auth.size, 24u);
    ASSERT_LE(auth.offset + auth.size, out.size());
    // The placeholder must be zero because the HMAC is computed over the message in this state.
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(auth.offset),
                            out.begin() + static_cast<std::ptrdiff_t>(auth.offset + auth.size),
                            [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(out[auth.offset - 1], 24);  // its length byte
    // Stands in for writing the HMAC: same size, in place, so no length or offset moves. Bytes
    // other than zero also show that the decoder does not depend on the placeholder's value.
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(auth.offset), auth.size, 0x5a);

    const auto m = DecodeV3Message(out);
    ASSERT_TRUE(m.has_value()) << ToString(m.error());
    EXPECT_EQ(m->header.msg_id, 0x7fffffff);
    EXPECT_EQ(m->header.max_size, kMaxMessageSize);
    EXPECT_EQ(m->header.flags, kFlagAuth | kFlagReportable);
    EXPECT_EQ(Bytes(m->usm.engine_id.begin(), m->usm.engine_id.end()), engine);
    EXPECT_EQ(m->usm.boots, 12);
    EXPECT_EQ(m->usm.time, 345678);
    EXPECT_EQ(Bytes(m->usm.user_name.begin(), m->usm.user_name.end()), Text("reader"));
    EXPECT_EQ(Bytes(m->usm.priv_params.begin(), m->usm.priv_params.end()), salt);
    EXPECT_EQ(m->auth.offset, auth.offset);
    EXPECT_EQ(m->auth.size, auth.size);
    // Compares addresses, not contents: the decoder must return a view into `out` itself.
    EXPECT_EQ(m->usm.auth_params.data(), out.data() + auth.offset);
    EXPECT_TRUE(m->encrypted.empty());
    const auto scoped = DecodeScopedPdu(m->scoped_pdu);
    ASSERT_TRUE(scoped.has_value());
    EXPECT_EQ(Bytes(scoped->context_name.begin(), scoped->context_name.end()), Text("ctx"));
    // 0xa1 is the GETNEXT tag, so the span begins at the PDU and not at its contents.
    EXPECT_EQ(scoped->pdu[0], 0xa1);

    // The same scoped PDU on its own, for encryption.
    Bytes plain;
    EncodeScopedRequest(plain, engine, Text("ctx"), PduType::kGetNextRequest, -7, names);
    // Equality holds because nothing follows the scoped PDU in this message; trailing bytes inside
    // it would be part of the span.
    EXPECT_EQ(Bytes(m->scoped_pdu.begin(), m->scoped_pdu.end()), plain);
  }
}

TEST(V3Test, RoundTripsEncryptedMessages) {
  // Not a scoped PDU in any form: the codec must carry ciphertext through without looking inside.
  // At 300 bytes it also needs a long-form length.
  const Bytes cipher(300, 0xc3);
  const Bytes engine = Hex("80 00 1f 88 04 61 62 63 64");
  // The privacy flag makes the decoder expect an OCTET STRING as msgData. It needs the
  // authentication flag beside it, since privacy alone is dropped as kBadHeaderData.
  const V3Header header{5, 1500, kFlagAuth | kFlagPriv};
  const Bytes user = Text("u");
  const Bytes salt = Hex("01 02 03 04 05 06 07 08");
  const UsmOut usm{engine, 1, 2, user, 12, salt};
  Bytes out;
  const AuthField auth = EncodeV3Encrypted(out, header, usm, cipher);
  const auto m = DecodeV3Message(out);
  ASSERT_TRUE(m.has_value()) << ToString(m.error());
  EXPECT_EQ(m->auth.offset, auth.offset);
  EXPECT_EQ(Bytes(m->encrypted.begin(), m->encrypted.end()), cipher);
  EXPECT_TRUE(m->scoped_pdu.empty());
}

// A plaintext scoped PDU after decryption carries the cipher's padding.
TEST(V3Test, DecodesScopedPdusWithPadding) {
  const Bytes pdu = ResponsePdu({Binding(kSysDescrBer, "41 01 05")});
  const Bytes scoped =
      Cat({Wrap(0x30, Cat({Hex("04 02 80 00 04 00"), pdu})), Hex("00 00 00 00 00")});
  const auto s = DecodeScopedPdu(scoped);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->context_engine_id.size(), 2u);
  EXPECT_TRUE(s->context_name.empty());
  PduHead head;
  std::vector<VarBind> out;
  ASSERT_TRUE(DecodeResponsePdu(s->pdu, head, out).has_value());
  EXPECT_EQ(out[0].value, Value(uint64_t{5}));
  // The SEQUENCE is complete with its 3 bytes, but the engine ID uses them all up, so the context
  // name has nothing left to be read from.
  EXPECT_EQ(DecodeScopedPdu(Hex("30 03 04 01 00")).error(), Drop::kTruncated);
}

// A message built from its parts, hex each, so that one part at a time can break.
struct V3Parts {
  std::string version = "02 01 03";
  std::string msg_id = "02 01 05";
  std::string max_size = "02 02 05 dc";
  // Reportable only, without authentication or privacy, which is why `data` defaults to a
  // plaintext SEQUENCE.
  std::string flags = "04 01 04";
  std::string model = "02 01 03";
  // Goes after the security model, inside the header's SEQUENCE.
  std::string header_extra;
  std::string engine_id = "04 05 80 00 00 00 01";
  std::string boots = "02 01 01";
  std::string time = "02 01 02";
  std::string user = "04 01 75";
  std::string auth = "04 00";
  std::string priv = "04 00";
  // Length 0f is 4 bytes for the two empty context fields plus 11 for the PDU. The PDU may lack
  // its binding list because DecodeV3Message stops at msgData.
  std::string data = "30 0f 04 00 04 00 a2 09 02 01 07 02 01 00 02 01 00";  // no list: cut below
  bool usm_not_wrapped = false;

  // Wrap computes the enclosing lengths from the changed parts, so a longer, shorter or empty part
  // leaves the framing around it intact and the drop comes from that part alone.
  Bytes Build() const {
    const Bytes header =
        Wrap(0x30, Cat({Hex(msg_id), Hex(max_size), Hex(flags), Hex(model), Hex(header_extra)}));
    const Bytes usm =
        Wrap(0x30, Cat({Hex(engine_id), Hex(boots), Hex(time), Hex(user), Hex(auth), Hex(priv)}));
    const Bytes params = usm_not_wrapped ? usm : Wrap(0x04, usm);
    return Wrap(0x30, Cat({Hex(version), header, params, Hex(data)}));
  }
};

TEST(V3Test, DropsBrokenHeaders) {
  const struct {
    const char* name;
    // Edits one default part, or none for the valid case. Limits are tried on both sides:
    // msgMaxSize 01 e3 is 483 and drops, 01 e4 is 484 and passes; msgID 00 80 00 00 00 is 2^31,
    // one above the largest allowed, its leading 00 keeping it positive.
    void (*change)(V3Parts&);
    std::optional<Drop> want;
  } cases[] = {
      {"valid", [](V3Parts&) {}, std::nullopt},
      {"largest msgID", [](V3Parts& p) { p.msg_id = "02 04 7f ff ff ff"; }, std::nullopt},
      {"non-minimal msgID", [](V3Parts& p) { p.msg_id = "02 05 00 00 00 00 05"; }, std::nullopt},
      {"msgID 2^31", [](V3Parts& p) { p.msg_id = "02 05 00 80 00 00 00"; }, Drop::kMsgIdRange},
      {"negative msgID", [](V3Parts& p) { p.msg_id = "02 01 ff"; }, Drop::kMsgIdRange},
      {"msgID of 9 bytes", [](V3Parts& p) { p.msg_id = "02 09 01 00 00 00 00 00 00 00 05"; },
       Drop::kMsgIdRange},
      {"empty msgID", [](V3Parts& p) { p.msg_id = "02 00"; }, Drop::kBadInteger},
      {"SNMPv2c", [](V3Parts& p) { p.version = "02 01 01"; }, Drop::kWrongVersion},
      {"msgMaxSize 483", [](V3Parts& p) { p.max_size = "02 02 01 e3"; }, Drop::kBadHeaderData},
      {"msgMaxSize 484", [](V3Parts& p) { p.max_size = "02 02 01 e4"; }, std::nullopt},
      {"msgFlags of 2 bytes", [](V3Parts& p) { p.flags = "04 02 04 00"; }, Drop::kBadHeaderData},
      {"privacy without authentication", [](V3Parts& p) { p.flags = "04 01 02"; },
       Drop::kBadHeaderData},
      {"security model 2", [](V3Parts& p) { p.model = "02 01 02"; }, Drop::kSecurityModel},
      {"bytes after the header fields", [](V3Parts& p) { p.header_extra = "05 00"; },
       Drop::kBadHeaderData},
      {"engine ID of 33 bytes", [](V3Parts& p) { p.engine_id = "04 21 " + std::string(66, '1'); },
       Drop::kBadSecurityParameters},
      {"engine ID of 32 bytes", [](V3Parts& p) { p.engine_id = "04 20 " + std::string(64, '1'); },
       std::nullopt},
      {"empty engine ID (discovery)", [](V3Parts& p) { p.engine_id = "04 00"; }, std::nullopt},
      {"negative boots", [](V3Parts& p) { p.boots = "02 01 ff"; }, Drop::kBadSecurityParameters},
      {"time 2^31", [](V3Parts& p) { p.time = "02 05 00 80 00 00 00"; },
       Drop::kBadSecurityParameters},
      {"user name of 33 bytes", [](V3Parts& p) { p.user = "04 21 " + std::string(66, '1'); },
       Drop::kBadSecurityParameters},
      {"no priv params", [](V3Parts& p) { p.priv = ""; }, Drop::kBadSecurityParameters},
      {"security parameters not in an OCTET STRING", [](V3Parts& p) { p.usm_not_wrapped = true; },
       Drop::kUnexpectedElement},
      {"encrypted data without the priv flag", [](V3Parts& p) { p.data = "04 02 00 00"; },
       Drop::kUnexpectedElement},
      {"plaintext data with the priv flag", [](V3Parts& p) { p.flags = "04 01 07"; },
       Drop::kUnexpectedElement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh defaults for each case, so no change carries over to the next.
    V3Parts parts;
    c.change(parts);
    // Needs a name: the decoded spans point into it.
    const Bytes message = parts.Build();
    const auto m = DecodeV3Message(message);
    if (!c.want) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // decoded message.
      EXPECT_TRUE(m.has_value()) << ToString(m.error());
      continue;
    }
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), *c.want) << ToString(m.error());
  }
}

}  // namespace
}  // namespace varnel::snmp::ber
