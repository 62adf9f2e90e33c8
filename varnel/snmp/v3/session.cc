/*
 * Builds the SNMPv3 requests of one device session and judges the answers to them. A session
 * starts with BuildProbe; the Report that answers it passes through Process, which learns the
 * engine ID and seeds the clock. Sessions with authentication then need SetKeys before
 * BuildRequest works. Process checks flags, identity, digest, clock and decryption in that order
 * and returns an Answer telling the caller to take the data, resend, fail or keep waiting. The
 * Codec lends its crypto contexts and buffers to one call at a time.
 */
#include "varnel/snmp/v3/session.h"

#include <algorithm>
#include <utility>

namespace varnel::snmp::v3 {
namespace {

// Drop reasons, stable words for the loop's counters.
constexpr std::string_view kDropNotAuthentic = "not authentic";
constexpr std::string_view kDropBroken = "broken";
constexpr std::string_view kDropOutsideWindow = "outside time window";
constexpr std::string_view kDropUnknownEngineId = "unknown engine id";
constexpr std::string_view kDropWrongEngineId = "wrong engine id";
constexpr std::string_view kDropWrongUser = "wrong user";
constexpr std::string_view kDropUnexpectedPdu = "unexpected pdu";
constexpr std::string_view kDropSecurityLevel = "security level";

std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The reason is only a view, so pass text with static storage, such as the constants above.
Answer Dropped(std::string_view reason) {
  return Answer{.kind = AnswerKind::kDrop, .error = std::nullopt, .drop_reason = reason};
}

Answer SecurityError(std::string_view text) {
  return Answer{.kind = AnswerKind::kSecurityError,
                .error = Errorf("{}: {}", kErrSecurity, text),
                .drop_reason = {}};
}

Answer Plain(AnswerKind kind) {
  return Answer{.kind = kind, .error = std::nullopt, .drop_reason = {}};
}

// The USM kind of a Report: its first binding names the counter.
std::optional<usm::ReportKind> KindOf(const std::vector<VarBind>& bindings) {
  // A Report without bindings has no kind and is handled like one with an unknown OID.
  if (bindings.empty()) return std::nullopt;
  return usm::ReportKindOf(std::string_view(bindings.front().name));
}

// Reports that end the request even when they cannot be authenticated: with wrong keys the
// agent cannot authenticate them either.
bool EndsUnauthenticated(usm::ReportKind kind) {
  switch (kind) {
    case usm::ReportKind::kWrongDigest:
    case usm::ReportKind::kUnknownUserName:
    case usm::ReportKind::kUnsupportedSecLevel:
    case usm::ReportKind::kDecryptionError:
      return true;
    case usm::ReportKind::kNotInTimeWindow:
    case usm::ReportKind::kUnknownEngineId:
      return false;
  }
  return false;
}

bool ValidEngineId(std::span<const uint8_t> id) {
  return !id.empty() && id.size() <= ber::kMaxEngineIdSize;
}

}  // namespace

std::string_view ToString(AnswerKind kind) {
  switch (kind) {
    case AnswerKind::kResponse:
      return "response";
    case AnswerKind::kDiscovered:
      return "discovered";
    case AnswerKind::kResend:
      return "resend";
    case AnswerKind::kSecurityError:
      return "security error";
    case AnswerKind::kDrop:
      return "drop";
  }
  return "invalid";
}

Codec::Codec(usm::Authenticator auth, usm::Privacy priv)
    : auth_(std::move(auth)), priv_(std::move(priv)) {}

Result<Codec> Codec::Create() {
  auto auth = usm::Authenticator::Create();
  if (!auth) return std::unexpected(std::move(auth.error()));
  auto priv = usm::Privacy::Create();
  if (!priv) return std::unexpected(std::move(priv.error()));
  return Codec(std::move(*auth), std::move(*priv));
}

Session::Session(UserParams params) : params_(std::move(params)) {}

bool Session::Discovered() const { return time_.discovered(); }

std::span<const uint8_t> Session::EngineId() const { return time_.engine_id(); }

// Keys are localized to one engine ID, so they go together with it; the user parameters stay.
void Session::Forget() {
  time_.Reset();
  keys_.reset();
}

// False before discovery even at a level with authentication, since keys can only be localized
// once the engine ID is known.
bool Session::NeedsKeys() const { return Discovered() && params_.auth && !keys_; }

// The keys must belong to the current engine ID. Their own algorithm fields, not those in params_,
// choose the digest and cipher later on.
void Session::SetKeys(usm::LocalKeysPtr keys) { keys_ = std::move(keys); }

void Session::BuildProbe(Codec& /*codec*/, std::vector<uint8_t>& out, int32_t msg_id,
                         int32_t request_id) {
  const ber::V3Header header{
      .msg_id = msg_id, .max_size = ber::kMaxMessageSize, .flags = ber::kFlagReportable};
  const ber::UsmOut usm{
      .engine_id = {}, .boots = 0, .time = 0, .user_name = {}, .auth_size = 0, .priv_params = {}};
  ber::EncodeV3Request(out, header, usm, {}, {}, ber::PduType::kGetRequest, request_id, {});
}

Result<> Session::BuildRequest(Codec& codec, std::vector<uint8_t>& out, int32_t msg_id,
                               int32_t request_id, ber::PduType type,
                               std::span<const ber::Oid> names, SteadyPoint now) {
  // Past these two checks, keys_ may be dereferenced wherever the auth flag is set.
  if (!Discovered()) return std::unexpected(Errorf("{}: engine id unknown", kErrNotReady));
  if (params_.auth && !keys_) return std::unexpected(Errorf("{}: no keys", kErrNotReady));
  uint8_t flags = ber::kFlagReportable;
  if (params_.auth) flags |= ber::kFlagAuth;
  // Privacy needs authentication in SNMPv3, so priv without auth in the parameters sends a plain
  // request.
  if (params_.auth && params_.priv) flags |= ber::kFlagPriv;
  const ber::V3Header header{.msg_id = msg_id, .max_size = ber::kMaxMessageSize, .flags = flags};
  // Read once, so that the header and the encryption use the same boots and time; the receiver
  // decrypts with the values it finds in the header.
  const usm::BootsAndTime bt = time_.Outgoing(now);
  const std::span<const uint8_t> engine_id = time_.engine_id();
  ber::UsmOut usm{.engine_id = engine_id,
                  .boots = static_cast<int32_t>(bt.boots),
                  .time = static_cast<int32_t>(bt.time),
                  .user_name = AsBytes(params_.user),
                  .auth_size = params_.auth ? usm::MacLength(keys_->auth) : 0,
                  .priv_params = {}};
  ber::AuthField field;
  if ((flags & ber::kFlagPriv) != 0) {
    // The scoped PDU is encoded into plain_, encrypted into cipher_, and only then framed, because
    // the header has to carry the salt that Encrypt produced.
    ber::EncodeScopedRequest(codec.plain_, engine_id, {}, type, request_id, names);
    usm::Salt salt{};
    auto encrypted = codec.priv_.Encrypt(keys_->priv, keys_->priv_key.bytes(), bt.boots, bt.time,
                                         codec.plain_, codec.cipher_, salt);
    if (!encrypted) return encrypted;
    usm.priv_params = salt;
    field = ber::EncodeV3Encrypted(out, header, usm, codec.cipher_);
  } else {
    field = ber::EncodeV3Request(out, header, usm, engine_id, {}, type, request_id, names);
  }
  // Signing comes last: the digest covers the whole finished message and is written at the offset
  // the encoder reported.
  if ((flags & ber::kFlagAuth) != 0) {
    return codec.auth_.Sign(keys_->auth, keys_->auth_key.bytes(), out, field.offset);
  }
  return {};
}

// head and out are written as soon as a PDU decodes, before the last checks, so they count as an
// answer only when the result is kResponse.
Answer Session::Process(Codec& codec, const ber::V3Message& message,
                        std::span<const uint8_t> datagram, bool probe, SteadyPoint now,
                        ber::PduHead& head, std::vector<VarBind>& out,
                        std::span<const ber::Oid> asked) {
  const uint8_t flags = message.header.flags;
  const bool authentic_flag = (flags & ber::kFlagAuth) != 0;
  const bool priv_flag = (flags & ber::kFlagPriv) != 0;
  if (priv_flag && !authentic_flag) return Dropped(kDropBroken);

  if (!authentic_flag) {
    // Unauthenticated: a Report, or a Response at a level without authentication.
    auto scoped = ber::DecodeScopedPdu(message.scoped_pdu);
    if (!scoped) return Dropped(kDropBroken);
    if (!ber::DecodeResponsePdu(scoped->pdu, head, out, asked)) return Dropped(kDropBroken);
    if (head.type == ber::PduType::kReport) {
      const std::optional<usm::ReportKind> kind = KindOf(out);
      if (kind == usm::ReportKind::kUnknownEngineId) {
        if (!probe) return Dropped(kDropUnknownEngineId);
        // Negative values must be refused before the casts below: -1 would become 4294967295.
        if (!ValidEngineId(message.usm.engine_id) || message.usm.boots < 0 ||
            message.usm.time < 0) {
          return Dropped(kDropBroken);
        }
        time_.Discover(message.usm.engine_id);
        // Any older keys were localized to the previous engine ID; NeedsKeys now asks for new ones
        // if the level uses them.
        keys_.reset();
        // The Report's boots and time seed the first request; the first authentic message
        // corrects them (a notInTimeWindows Report at worst, which resends).
        time_.Accept(static_cast<uint32_t>(message.usm.boots),
                     static_cast<uint32_t>(message.usm.time), now);
        return Plain(AnswerKind::kDiscovered);
      }
      // Kinds outside this group, and Reports with an unknown OID, fall through to the drop, so
      // the request keeps waiting.
      if (kind && EndsUnauthenticated(*kind)) return SecurityError(usm::ReportText(*kind));
      return Dropped(kDropNotAuthentic);
    }
    if (probe) return Dropped(kDropUnexpectedPdu);
    if (params_.auth) return Dropped(kDropNotAuthentic);
    return Plain(AnswerKind::kResponse);
  }

  // Authenticated: only a session holding keys, at this engine and user, can verify it.
  if (probe || !params_.auth || !keys_) return Dropped(kDropSecurityLevel);
  const std::span<const uint8_t> engine_id = time_.engine_id();
  if (!std::ranges::equal(message.usm.engine_id, engine_id)) return Dropped(kDropWrongEngineId);
  if (!std::ranges::equal(message.usm.user_name, AsBytes(params_.user))) {
    return Dropped(kDropWrongUser);
  }
  // The digest is verified before the message's boots and time reach time_, so an answer that
  // fails here cannot move the session's clock.
  if (!codec.auth_.Verify(keys_->auth, keys_->auth_key.bytes(), datagram, message.auth.offset,
                          message.auth.size)) {
    return SecurityError(usm::ReportText(usm::ReportKind::kWrongDigest));
  }
  if (message.usm.boots < 0 || message.usm.time < 0) return Dropped(kDropBroken);
  const uint32_t boots = static_cast<uint32_t>(message.usm.boots);
  const uint32_t time = static_cast<uint32_t>(message.usm.time);
  // Accept both judges the message and moves the clock forward when its time is newer. An
  // authentic notInTimeWindows Report therefore has already corrected the clock when kResend is
  // returned below.
  if (time_.Accept(boots, time, now) != usm::Timeliness::kInWindow) {
    return Dropped(kDropOutsideWindow);
  }

  std::span<const uint8_t> scoped_bytes = message.scoped_pdu;
  if (priv_flag) {
    if (!params_.priv || keys_->priv == usm::PrivProtocol::kNone) {
      return Dropped(kDropSecurityLevel);
    }
    // Uses the boots and time of the message, not those of the session's clock, since the sender
    // encrypted under the values it put in its header.
    if (!codec.priv_.Decrypt(keys_->priv, keys_->priv_key.bytes(), boots, time,
                             message.usm.priv_params, message.encrypted, codec.plain_)) {
      return SecurityError(usm::ReportText(usm::ReportKind::kDecryptionError));
    }
    scoped_bytes = codec.plain_;
  }
  auto scoped = ber::DecodeScopedPdu(scoped_bytes);
  if (!scoped) {
    // CFB decryption does not notice a wrong key or missing bytes; it just yields garbage. For an
    // encrypted answer a decoding failure is therefore reported as a decryption error, while a
    // signed plaintext one is simply dropped.
    if (priv_flag) return SecurityError(usm::ReportText(usm::ReportKind::kDecryptionError));
    return Dropped(kDropBroken);
  }
  if (!ber::DecodeResponsePdu(scoped->pdu, head, out, asked)) {
    if (priv_flag) return SecurityError(usm::ReportText(usm::ReportKind::kDecryptionError));
    return Dropped(kDropBroken);
  }
  if (head.type == ber::PduType::kReport) {
    const std::optional<usm::ReportKind> kind = KindOf(out);
    if (kind == usm::ReportKind::kNotInTimeWindow) return Plain(AnswerKind::kResend);
    if (kind == usm::ReportKind::kUnknownEngineId) return Dropped(kDropUnknownEngineId);
    // An authentic Report of any remaining kind ends the request; without a kind the text is
    // kOtherReportText.
    return SecurityError(usm::ReportText(kind));
  }
  // A Response comes at the level of its request (RFC 3412 §7.2): never in plaintext to an
  // encrypted request.
  if (params_.priv && !priv_flag) return Dropped(kDropSecurityLevel);
  return Plain(AnswerKind::kResponse);
}

}  // namespace varnel::snmp::v3
