// The codec held against net-snmp both ways: every message it encodes parses in the library to
// the same PDU, and every message the library builds decodes to the same bindings (or differs
// only where pdu.h says so).
#include "varnel/snmp/ber/netsnmp_oracle.h"
// After the oracle's net-snmp headers, which must come first.
// clang-format off
#include <net-snmp/library/keytools.h>
#include <net-snmp/library/lcd_time.h>
#include <net-snmp/library/scapi.h>
#include <net-snmp/library/snmpusm.h>
#include <net-snmp/library/transform_oids.h>
// clang-format on

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "varnel/snmp/ber/message.h"
#include "varnel/snmp/ber/pdu.h"
#include "varnel/snmp/ber/testing.h"

namespace varnel::snmp::ber {
namespace {

using testing::Hex;

class OracleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { oracle::InitOracle(); }
};

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::vector<Oid> Names(size_t count, const std::string& prefix) {
  std::vector<Oid> out;
  for (size_t i = 0; i < count; ++i) out.push_back(*Oid::Parse(prefix + std::to_string(i)));
  return out;
}

// The request batches the service sends, and the names at the edges of what OIDs hold.
std::vector<std::pair<std::string, std::vector<Oid>>> RequestCases() {
  std::string longest = ".1.3";
  for (int i = 2; i < 128; ++i) longest += ".4294967295";
  return {
      {"one name", Names(1, ".1.3.6.1.2.1.1.")},
      {"fifty names", Names(50, ".1.3.6.1.4.1.99999.1.1.2.1.1.")},
      {"big sub-identifiers",
       {*Oid::Parse(".1.3.6.1.4294967295.2147483648.268435456.16384.128.127.0"),
        *Oid::Parse(".2.4294967215.1"), *Oid::Parse(".0.39")}},
      {"longest name", {*Oid::Parse(longest), *Oid::Parse(longest)}},
  };
}

// Every SNMPv2c request the codec encodes is the library's own encoding of it, and parses in
// the library to the same PDU.
TEST_F(OracleTest, LibraryReadsEncodedV2cRequests) {
  for (const auto& [name, names] : RequestCases()) {
    for (const PduType type : {PduType::kGetRequest, PduType::kGetNextRequest}) {
      for (const int32_t id :
           {0, 1, -1, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}) {
        for (const std::string& community :
             {std::string(), std::string("public"), std::string(200, 'c')}) {
          SCOPED_TRACE(fmt::format("{} type {:#x} id {} community {}", name, static_cast<int>(type),
                                   id, community.size()));
          Bytes ours;
          EncodeV2cRequest(ours, Text(community), type, id, names);
          const auto lib = oracle::ParseV2c(ours);
          ASSERT_TRUE(lib.has_value());
          EXPECT_EQ(lib->community, community);
          EXPECT_EQ(lib->pdu.command, static_cast<int>(type));
          EXPECT_EQ(lib->pdu.request_id, id);
          EXPECT_EQ(lib->pdu.error_status, 0);
          EXPECT_EQ(lib->pdu.error_index, 0);
          ASSERT_EQ(lib->pdu.bindings.size(), names.size());
          for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(lib->pdu.bindings[i].name, names[i].text());
            EXPECT_EQ(lib->pdu.bindings[i].type, ASN_NULL);
          }

          // The library's own encoding of the same request: byte for byte.
          netsnmp_session session;
          snmp_sess_init(&session);
          session.version = SNMP_VERSION_2c;
          session.community = reinterpret_cast<u_char*>(const_cast<char*>(community.data()));
          session.community_len = community.size();
          netsnmp_pdu* pdu = snmp_pdu_create(static_cast<int>(type));
          pdu->version = SNMP_VERSION_2c;
          pdu->reqid = id;
          for (const Oid& n : names) {
            std::vector<oid> words(n.subids().begin(), n.subids().end());
            snmp_add_null_var(pdu, words.data(), words.size());
          }
          EXPECT_EQ(ours, oracle::Build(session, pdu));
          snmp_free_pdu(pdu);
        }
      }
    }
  }
}

// A plaintext noAuthNoPriv SNMPv3 request: the library's ASN.1 functions read every header
// field as written, and its scoped PDU and PDU parse give the same request.
TEST_F(OracleTest, LibraryReadsEncodedV3Requests) {
  const Bytes engine = Hex("80 00 1f 88 80 59 dc 48 61 45 a2 63 22");
  for (const auto& [name, names] : RequestCases()) {
    SCOPED_TRACE(name);
    const V3Header header{123456, kMaxMessageSize, kFlagReportable};
    const Bytes user = Text("reader");
    const UsmOut usm{engine, 7, 1234567, user, 0, {}};
    Bytes ours;
    EncodeV3Request(ours, header, usm, engine, Text("ctx"), PduType::kGetRequest, 99, names);
    const auto lib = oracle::ParseV3Plain(ours);
    ASSERT_TRUE(lib.has_value());
    EXPECT_EQ(lib->msg_id, 123456);
    EXPECT_EQ(lib->max_size, kMaxMessageSize);
    EXPECT_EQ(lib->flags, kFlagReportable);
    EXPECT_EQ(lib->security_model, kUsmSecurityModel);
    EXPECT_EQ(lib->engine_id, engine);
    EXPECT_EQ(lib->boots, 7);
    EXPECT_EQ(lib->time, 1234567);
    EXPECT_EQ(lib->user, "reader");
    EXPECT_TRUE(lib->auth_params.empty());
    EXPECT_TRUE(lib->priv_params.empty());
    EXPECT_EQ(lib->context_engine_id, engine);
    EXPECT_EQ(lib->context_name, "ctx");
    EXPECT_EQ(lib->pdu.command, SNMP_MSG_GET);
    EXPECT_EQ(lib->pdu.request_id, 99);
    ASSERT_EQ(lib->pdu.bindings.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(lib->pdu.bindings[i].name, names[i].text());
    }
  }
}

// A Response with a binding of every type the library builds, each at the edges of its range.
struct Built {
  std::vector<oid> name;
  u_char type;
  std::vector<u_char> value;  // the library's in-memory form
  Value want;                 // what the codec reads
};

template <typename T>
std::vector<u_char> Raw(const T& v) {
  std::vector<u_char> out(sizeof(T));
  std::memcpy(out.data(), &v, sizeof(T));
  return out;
}

std::vector<Built> EveryType() {
  std::vector<Built> out;
  oid n = 0;
  const auto add = [&](u_char type, std::vector<u_char> value, Value want) {
    out.push_back({{1, 3, 6, 1, 4, 1, 99999, ++n, 0}, type, std::move(value), std::move(want)});
  };
  for (const long v : {0L, 1L, -1L, 127L, 128L, -129L, 2147483647L, -2147483648L}) {
    add(ASN_INTEGER, Raw(v), int64_t{v});
  }
  for (const unsigned type : {ASN_COUNTER, ASN_GAUGE, ASN_TIMETICKS, ASN_UINTEGER}) {
    for (const u_long v : {0UL, 128UL, 4294967295UL}) {
      add(static_cast<u_char>(type), Raw(v), uint64_t{v});
    }
  }
  for (const uint64_t v : {uint64_t{0}, uint64_t{1} << 32, std::numeric_limits<uint64_t>::max()}) {
    const counter64 c{static_cast<u_long>(v >> 32), static_cast<u_long>(v & 0xffffffff)};
    add(ASN_COUNTER64, Raw(c), v);
    add(ASN_OPAQUE_U64, Raw(c), v);  // the library cannot add an Opaque Counter64
  }
  for (const int64_t v : {int64_t{-1}, int64_t{1} << 40}) {
    const auto u = static_cast<uint64_t>(v);
    const counter64 c{static_cast<u_long>(u >> 32), static_cast<u_long>(u & 0xffffffff)};
    add(ASN_OPAQUE_I64, Raw(c), v);
  }
  add(ASN_OPAQUE_FLOAT, Raw(1.5f), 1.5f);
  add(ASN_OPAQUE_FLOAT, Raw(-0.0f), -0.0f);
  add(ASN_OPAQUE_DOUBLE, Raw(-2.25), -2.25);
  add(ASN_OCTET_STR, {}, Bytes{});
  add(ASN_OCTET_STR, {'a', 0, 0xff}, Bytes{'a', 0, 0xff});
  add(ASN_OCTET_STR, std::vector<u_char>(1000, 'z'), Bytes(1000, 'z'));
  add(ASN_OPAQUE, {1, 2, 3}, Bytes{1, 2, 3});
  add(ASN_NSAP, {0x47, 0}, Bytes{0x47, 0});
  add(ASN_BIT_STR, {0, 0x80}, Bytes{0, 0x80});
  add(ASN_IPADDRESS, {192, 168, 0, 255}, std::string("192.168.0.255"));
  const std::vector<oid> object = {1, 3, 6, 1, 4294967295, 0, 128};
  add(ASN_OBJECT_ID, Raw(object[0]), std::string(".1.3"));  // replaced below
  out.back().value.clear();
  for (oid o : object) {
    const auto b = Raw(o);
    out.back().value.insert(out.back().value.end(), b.begin(), b.end());
  }
  out.back().want = std::string(".1.3.6.1.4294967295.0.128");
  for (const unsigned type :
       {ASN_NULL, SNMP_NOSUCHOBJECT, SNMP_NOSUCHINSTANCE, SNMP_ENDOFMIBVIEW}) {
    add(static_cast<u_char>(type), {}, std::monostate{});
  }
  return out;
}

netsnmp_pdu* LibraryResponse(int command, long id, long status, long index,
                             const std::vector<Built>& bindings) {
  netsnmp_pdu* pdu = snmp_pdu_create(command);
  pdu->reqid = id;
  pdu->errstat = status;
  pdu->errindex = index;
  pdu->community = static_cast<u_char*>(std::malloc(6));
  std::memcpy(pdu->community, "public", 6);
  pdu->community_len = 6;
  for (const Built& b : bindings) {
    snmp_pdu_add_variable(pdu, b.name.data(), b.name.size(), b.type,
                          b.value.empty() ? nullptr : b.value.data(), b.value.size());
  }
  return pdu;
}

void ExpectSameAsBuilt(const std::vector<VarBind>& ours, const std::vector<Built>& built) {
  ASSERT_EQ(ours.size(), built.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(fmt::format("binding {} type {:#x}", i, built[i].type));
    EXPECT_EQ(ours[i].name, oracle::OidText(built[i].name.data(), built[i].name.size()));
    EXPECT_EQ(ours[i].type, built[i].type);
    if (const float* f = std::get_if<float>(&built[i].want)) {
      ASSERT_TRUE(std::holds_alternative<float>(ours[i].value));
      EXPECT_EQ(std::signbit(std::get<float>(ours[i].value)), std::signbit(*f));
    }
    EXPECT_EQ(ours[i].value, built[i].want);
  }
}

// SNMPv2c Responses the library builds decode to the bindings it was given, and to what the
// library's own parse of the same bytes gives.
TEST_F(OracleTest, DecodesV2cResponsesTheLibraryBuilds) {
  const std::vector<Built> every = EveryType();
  const struct {
    const char* name;
    long id;
    long status;
    long index;
    std::vector<Built> bindings;
    PduFault fault;
  } cases[] = {
      {"every type", 42, 0, 0, every, PduFault::kNone},
      {"no binding", -42, 0, 0, {}, PduFault::kNone},
      {"genErr", 7, 5, 3, {every.front()}, PduFault::kNone},
      // (-1 is the library's "unset", which it sends as 0.)
      {"negative error-status", 7, -2, 0, {every.front()}, PduFault::kErrorStatusRange},
      {"error-status 300", 7, 300, 0, {every.front()}, PduFault::kErrorStatusRange},
      {"negative error-index", 7, 0, -5, {every.front()}, PduFault::kErrorIndexRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    netsnmp_session session;
    snmp_sess_init(&session);
    session.version = SNMP_VERSION_2c;
    static char community[] = "public";
    session.community = reinterpret_cast<u_char*>(community);
    session.community_len = std::strlen(community);
    netsnmp_pdu* pdu = LibraryResponse(SNMP_MSG_RESPONSE, c.id, c.status, c.index, c.bindings);
    pdu->version = SNMP_VERSION_2c;
    const Bytes message = oracle::Build(session, pdu);
    snmp_free_pdu(pdu);
    ASSERT_FALSE(message.empty());

    const auto m = DecodeV2cMessage(message);
    ASSERT_TRUE(m.has_value()) << ToString(m.error());
    EXPECT_EQ(Bytes(m->community.begin(), m->community.end()), Text("public"));
    PduHead head;
    std::vector<VarBind> ours;
    const auto r = DecodeResponsePdu(m->pdu, head, ours);
    ASSERT_TRUE(r.has_value()) << ToString(r.error());
    EXPECT_EQ(head.request_id, c.id);
    EXPECT_EQ(head.error_status, c.status);
    EXPECT_EQ(head.error_index, c.index);
    EXPECT_EQ(head.fault, c.fault);
    EXPECT_EQ(head.bad_values, 0u);
    ExpectSameAsBuilt(ours, c.bindings);
    const auto lib = oracle::ParseV2c(message);
    ASSERT_TRUE(lib.has_value());
    EXPECT_EQ(oracle::PduDisagreement(head, ours, lib->pdu), "");
  }
}

// Reports and Responses in SNMPv3 scoped PDUs: the library builds the PDU, the codec decodes
// the scoped PDU inside a plaintext message, with cipher padding after it, and an encrypted
// message's ciphertext is handed over as it was.
TEST_F(OracleTest, DecodesV3PdusTheLibraryBuilds) {
  const std::vector<Built> every = EveryType();
  const std::vector<Built> report = {
      {{1, 3, 6, 1, 6, 3, 15, 1, 1, 2, 0}, ASN_COUNTER, Raw(u_long{17}), uint64_t{17}}};
  for (const auto& [command, bindings] :
       {std::pair<int, std::vector<Built>>{SNMP_MSG_RESPONSE, every},
        std::pair<int, std::vector<Built>>{SNMP_MSG_REPORT, report}}) {
    SCOPED_TRACE(command);
    netsnmp_pdu* pdu = LibraryResponse(command, 1000, 0, 0, bindings);
    const Bytes pdu_bytes = oracle::BuildPdu(pdu);
    snmp_free_pdu(pdu);
    ASSERT_FALSE(pdu_bytes.empty());

    // The scoped PDU around it, with 5 bytes of padding as a block cipher leaves them.
    Bytes scoped;
    {
      Writer w(scoped);
      const size_t s = w.Open(kTagSequence);
      w.Primitive(kTagOctetString, Hex("80 00 1f 88 01"));
      w.Primitive(kTagOctetString, {});
      w.Raw(pdu_bytes);
      w.Close(s);
      w.Zeros(5);
    }
    const auto s = DecodeScopedPdu(scoped);
    ASSERT_TRUE(s.has_value()) << ToString(s.error());
    PduHead head;
    std::vector<VarBind> ours;
    const auto r = DecodeResponsePdu(s->pdu, head, ours);
    ASSERT_TRUE(r.has_value()) << ToString(r.error());
    EXPECT_EQ(static_cast<int>(head.type), command);
    EXPECT_EQ(head.request_id, 1000);
    ExpectSameAsBuilt(ours, bindings);
    const auto lib = oracle::ParsePdu(pdu_bytes);
    ASSERT_TRUE(lib.has_value());
    EXPECT_EQ(oracle::PduDisagreement(head, ours, *lib), "");
  }
}

// The packets the library reads otherwise: the codec's reading, and the library's, held against
// each other as the fuzz harness holds them (differences only by design).
TEST_F(OracleTest, DifferencesAreTheStatedOnes) {
  using testing::Binding;
  using testing::kSysDescrBer;
  using testing::ResponsePdu;
  const struct {
    const char* name;
    std::string value;
    bool library_reads;
  } cases[] = {
      {"Integer -2^32", "02 05 ff 00 00 00 00", true},
      {"Integer 2^32 + 5", "02 05 01 00 00 00 05", true},
      {"Counter32 2^32 + 5", "41 05 01 00 00 00 05", true},
      {"Gauge32 of 9 bytes", "42 09 00 ff ff ff ff ff ff ff ff", true},
      {"empty Counter64", "46 00", true},
      {"Boolean", "01 01 01", false},
      {"ObjectDescription", "07 01 41", false},
      {"empty Counter32", "41 00", false},
      {"IpAddress of 3 bytes", "40 03 01 02 03", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes pdu = ResponsePdu({Binding(kSysDescrBer, c.value)});
    PduHead head;
    std::vector<VarBind> ours;
    ASSERT_TRUE(DecodeResponsePdu(pdu, head, ours).has_value());
    const auto lib = oracle::ParsePdu(pdu);
    ASSERT_EQ(lib.has_value(), c.library_reads);
    if (lib) {
      EXPECT_NE(lib->bindings.at(0).value, ours.at(0).value);
      EXPECT_EQ(oracle::PduDisagreement(head, ours, *lib), "");
    }
  }
  // A name with a sub-identifier above 2^64: the library wraps it into another OID; the codec
  // drops the message.
  const Bytes wrapped =
      ResponsePdu({Binding("2b 06 01 02 01 01 01 82 80 80 80 80 80 80 80 80 05", "02 01 01")});
  PduHead head;
  std::vector<VarBind> ours;
  EXPECT_EQ(DecodeResponsePdu(wrapped, head, ours).error(), Drop::kBadName);
  const auto lib = oracle::ParsePdu(wrapped);
  ASSERT_TRUE(lib.has_value());
  EXPECT_EQ(lib->bindings.at(0).name, ".1.3.6.1.2.1.1.1.5");
}

// Authenticated SNMPv3 (authNoPriv, HMAC-SHA-96) meets the library's USM at the digest's
// place: in a message the library signs, the codec's offset holds the HMAC of the message with
// that field zeroed; in a message the codec writes, the library finds the digest written there
// and its keyed-hash check passes.
TEST_F(OracleTest, DigestPlaceMeetsTheLibrarysUsm) {
  const Bytes engine = Hex("80 00 1f 88 80 aa bb cc dd 00 00 00 01");
  static char user[] = "signer";
  const std::string pass = "maplesyrup";
  std::array<u_char, SNMP_MAXBUF_SMALL> ku{};
  size_t ku_len = ku.size();
  ASSERT_EQ(
      generate_Ku(usmHMACSHA1AuthProtocol, USM_AUTH_PROTO_SHA_LEN,
                  reinterpret_cast<const u_char*>(pass.data()), pass.size(), ku.data(), &ku_len),
      SNMPERR_SUCCESS);
  std::array<u_char, SNMP_MAXBUF_SMALL> kul{};
  size_t kul_len = kul.size();
  ASSERT_EQ(generate_kul(usmHMACSHA1AuthProtocol, USM_AUTH_PROTO_SHA_LEN, engine.data(),
                         engine.size(), ku.data(), ku_len, kul.data(), &kul_len),
            SNMPERR_SUCCESS);
  Bytes engine_copy = engine;
  netsnmp_session session;
  snmp_sess_init(&session);
  session.version = SNMP_VERSION_3;
  session.securityModel = SNMP_SEC_MODEL_USM;
  session.securityLevel = SNMP_SEC_LEVEL_AUTHNOPRIV;
  session.securityName = user;
  session.securityNameLen = std::strlen(user);
  session.securityEngineID = engine_copy.data();
  session.securityEngineIDLen = engine_copy.size();
  session.securityAuthProto = usmHMACSHA1AuthProtocol;
  session.securityAuthProtoLen = USM_AUTH_PROTO_SHA_LEN;
  std::memcpy(session.securityAuthKey, ku.data(), ku_len);
  session.securityAuthKeyLen = ku_len;
  session.securityPrivProto = usmNoPrivProtocol;
  session.securityPrivProtoLen = USM_PRIV_PROTO_NOPRIV_LEN;
  static char context[] = "";
  session.contextName = context;
  session.contextNameLen = 0;
  ASSERT_EQ(usm_create_user_from_session(&session), SNMPERR_SUCCESS);
  set_enginetime(engine.data(), static_cast<u_int>(engine.size()), 5, 1000, TRUE);
  constexpr size_t kMacSize = 12;
  const auto mac = [&](std::span<const uint8_t> message) {
    std::array<u_char, 64> out{};
    size_t out_len = kMacSize;
    EXPECT_EQ(
        sc_generate_keyed_hash(usmHMACSHA1AuthProtocol, USM_AUTH_PROTO_SHA_LEN, kul.data(),
                               static_cast<u_int>(kul_len), const_cast<u_char*>(message.data()),
                               static_cast<u_int>(message.size()), out.data(), &out_len),
        SNMPERR_SUCCESS);
    return Bytes(out.begin(), out.begin() + static_cast<long>(out_len));
  };
  const auto names = Names(3, ".1.3.6.1.2.1.1.");

  // The library signs.
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
  pdu->version = SNMP_VERSION_3;
  pdu->reqid = 77;
  for (const Oid& n : names) {
    std::vector<oid> words(n.subids().begin(), n.subids().end());
    snmp_add_null_var(pdu, words.data(), words.size());
  }
  const Bytes signed_by_library = oracle::Build(session, pdu);
  snmp_free_pdu(pdu);
  ASSERT_FALSE(signed_by_library.empty()) << snmp_api_errstring(session.s_snmp_errno);
  const auto m = DecodeV3Message(signed_by_library);
  ASSERT_TRUE(m.has_value()) << ToString(m.error());
  EXPECT_EQ(m->header.flags & kFlagAuth, kFlagAuth);
  EXPECT_EQ(m->usm.boots, 5);
  ASSERT_EQ(m->auth.size, kMacSize);
  Bytes zeroed = signed_by_library;
  std::fill_n(zeroed.begin() + static_cast<long>(m->auth.offset), m->auth.size, 0);
  EXPECT_EQ(mac(zeroed), Bytes(m->usm.auth_params.begin(), m->usm.auth_params.end()));

  // The codec writes, the library reads the digest at its place and checks it.
  const Bytes user_name = Text(user);
  Bytes ours;
  const AuthField auth =
      EncodeV3Request(ours, V3Header{99, kMaxMessageSize, kFlagAuth | kFlagReportable},
                      UsmOut{engine, 5, 1000, user_name, kMacSize, {}}, engine, {},
                      PduType::kGetRequest, 78, names);
  const Bytes ours_zeroed = ours;  // the placeholder is still zero
  const Bytes digest = mac(ours_zeroed);
  std::copy(digest.begin(), digest.end(), ours.begin() + static_cast<long>(auth.offset));
  const auto lib = oracle::ParseV3Plain(ours);
  ASSERT_TRUE(lib.has_value());
  EXPECT_EQ(lib->auth_params, digest);
  EXPECT_EQ(
      sc_check_keyed_hash(usmHMACSHA1AuthProtocol, USM_AUTH_PROTO_SHA_LEN, kul.data(),
                          static_cast<u_int>(kul_len), const_cast<u_char*>(ours_zeroed.data()),
                          static_cast<u_int>(ours_zeroed.size()),
                          const_cast<u_char*>(digest.data()), static_cast<u_int>(digest.size())),
      SNMPERR_SUCCESS);
}

}  // namespace
}  // namespace varnel::snmp::ber
