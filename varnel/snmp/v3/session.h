// File: varnel/snmp/v3/session.h
//
// SNMPv3 message processing for one device session: the user-based security model (RFC 3414)
// over the BER codec (varnel/snmp/ber) and USM's keys, digests and ciphers
// (varnel/snmp/usm). Each Session keeps its own engine ID, boots and time (against the steady
// clock) and localized keys: two devices that share an engine ID never share any of it.
//
//   Codec codec = *Codec::Create();                     // one per loop thread
//   Session s(params);
//   s.BuildProbe(codec, out, msg_id, request_id);       // discovery: send `out`
//   ... Process(..., probe = true, ...) == kDiscovered  // engine ID, boots and time known
//   if (s.NeedsKeys()) s.SetKeys(*cache.Get(params.keys, s.EngineId(), ...));
//   s.BuildRequest(codec, out, msg_id, request_id, ber::PduType::kGetRequest, names, now);
//   ... Process(..., probe = false, ...)                // kResponse: head and out are filled
//
// Requests carry msgMaxSize 65507 and the reportable flag; authNoPriv and authPriv requests
// are signed over the whole message, authPriv requests encrypt the scoped PDU first under a
// salt from the process-wide counter. The "reportable" security level of the credentials is
// noAuthNoPriv here (UserParams with neither auth nor priv): every request is reportable.
//
// Answers (Process), after RFC 3414 §3.2:
//   - usmStatsUnknownEngineIDs, while the probe is pending: its engine ID, boots and time are
//     taken (kDiscovered); at any other time it is dropped.
//   - With the auth flag the digest is checked with the session's key. A digest that does not
//     verify ends the pending request as an authentication failure (kSecurityError).
//     Authentic messages update boots and time (step 7b) and are dropped outside the 150 s
//     window, except an authentic notInTimeWindows Report, which gives kResend.
//   - Reports of wrong digests, unknown user names, unsupported security levels and decryption
//     errors end the request (kSecurityError) even unauthenticated: with wrong keys they cannot
//     be authenticated. Any other unauthenticated Report, and an unauthenticated answer when
//     the level requires auth, is dropped.
//   - With the priv flag the scoped PDU is decrypted; one that does not decode afterwards is a
//     decryption error (kSecurityError).
//   - A Response decodes into head and out (ber::DecodeResponsePdu with the asked names).
//
// Security errors wrap kErrSecurity with the text the service gives for the Report kind
// (usm::ReportText), e.g. "snmp: security error: authentication failure".
//
// Thread contract: a Codec is used by one thread at a time (one per loop thread). A Session is
// a plain value used by one thread at a time; sessions share nothing but the read-only
// credential keys and localized keys they are given.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/base/error.h"
#include "varnel/snmp/ber/message.h"
#include "varnel/snmp/ber/oid.h"
#include "varnel/snmp/ber/pdu.h"
#include "varnel/snmp/ber/varbind.h"
#include "varnel/snmp/usm/auth.h"
#include "varnel/snmp/usm/engine_time.h"
#include "varnel/snmp/usm/key_cache.h"
#include "varnel/snmp/usm/keys.h"
#include "varnel/snmp/usm/priv.h"
#include "varnel/snmp/usm/protocols.h"
#include "varnel/snmp/usm/reports.h"

namespace varnel::snmp::v3 {

using SteadyPoint = std::chrono::steady_clock::time_point;

// The request was ended by the agent's security (a Report) or by an answer whose digest does
// not verify. The text names the kind: "snmp: security error: authentication failure".
inline constexpr Sentinel kErrSecurity{"snmp: security error"};
// BuildRequest before the session can send: engine ID unknown, or keys missing for its level.
inline constexpr Sentinel kErrNotReady{"snmp: v3: session not ready to send"};

// One SNMPv3 user as a session uses it: made once per device at open time.
struct UserParams {
  std::string user;
  bool auth = false;  // authNoPriv or authPriv
  bool priv = false;  // authPriv
  usm::AuthProtocol auth_protocol = usm::AuthProtocol::kNone;
  usm::PrivProtocol priv_protocol = usm::PrivProtocol::kNone;
  // The credential's keys (usm::MakeCredentialKeys, once per credential at start-up), shared.
  std::shared_ptr<const usm::CredentialKeys> keys;
};

// The loop's crypto contexts and reused buffers (one per loop thread).
class Codec {
 public:
  // Fails with usm::kErrCrypto when OpenSSL cannot provide a context.
  static Result<Codec> Create();
  Codec(Codec&&) noexcept = default;
  Codec& operator=(Codec&&) noexcept = default;

 private:
  friend class Session;
  Codec(usm::Authenticator auth, usm::Privacy priv);

  usm::Authenticator auth_;
  usm::Privacy priv_;
  std::vector<uint8_t> plain_;   // scoped PDU: to encrypt, or decrypted
  std::vector<uint8_t> cipher_;  // encrypted scoped PDU
};

enum class AnswerKind {
  kResponse,       // a Response to the pending request: head/out are filled
  kDiscovered,     // the discovery probe answered: engine ID, boots and time are known now
  kResend,         // an authentic notInTimeWindows Report: time updated, send the request again
  kSecurityError,  // a Report ending the request (wrong digest, unknown user, unsupported level,
                   // decryption error), or an answer whose digest does not verify: error says
                   // which
  kDrop,           // not for us / broken / outside the time window: count it and keep waiting
};
std::string_view ToString(AnswerKind kind);

struct Answer {
  AnswerKind kind = AnswerKind::kDrop;
  std::optional<Error> error;    // kSecurityError: wraps kErrSecurity
  std::string_view drop_reason;  // kDrop: a short stable word for counters ("not authentic"...)
};

// The security state of one device session: engine ID, boots and time (against the steady
// clock), the localized keys. Never shared between sessions, even with the same engine ID.
class Session {
 public:
  explicit Session(UserParams params);

  [[nodiscard]] const UserParams& params() const { return params_; }
  // Engine ID known.
  [[nodiscard]] bool Discovered() const;
  [[nodiscard]] std::span<const uint8_t> EngineId() const;
  // Forgets engine ID, time and keys: rediscover before the next request.
  void Forget();
  // Discovered, the level uses keys, none set yet.
  [[nodiscard]] bool NeedsKeys() const;
  // The keys of this session's credential at its engine ID (usm::KeyCache, off the loop).
  void SetKeys(usm::LocalKeysPtr keys);

  // The discovery probe (RFC 3414 §4): noAuthNoPriv, reportable, empty user and engine ID, a
  // GET with no bindings.
  void BuildProbe(Codec& codec, std::vector<uint8_t>& out, int32_t msg_id, int32_t request_id);
  // A request of `type` for `names`. Fails with kErrNotReady before discovery or without the
  // keys the level needs, with usm::kErrEncryption or usm::kErrAuthParams when the crypto does.
  Result<> BuildRequest(Codec& codec, std::vector<uint8_t>& out, int32_t msg_id, int32_t request_id,
                        ber::PduType type, std::span<const ber::Oid> names, SteadyPoint now);

  // `message` is the decoded datagram (ber::DecodeV3Message) whose msgID the loop matched to
  // this session's pending request and whose source is this session's peer; `datagram` holds
  // it (the digest is computed over it). `probe`: the pending request is the discovery probe.
  Answer Process(Codec& codec, const ber::V3Message& message, std::span<const uint8_t> datagram,
                 bool probe, SteadyPoint now, ber::PduHead& head, std::vector<VarBind>& out,
                 std::span<const ber::Oid> asked);

 private:
  UserParams params_;
  usm::EngineTime time_;
  usm::LocalKeysPtr keys_;
};

}  // namespace varnel::snmp::v3
