// Fuzzes SNMPv3 answer processing (varnel/snmp/v3): each input is a datagram an agent sent in
// answer to a pending request, processed by sessions of every security level that know their
// keys, engine ID, boots and time, once as the answer to a request and once as the answer to
// the discovery probe.
//
//   - Nothing crashes, and the answer is consistent: an error exactly with kSecurityError, a
//     drop reason exactly with kDrop, kDiscovered only for the probe.
//   - A session whose level authenticates never yields kResponse or kResend for a message whose
//     digest, checked here on its own, does not verify with the session's key.
//   - The input is also signed with the session's key before it is processed, so that the
//     paths behind the digest (time window, decryption, the scoped PDU) are reached: there a
//     kResponse must still come with the flags of the session's level.
//
// Sessions are copied from templates for every input, so no input leaves state behind.
//
// Input: the bytes of one datagram. The corpus (fuzz/corpus/usm/) holds answers signed and
// encrypted with the keys below: pass phrases "fuzzauth123" and "fuzzpriv123", engine ID
// 80 00 1f 88 04 66 75 7a 7a, user "u_fuzz", boots 5 and time 1000.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varnel/snmp/ber/message.h"
#include "varnel/snmp/usm/auth.h"
#include "varnel/snmp/usm/keys.h"
#include "varnel/snmp/v3/session.h"
#include "varnel/snmp/v3/testing.h"

namespace {

namespace ber = varnel::snmp::ber;
namespace usm = varnel::snmp::usm;
namespace v3 = varnel::snmp::v3;
using namespace std::chrono_literals;
using varnel::snmp::VarBind;

constexpr char kUser[] = "u_fuzz";
constexpr int32_t kBoots = 5;
constexpr int32_t kTime = 1000;
const v3::SteadyPoint kNow = v3::SteadyPoint{} + 100000s;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "usm fuzz: %s\n", what.c_str());
  std::abort();
}

std::vector<uint8_t> EngineId() { return {0x80, 0x00, 0x1f, 0x88, 0x04, 'f', 'u', 'z', 'z'}; }

struct Template {
  v3::Session session;
  usm::LocalKeys keys;
};

struct State {
  v3::Codec codec;
  usm::Authenticator auth;  // the harness's own check of the digest
  std::vector<Template> templates;
};

// A session of `auth`/`priv` (kNone: the level leaves it out), discovered at EngineId() with
// kBoots and kTime at kNow, its keys set.
Template MakeTemplate(v3::Codec& codec, usm::AuthProtocol auth, usm::PrivProtocol priv) {
  v3::UserParams p{.user = kUser,
                   .auth = auth != usm::AuthProtocol::kNone,
                   .priv = priv != usm::PrivProtocol::kNone,
                   .auth_protocol = auth,
                   .priv_protocol = priv,
                   .keys = nullptr};
  usm::LocalKeys keys;
  if (p.auth) {
    auto cred = usm::MakeCredentialKeys(auth, priv, "fuzzauth123", "fuzzpriv123");
    if (!cred) Fail("credential keys: " + cred.error().Text());
    p.keys = std::make_shared<const usm::CredentialKeys>(std::move(*cred));
    auto local = usm::LocalizeKeys(*p.keys, EngineId());
    if (!local) Fail("local keys: " + local.error().Text());
    keys = *local;
  }
  v3::Session session(std::move(p));
  auto agent = v3::testing::AgentCrypto::Create();
  if (!agent) Fail("agent crypto");
  const v3::testing::AnswerShape report{
      .flags = 0,
      .msg_id = 1,
      .engine_id = EngineId(),
      .boots = kBoots,
      .time = kTime,
      .user = "",
      .pdu = v3::testing::ReportPdu(usm::ReportKind::kUnknownEngineId),
      .cut_ciphertext = 0,
      .spoil_digest = false};
  const auto datagram = v3::testing::BuildAnswer(*agent, keys, report);
  const auto message = ber::DecodeV3Message(datagram);
  ber::PduHead head;
  std::vector<VarBind> out;
  if (!message || session.Process(codec, *message, datagram, true, kNow, head, out, {}).kind !=
                      v3::AnswerKind::kDiscovered) {
    Fail("discovery");
  }
  if (session.NeedsKeys()) session.SetKeys(std::make_shared<const usm::LocalKeys>(keys));
  return Template{.session = std::move(session), .keys = std::move(keys)};
}

State& GetState() {
  static State state = [] {
    auto codec = v3::Codec::Create();
    auto auth = usm::Authenticator::Create();
    if (!codec || !auth) Fail("crypto contexts");
    State s{.codec = std::move(*codec), .auth = std::move(*auth), .templates = {}};
    s.templates.push_back(
        MakeTemplate(s.codec, usm::AuthProtocol::kNone, usm::PrivProtocol::kNone));
    s.templates.push_back(MakeTemplate(s.codec, usm::AuthProtocol::kSHA, usm::PrivProtocol::kNone));
    s.templates.push_back(MakeTemplate(s.codec, usm::AuthProtocol::kSHA, usm::PrivProtocol::kAES));
    s.templates.push_back(MakeTemplate(s.codec, usm::AuthProtocol::kMD5, usm::PrivProtocol::kDES));
    s.templates.push_back(
        MakeTemplate(s.codec, usm::AuthProtocol::kSHA256, usm::PrivProtocol::kAES256C));
    return s;
  }();
  return state;
}

void CheckConsistent(const v3::Answer& a, bool probe) {
  if ((a.kind == v3::AnswerKind::kSecurityError) != a.error.has_value()) {
    Fail("an error without kSecurityError, or the reverse");
  }
  if ((a.kind == v3::AnswerKind::kDrop) != !a.drop_reason.empty()) {
    Fail("a drop reason without kDrop, or the reverse");
  }
  if (a.kind == v3::AnswerKind::kDiscovered && !probe) Fail("discovered outside the probe");
}

}  // namespace

int VarnelFuzzOne(const std::uint8_t* data, std::size_t size) {
  State& state = GetState();
  const std::span<const uint8_t> input(data, size);
  static std::vector<VarBind> out;
  static std::vector<uint8_t> signed_copy;
  ber::PduHead head;

  const auto message = ber::DecodeV3Message(input);
  if (!message) return 0;
  const uint8_t flags = message->header.flags;
  for (const Template& t : state.templates) {
    const v3::UserParams& params = t.session.params();
    for (bool probe : {false, true}) {
      v3::Session session = t.session;
      const v3::Answer a =
          session.Process(state.codec, *message, input, probe, kNow, head, out, {});
      CheckConsistent(a, probe);
      const bool taken = a.kind == v3::AnswerKind::kResponse || a.kind == v3::AnswerKind::kResend;
      if (taken && params.auth &&
          ((flags & ber::kFlagAuth) == 0 ||
           !state.auth.Verify(t.keys.auth, t.keys.auth_key.bytes(), input, message->auth.offset,
                              message->auth.size))) {
        Fail("an answer taken whose digest does not verify");
      }
    }
    // Signed with the session's key, the input reaches what lies behind the digest.
    if (!params.auth || (flags & ber::kFlagAuth) == 0 ||
        message->auth.size != usm::MacLength(t.keys.auth)) {
      continue;
    }
    signed_copy.assign(input.begin(), input.end());
    if (!state.auth.Sign(t.keys.auth, t.keys.auth_key.bytes(), signed_copy, message->auth.offset)) {
      Fail("signing");
    }
    const auto resigned = ber::DecodeV3Message(signed_copy);
    if (!resigned) Fail("a signed copy no longer frames");
    v3::Session session = t.session;
    const v3::Answer a =
        session.Process(state.codec, *resigned, signed_copy, false, kNow, head, out, {});
    CheckConsistent(a, false);
    if (a.kind == v3::AnswerKind::kResponse && params.priv != ((flags & ber::kFlagPriv) != 0)) {
      Fail("a response at another security level");
    }
  }
  return 0;
}
