/*
 * Drives a Session against a simulated agent. Most tests describe an answer as an AnswerShape;
 * Feed builds and signs the datagram from it, decodes it and hands it to Process, and Sent reads
 * the session's clock back out of the next request. A table covers the answer paths of an authPriv
 * session, and further tests cover shortened ciphertext, discovery and sessions without
 * authentication. Requests are checked from the outside, by Net-SNMP for plaintext and by the
 * agent's own crypto for encrypted ones.
 */
#include "varnel/snmp/v3/session.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "varnel/snmp/ber/netsnmp_oracle.h"
#include "varnel/snmp/ber/testing.h"
#include "varnel/snmp/v3/testing.h"

namespace varnel::snmp::v3 {
namespace {

using namespace std::chrono_literals;
using ber::testing::Hex;
using testing::AnswerShape;
using usm::AuthProtocol;
using usm::PrivProtocol;
using usm::ReportKind;

constexpr char kUser[] = "u_sha_aes";
constexpr char kAuthPass[] = "authpass123";
constexpr char kPrivPass[] = "privpass123";
// Baseline of the simulated agent's clock; the expected boots and times below are offsets from
// this pair.
constexpr int32_t kBoots = 5;
constexpr int32_t kTime = 1000;
// Time is passed to the session as an argument, so the tests move from this fixed point without
// sleeping.
const SteadyPoint kT0 = SteadyPoint{} + 10000s;

Bytes EngineId() { return Hex("80 00 1f 88 04 01 02 03 04"); }

class SessionTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may dereference codec_ and
  // agent_ unchecked.
  void SetUp() override {
    auto codec = Codec::Create();
    ASSERT_TRUE(codec) << codec.error().Text();
    codec_.emplace(std::move(*codec));
    agent_ = testing::AgentCrypto::Create();
    ASSERT_TRUE(agent_);
  }

  // A session of kUser at the given protocols (kNone/kNone: noAuthNoPriv); `keys_` holds the
  // localized keys the agent side signs with.
  Session NewSession(AuthProtocol auth, PrivProtocol priv) {
    // Each call at a level with authentication overwrites keys_, so Feed signs for the session
    // made last. A test with several sessions must finish with one before making the next.
    UserParams p{.user = kUser,
                 .auth = auth != AuthProtocol::kNone,
                 .priv = priv != PrivProtocol::kNone,
                 .auth_protocol = auth,
                 .priv_protocol = priv,
                 .keys = nullptr};
    // Two steps as in production: passphrases become credential keys, and these are then localized
    // to the agent's engine ID.
    if (p.auth) {
      auto cred = usm::MakeCredentialKeys(auth, priv, kAuthPass, kPrivPass);
      EXPECT_TRUE(cred);
      p.keys = std::make_shared<const usm::CredentialKeys>(std::move(*cred));
      auto local = usm::LocalizeKeys(*p.keys, EngineId());
      EXPECT_TRUE(local);
      keys_ = *local;
    }
    return Session(std::move(p));
  }

  // As NewSession, then discovered at EngineId() with kBoots and kTime at kT0, keys set.
  Session Discovered(AuthProtocol auth, PrivProtocol priv) {
    Session s = NewSession(auth, priv);
    // Flags 0 sends the Report unauthenticated, as it must be while the session has no keys, and
    // probe = true lets Process accept it.
    const Answer a = Feed(s, Shape(0, testing::ReportPdu(ReportKind::kUnknownEngineId)), true);
    EXPECT_EQ(a.kind, AnswerKind::kDiscovered) << a.drop_reason;
    // The session gets its own copy, so a later change of keys_ does not reach it. Sessions
    // without authentication skip this step.
    if (s.NeedsKeys()) s.SetKeys(std::make_shared<const usm::LocalKeys>(keys_));
    return s;
  }

  // The baseline answer, right in engine ID, user and time; tests then spoil one aspect of it.
  // Process never looks at msg_id, which its caller has to match.
  static AnswerShape Shape(uint8_t flags, Bytes pdu) {
    return AnswerShape{.flags = flags,
                       .msg_id = 1,
                       .engine_id = EngineId(),
                       .boots = kBoots,
                       .time = kTime,
                       .user = kUser,
                       .pdu = std::move(pdu),
                       .cut_ciphertext = 0,
                       .spoil_digest = false};
  }

  Answer Feed(Session& s, const AnswerShape& shape, bool probe, SteadyPoint now = kT0) {
    const Bytes datagram = testing::BuildAnswer(*agent_, keys_, shape);
    auto message = ber::DecodeV3Message(datagram);
    EXPECT_TRUE(message) << "the test's answer does not frame";
    // EXPECT cannot stop a function that returns a value, so the default Answer, a kDrop, is
    // returned by hand.
    if (!message) return {};
    // Cleared so that bindings left by an earlier answer cannot satisfy a check on this one.
    head_ = {};
    out_.clear();
    return s.Process(*codec_, *message, datagram, probe, now, head_, out_, {});
  }

  // The boots and time the session's next request carries at `now`.
  std::optional<usm::BootsAndTime> Sent(Session& s, SteadyPoint now) {
    Bytes out;
    const ber::Oid name = *ber::Oid::Parse(".1.3.6.1.2.1.1.1.0");
    // Fails before discovery or while keys are missing, so nullopt also tells a test that the
    // session cannot send.
    if (!s.BuildRequest(*codec_, out, 9, 9, ber::PduType::kGetRequest, {&name, 1}, now)) {
      return std::nullopt;
    }
    auto message = ber::DecodeV3Message(out);
    if (!message) return std::nullopt;
    return usm::BootsAndTime{.boots = static_cast<uint32_t>(message->usm.boots),
                             .time = static_cast<uint32_t>(message->usm.time)};
  }

  std::optional<Codec> codec_;
  std::optional<testing::AgentCrypto> agent_;
  usm::LocalKeys keys_;
  ber::PduHead head_;
  std::vector<VarBind> out_;
};

std::string SecurityText(std::string_view what) {
  return "snmp: security error: " + std::string(what);
}

// The answer paths of an authPriv session, one answer each on a freshly discovered session, and
// the boots and time its next request carries 10 s later.
TEST_F(SessionTest, AnswersToAnAuthPrivSession) {
  constexpr uint8_t kAuthPriv = ber::kFlagAuth | ber::kFlagPriv;
  // Expected when the answer leaves the clock alone: 1000 at kT0 has become 1010 ten seconds
  // later.
  const usm::BootsAndTime unchanged{.boots = kBoots, .time = kTime + 10};
  // change edits a valid authPriv response, so each row shows only what differs from an acceptable
  // answer.
  struct Case {
    const char* name;
    std::function<void(AnswerShape&)> change;
    AnswerKind kind;
    std::string detail;  // the error text, or the drop reason
    usm::BootsAndTime sent;
  };
  // An accepted answer with a newer time moves the clock: time 1100 at kT0 gives 1110 ten seconds
  // later, and boots 6 with time 3 gives 13. An older one does not: time 850 is exactly 150 s
  // behind and still accepted, 849 is dropped, and both leave 1010.
  const Case cases[] = {
      {"authentic response", [](AnswerShape&) {}, AnswerKind::kResponse, "", unchanged},
      {"authentic response moves the time on",
       [](AnswerShape& s) { s.time = kTime + 100; },
       AnswerKind::kResponse,
       "",
       {.boots = kBoots, .time = kTime + 110}},
      {"authentic response after a reboot",
       [](AnswerShape& s) { s.boots = kBoots + 1, s.time = 3; },
       AnswerKind::kResponse,
       "",
       {.boots = kBoots + 1, .time = 13}},
      {"digest does not verify", [](AnswerShape& s) { s.spoil_digest = true; },
       AnswerKind::kSecurityError, SecurityText("authentication failure"), unchanged},
      {"digest does not verify, with a newer time",
       [](AnswerShape& s) { s.spoil_digest = true, s.boots = kBoots + 1; },
       AnswerKind::kSecurityError, SecurityText("authentication failure"), unchanged},
      {"time 150 s behind", [](AnswerShape& s) { s.time = kTime - 150; }, AnswerKind::kResponse, "",
       unchanged},
      {"time 151 s behind", [](AnswerShape& s) { s.time = kTime - 151; }, AnswerKind::kDrop,
       "outside time window", unchanged},
      {"older boots", [](AnswerShape& s) { s.boots = kBoots - 1; }, AnswerKind::kDrop,
       "outside time window", unchanged},
      {"notInTimeWindows, authentic",
       [](AnswerShape& s) {
         // Resending only helps if the Report's clock was taken, hence boots 6 and 7 + 10 = 17 in
         // the next request.
         s.pdu = testing::ReportPdu(ReportKind::kNotInTimeWindow), s.boots = kBoots + 1, s.time = 7;
       },
       AnswerKind::kResend,
       "",
       {.boots = kBoots + 1, .time = 17}},
      {"notInTimeWindows, unauthenticated",
       [](AnswerShape& s) {
         // The newer boots must not stick, because nothing proves who sent them.
         s.pdu = testing::ReportPdu(ReportKind::kNotInTimeWindow), s.flags = 0,
         s.boots = kBoots + 1;
       },
       AnswerKind::kDrop, "not authentic", unchanged},
      {"unknownEngineIDs while not discovering",
       [](AnswerShape& s) {
         // Had the session taken this engine ID, its keys would be gone and Sent would fail; the
         // unchanged clock shows that it kept both.
         s.pdu = testing::ReportPdu(ReportKind::kUnknownEngineId), s.flags = 0,
         s.engine_id = Hex("80 00 00 00 09");
       },
       AnswerKind::kDrop, "unknown engine id", unchanged},
      {"unauthenticated response", [](AnswerShape& s) { s.flags = 0; }, AnswerKind::kDrop,
       "not authentic", unchanged},
      {"authentic response in plaintext", [](AnswerShape& s) { s.flags = ber::kFlagAuth; },
       AnswerKind::kDrop, "security level", unchanged},
      {"truncated ciphertext", [](AnswerShape& s) { s.cut_ciphertext = 4; },
       AnswerKind::kSecurityError, SecurityText("decryption error"), unchanged},
      {"another engine ID", [](AnswerShape& s) { s.engine_id = Hex("80 00 00 00 09"); },
       AnswerKind::kDrop, "wrong engine id", unchanged},
      {"another user", [](AnswerShape& s) { s.user = "u_other"; }, AnswerKind::kDrop, "wrong user",
       unchanged},
      {"wrongDigests, unauthenticated",
       [](AnswerShape& s) { s.pdu = testing::ReportPdu(ReportKind::kWrongDigest), s.flags = 0; },
       AnswerKind::kSecurityError, SecurityText("authentication failure"), unchanged},
      {"unknownUserNames, unauthenticated",
       [](AnswerShape& s) {
         // This and its neighbours end the request without authentication, yet must leave the
         // clock as it was.
         s.pdu = testing::ReportPdu(ReportKind::kUnknownUserName), s.flags = 0;
       },
       AnswerKind::kSecurityError, SecurityText("unknown user name"), unchanged},
      {"unsupportedSecLevels, unauthenticated",
       [](AnswerShape& s) {
         s.pdu = testing::ReportPdu(ReportKind::kUnsupportedSecLevel), s.flags = 0;
       },
       AnswerKind::kSecurityError, SecurityText("unsupported security level"), unchanged},
      {"decryptionErrors, unauthenticated",
       [](AnswerShape& s) {
         s.pdu = testing::ReportPdu(ReportKind::kDecryptionError), s.flags = 0;
       },
       AnswerKind::kSecurityError, SecurityText("decryption error"), unchanged},
      {"another Report, unauthenticated",
       [](AnswerShape& s) { s.pdu = testing::ReportPdu(std::nullopt), s.flags = 0; },
       AnswerKind::kDrop, "not authentic", unchanged},
      {"another Report, authentic",
       [](AnswerShape& s) { s.pdu = testing::ReportPdu(std::nullopt); }, AnswerKind::kSecurityError,
       SecurityText("report from agent"), unchanged},
  };
  // Each row gets a fresh session, so a clock moved by one case cannot affect the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = Discovered(AuthProtocol::kSHA, PrivProtocol::kAES);
    // The first authentic message synchronizes: kBoots, kTime at kT0.
    ASSERT_EQ(Feed(s, Shape(kAuthPriv, testing::ResponsePdu()), false).kind, AnswerKind::kResponse);
    AnswerShape shape = Shape(kAuthPriv, testing::ResponsePdu());
    c.change(shape);
    const Answer a = Feed(s, shape, false);
    // Compared as text so that a failure prints the kinds by name.
    EXPECT_EQ(ToString(a.kind), ToString(c.kind));
    if (c.kind == AnswerKind::kSecurityError) {
      ASSERT_TRUE(a.error);
      EXPECT_TRUE(a.error->Is(kErrSecurity));
      EXPECT_EQ(a.error->Text(), c.detail);
    } else {
      EXPECT_FALSE(a.error);
      EXPECT_EQ(a.drop_reason, c.detail);
    }
    // A response must also deliver its data: the agent's single binding, the integer 42.
    if (c.kind == AnswerKind::kResponse) {
      ASSERT_EQ(out_.size(), 1u);
      EXPECT_EQ(out_[0].name, ".1.3.6.1.2.1.1.1.0");
      EXPECT_TRUE(out_[0].value == Value(int64_t{42}));
    }
    // Asked after every answer, accepted or not, to show whether it touched the clock.
    const auto sent = Sent(s, kT0 + 10s);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->boots, c.sent.boots);
    EXPECT_EQ(sent->time, c.sent.time);
  }
}

// Every cipher: the answer decrypts; cut short, it is a decryption error (AES-CFB decrypts the
// rest into a scoped PDU that does not decode, DES refuses a length not a multiple of 8).
TEST_F(SessionTest, CiphertextCutShortIsADecryptionError) {
  for (PrivProtocol priv :
       {PrivProtocol::kDES, PrivProtocol::kAES, PrivProtocol::kAES192, PrivProtocol::kAES256C}) {
    // 0 is the control. For DES, 1 breaks the block length, while 8 leaves whole blocks, so that
    // case has to fail when the shortened PDU is decoded.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{8}}) {
      SCOPED_TRACE(std::string(usm::ToString(priv)) + " cut " + std::to_string(cut));
      Session s = Discovered(AuthProtocol::kSHA, priv);
      AnswerShape shape = Shape(ber::kFlagAuth | ber::kFlagPriv, testing::ResponsePdu());
      shape.cut_ciphertext = cut;
      const Answer a = Feed(s, shape, false);
      if (cut == 0) {
        EXPECT_EQ(a.kind, AnswerKind::kResponse);
      } else {
        ASSERT_EQ(a.kind, AnswerKind::kSecurityError) << a.drop_reason;
        EXPECT_EQ(a.error->Text(), SecurityText("decryption error"));
      }
    }
  }
}

TEST_F(SessionTest, DiscoveryTakesUnknownEngineIdsOnlyWhileProbing) {
  Session s = NewSession(AuthProtocol::kSHA, PrivProtocol::kAES);
  const AnswerShape report = Shape(0, testing::ReportPdu(ReportKind::kUnknownEngineId));
  // The very Report that completes discovery further down is refused here, because no probe is
  // pending.
  EXPECT_EQ(Feed(s, report, false).drop_reason, "unknown engine id");
  EXPECT_FALSE(s.Discovered());
  EXPECT_FALSE(Sent(s, kT0)) << "a request before discovery";

  AnswerShape no_id = report;
  // Without an engine ID there is nothing to localize keys to, so the Report cannot complete
  // discovery.
  no_id.engine_id.clear();
  EXPECT_EQ(Feed(s, no_id, true).drop_reason, "broken");
  EXPECT_EQ(Feed(s, Shape(0, testing::ResponsePdu()), true).drop_reason, "unexpected pdu");
  // An answer with the auth flag cannot be verified during a probe, as the session holds no keys
  // yet.
  EXPECT_EQ(Feed(s, Shape(ber::kFlagAuth, testing::ResponsePdu()), true).kind, AnswerKind::kDrop);
  EXPECT_FALSE(s.Discovered());

  ASSERT_EQ(Feed(s, report, true).kind, AnswerKind::kDiscovered);
  EXPECT_TRUE(std::ranges::equal(s.EngineId(), EngineId()));
  EXPECT_TRUE(s.NeedsKeys());
  // Discovery alone is not enough at this level: BuildRequest still refuses until SetKeys.
  EXPECT_FALSE(Sent(s, kT0)) << "a request without keys";
  s.SetKeys(std::make_shared<const usm::LocalKeys>(keys_));
  EXPECT_FALSE(s.NeedsKeys());
  // The Report's boots and time seed the first request.
  const auto sent = Sent(s, kT0 + 2s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->boots, uint32_t{kBoots});
  // 1000 from the Report plus the 2 s since kT0, with no authentic message seen so far.
  EXPECT_EQ(sent->time, uint32_t{kTime + 2});

  s.Forget();
  EXPECT_FALSE(s.Discovered());
  // False although the level uses keys, since the engine ID has to be discovered again first.
  EXPECT_FALSE(s.NeedsKeys());
}

TEST_F(SessionTest, NoAuthSessionTakesUnauthenticatedResponses) {
  Session s = Discovered(AuthProtocol::kNone, PrivProtocol::kNone);
  EXPECT_FALSE(s.NeedsKeys());
  // The same answer is dropped as "not authentic" by the authPriv session above; the session's
  // level makes the difference.
  const Answer a = Feed(s, Shape(0, testing::ResponsePdu()), false);
  EXPECT_EQ(a.kind, AnswerKind::kResponse) << a.drop_reason;
  EXPECT_EQ(out_.size(), 1u);
}

// The library reads the probe and the plaintext requests with every header field as meant.
TEST_F(SessionTest, RequestsParseInNetSnmp) {
  ber::oracle::InitOracle();
  const std::vector<ber::Oid> names = {*ber::Oid::Parse(".1.3.6.1.2.1.1.1.0"),
                                       *ber::Oid::Parse(".1.3.6.1.4.1.99999.1.7.0")};
  Bytes out;
  Session probe_session = NewSession(AuthProtocol::kNone, PrivProtocol::kNone);
  // The probe needs neither discovery nor keys, so a brand-new session can build it.
  probe_session.BuildProbe(*codec_, out, 0x10203, 77);
  auto probe = ber::oracle::ParseV3Plain(out);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->msg_id, 0x10203);
  EXPECT_EQ(probe->max_size, 65507);
  EXPECT_EQ(probe->flags, ber::kFlagReportable);
  EXPECT_EQ(probe->security_model, 3);
  EXPECT_TRUE(probe->engine_id.empty());
  EXPECT_TRUE(probe->user.empty());
  EXPECT_EQ(probe->boots, 0);
  EXPECT_EQ(probe->time, 0);
  EXPECT_TRUE(probe->context_engine_id.empty());
  EXPECT_TRUE(probe->context_name.empty());
  EXPECT_EQ(probe->pdu.command, SNMP_MSG_GET);
  EXPECT_EQ(probe->pdu.request_id, 77);
  EXPECT_TRUE(probe->pdu.bindings.empty());

  struct Case {
    AuthProtocol auth;
    uint8_t flags;
    // Length of the digest field: HMAC-SHA-256 is truncated to 24 bytes in SNMPv3, and a request
    // without authentication leaves the field empty.
    size_t digest;
  };
  for (const Case& c : {Case{AuthProtocol::kNone, ber::kFlagReportable, 0},
                        Case{AuthProtocol::kSHA256, ber::kFlagReportable | ber::kFlagAuth, 24}}) {
    SCOPED_TRACE(usm::ToString(c.auth));
    // Without privacy the scoped PDU stays readable, so the library can check it even in the
    // signed request.
    Session s = Discovered(c.auth, PrivProtocol::kNone);
    // The extremes check the integer encoding: 0x7fffffff is the largest msgID, and the negative
    // request ID must keep its sign.
    ASSERT_TRUE(s.BuildRequest(*codec_, out, 0x7fffffff, -5, ber::PduType::kGetNextRequest, names,
                               kT0 + 3s));
    auto got = ber::oracle::ParseV3Plain(out);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->msg_id, 0x7fffffff);
    EXPECT_EQ(got->max_size, 65507);
    EXPECT_EQ(got->flags, c.flags);
    EXPECT_EQ(got->engine_id, EngineId());
    EXPECT_EQ(got->boots, kBoots);
    EXPECT_EQ(got->time, kTime + 3);
    EXPECT_EQ(got->user, kUser);
    EXPECT_EQ(got->auth_params.size(), c.digest);
    EXPECT_TRUE(got->priv_params.empty());
    // BuildRequest passes the agent's engine ID twice, in the security parameters and as the
    // context of the scoped PDU.
    EXPECT_EQ(got->context_engine_id, EngineId());
    EXPECT_TRUE(got->context_name.empty());
    EXPECT_EQ(got->pdu.command, SNMP_MSG_GETNEXT);
    EXPECT_EQ(got->pdu.request_id, -5);
    ASSERT_EQ(got->pdu.bindings.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(got->pdu.bindings[i].name, names[i].text());
      // A request carries names only; each value is a NULL placeholder.
      EXPECT_EQ(got->pdu.bindings[i].type, kTagNull);
    }
  }
}

// authPriv requests: flags, an 8-byte salt that changes per message, a digest that verifies
// with the session's key, and a scoped PDU that decrypts to the request.
TEST_F(SessionTest, AuthPrivRequestsAreEncryptedAndSigned) {
  Session s = Discovered(AuthProtocol::kSHA, PrivProtocol::kAES);
  const ber::Oid name = *ber::Oid::Parse(".1.3.6.1.2.1.1.1.0");
  Bytes salts[2];
  for (Bytes& salt : salts) {
    Bytes out;
    // Both rounds use kT0 and so the same boots and time, which leaves the salt as the only thing
    // that keeps the two encryptions apart.
    ASSERT_TRUE(s.BuildRequest(*codec_, out, 3, 4, ber::PduType::kGetRequest, {&name, 1}, kT0));
    auto m = ber::DecodeV3Message(out);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.flags, ber::kFlagReportable | ber::kFlagAuth | ber::kFlagPriv);
    ASSERT_EQ(m->usm.priv_params.size(), usm::kSaltLength);
    salt.assign(m->usm.priv_params.begin(), m->usm.priv_params.end());
    // The agent side holds the same localized keys, so this checks the digest as a receiver would,
    // over the whole message.
    EXPECT_TRUE(
        agent_->auth.Verify(keys_.auth, keys_.auth_key.bytes(), out, m->auth.offset, m->auth.size));
    Bytes plain;
    // kBoots and kTime fit exactly because the request was built at kT0; a later time point would
    // put another time in the header and the decryption would need that one.
    ASSERT_TRUE(agent_->priv.Decrypt(keys_.priv, keys_.priv_key.bytes(), kBoots, kTime,
                                     m->usm.priv_params, m->encrypted, plain));
    auto scoped = ber::DecodeScopedPdu(plain);
    ASSERT_TRUE(scoped);
    EXPECT_TRUE(std::ranges::equal(scoped->context_engine_id, EngineId()));
    ASSERT_FALSE(scoped->pdu.empty());
    // The first byte of a BER-encoded PDU is its tag, which tells the request type.
    EXPECT_EQ(scoped->pdu[0], static_cast<uint8_t>(ber::PduType::kGetRequest));
  }
  EXPECT_NE(salts[0], salts[1]);
}

}  // namespace
}  // namespace varnel::snmp::v3
