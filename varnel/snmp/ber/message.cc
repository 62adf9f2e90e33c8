/*
 * Encodes SNMPv2c and SNMPv3 requests and takes received messages apart down to the PDU, which is
 * passed on unread. The encoders nest Open and Close on one Writer; those for whole SNMPv3
 * messages share PutV3Head, which leaves the message SEQUENCE open, and return where the zeroed
 * digest field lies once the lengths are written. The decoders put a Reader on each level's
 * contents and read the fields in message order, stopping at the first Drop. Encryption and digest
 * are not computed here: EncodeScopedRequest yields plain bytes, and EncodeV3Encrypted wraps bytes
 * already encrypted.
 */
#include "varnel/snmp/ber/message.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace varnel::snmp::ber {
namespace {

// The message's SEQUENCE at the start of the datagram, and its version, which must be `want`.
Decoded<Reader> OpenMessage(std::span<const uint8_t> datagram, int64_t want) {
  Reader whole(datagram);
  const auto message = whole.Expect(kTagSequence);
  if (!message) return Dropped(message.error());
  Reader fields(*message);
  const auto version = fields.Expect(kTagInteger);
  if (!version) return Dropped(version.error());
  const auto v = IntegerValue(*version);
  if (!v) return Dropped(Drop::kBadInteger);
  if (*v != want) return Dropped(Drop::kWrongVersion);
  // Stands just after the version, so callers go on with the next field. Its span views the
  // datagram and not `whole`, so it stays valid after the return.
  return fields;
}

// A header integer that must lie in 0 .. 2^31-1; `range` when it does not.
Decoded<int32_t> NonNegative31(Reader& r, Drop range) {
  const auto c = r.Expect(kTagInteger);
  if (!c) return Dropped(c.error());
  // Checked apart because IntegerValue gives no value both for empty contents and for a number
  // wider than 64 bits; the first is kBadInteger, the second counts as out of range.
  if (c->empty()) return Dropped(Drop::kBadInteger);
  const auto v = IntegerValue(*c);
  if (!v || *v < 0 || *v > kMaxInteger32) return Dropped(range);
  return static_cast<int32_t>(*v);
}

void PutScopedRequest(Writer& w, std::span<const uint8_t> context_engine_id,
                      std::span<const uint8_t> context_name, PduType type, int32_t request_id,
                      std::span<const Oid> names) {
  // Works on a Writer the caller has already started, since constructing another on the same
  // buffer would clear the message head.
  const size_t scoped = w.Open(kTagSequence);
  w.Primitive(kTagOctetString, context_engine_id);
  w.Primitive(kTagOctetString, context_name);
  EncodeRequestPdu(w, type, request_id, names);
  w.Close(scoped);
}

// Opens the message and writes everything up to msgData; returns the message's mark and the
// digest placeholder's offset as it stands (the message's own length moves it once more).
struct OpenV3 {
  size_t message = 0;
  AuthField auth;
};
OpenV3 PutV3Head(Writer& w, const V3Header& header, const UsmOut& usm) {
  OpenV3 open;
  open.message = w.Open(kTagSequence);
  w.Integer(kVersion3, kTagInteger);
  const size_t header_data = w.Open(kTagSequence);
  w.Integer(header.msg_id, kTagInteger);
  w.Integer(header.max_size, kTagInteger);
  const std::array<uint8_t, 1> flags = {header.flags};
  w.Primitive(kTagOctetString, flags);
  w.Integer(kUsmSecurityModel, kTagInteger);
  // Closed before the digest field exists, so the bytes this may insert need no correction of the
  // offset.
  w.Close(header_data);
  const size_t params = w.Open(kTagOctetString);
  const size_t sequence = w.Open(kTagSequence);
  w.Primitive(kTagOctetString, usm.engine_id);
  w.Integer(usm.boots, kTagInteger);
  w.Integer(usm.time, kTagInteger);
  w.Primitive(kTagOctetString, usm.user_name);
  // The size is known, so Header writes the final length at once and nothing is inserted between
  // it and the placeholder. A size of 0 gives an empty OCTET STRING.
  w.Header(kTagOctetString, usm.auth_size);
  open.auth.offset = w.Zeros(usm.auth_size);
  open.auth.size = usm.auth_size;
  w.Primitive(kTagOctetString, usm.priv_params);
  // Both lengths are written before the placeholder: what they insert moves it.
  open.auth.offset += w.Close(sequence);
  // The OCTET STRING wraps the SEQUENCE and is closed second, so its length counts the bytes just
  // inserted. With 130 bytes in the SEQUENCE the first Close adds 1, the string then holds 133
  // bytes, and the second Close adds 1 more.
  open.auth.offset += w.Close(params);
  return open;
}

}  // namespace

void EncodeV2cRequest(std::vector<uint8_t>& out, std::span<const uint8_t> community, PduType type,
                      int32_t request_id, std::span<const Oid> names) {
  Writer w(out);
  const size_t message = w.Open(kTagSequence);
  w.Integer(kVersion2c, kTagInteger);
  w.Primitive(kTagOctetString, community);
  EncodeRequestPdu(w, type, request_id, names);
  w.Close(message);
}

Decoded<V2cMessage> DecodeV2cMessage(std::span<const uint8_t> datagram) {
  auto fields = OpenMessage(datagram, kVersion2c);
  if (!fields) return Dropped(fields.error());
  const auto community = fields->Expect(kTagOctetString);
  if (!community) return Dropped(community.error());
  return V2cMessage{*community, fields->rest()};
}

AuthField EncodeV3Request(std::vector<uint8_t>& out, const V3Header& header, const UsmOut& usm,
                          std::span<const uint8_t> context_engine_id,
                          std::span<const uint8_t> context_name, PduType type, int32_t request_id,
                          std::span<const Oid> names) {
  Writer w(out);
  OpenV3 open = PutV3Head(w, header, usm);
  PutScopedRequest(w, context_engine_id, context_name, type, request_id, names);
  // The message's own length precedes the digest field, so widening it moves the field once more;
  // 300 bytes of contents, for example, insert two.
  open.auth.offset += w.Close(open.message);
  return open.auth;
}

void EncodeScopedRequest(std::vector<uint8_t>& out, std::span<const uint8_t> context_engine_id,
                         std::span<const uint8_t> context_name, PduType type, int32_t request_id,
                         std::span<const Oid> names) {
  Writer w(out);
  PutScopedRequest(w, context_engine_id, context_name, type, request_id, names);
}

AuthField EncodeV3Encrypted(std::vector<uint8_t>& out, const V3Header& header, const UsmOut& usm,
                            std::span<const uint8_t> encrypted) {
  // `encrypted` must not view `out`, which is cleared and overwritten with the head before
  // `encrypted` is read.
  Writer w(out);
  OpenV3 open = PutV3Head(w, header, usm);
  w.Primitive(kTagOctetString, encrypted);
  open.auth.offset += w.Close(open.message);
  return open.auth;
}

Decoded<V3Message> DecodeV3Message(std::span<const uint8_t> datagram) {
  auto fields = OpenMessage(datagram, kVersion3);
  if (!fields) return Dropped(fields.error());
  V3Message m;

  const auto header_data = fields->Expect(kTagSequence);
  if (!header_data) return Dropped(header_data.error());
  Reader header(*header_data);
  const auto msg_id = NonNegative31(header, Drop::kMsgIdRange);
  if (!msg_id) return Dropped(msg_id.error());
  m.header.msg_id = *msg_id;
  const auto max_size = NonNegative31(header, Drop::kBadHeaderData);
  if (!max_size) return Dropped(max_size.error());
  if (*max_size < kMinMessageSize) return Dropped(Drop::kBadHeaderData);
  m.header.max_size = *max_size;
  const auto flags = header.Expect(kTagOctetString);
  if (!flags) return Dropped(flags.error());
  if (flags->size() != 1) return Dropped(Drop::kBadHeaderData);
  m.header.flags = (*flags)[0];
  if ((m.header.flags & kFlagPriv) != 0 && (m.header.flags & kFlagAuth) == 0) {
    return Dropped(Drop::kBadHeaderData);
  }
  const auto model = header.Expect(kTagInteger);
  if (!model) return Dropped(model.error());
  // An empty optional is unequal to any number, so an empty or over-wide model also ends as
  // kSecurityModel.
  if (IntegerValue(*model) != kUsmSecurityModel) return Dropped(Drop::kSecurityModel);
  if (!header.empty()) return Dropped(Drop::kBadHeaderData);

  const auto params = fields->Expect(kTagOctetString);
  if (!params) return Dropped(params.error());
  Reader outer(*params);
  const auto usm_contents = outer.Expect(kTagSequence);
  if (!usm_contents) return Dropped(Drop::kBadSecurityParameters);
  Reader usm(*usm_contents);
  const auto engine_id = usm.Expect(kTagOctetString);
  if (!engine_id || engine_id->size() > kMaxEngineIdSize) {
    return Dropped(Drop::kBadSecurityParameters);
  }
  m.usm.engine_id = *engine_id;
  const auto boots = NonNegative31(usm, Drop::kBadSecurityParameters);
  // Replaces reasons such as kBadInteger that NonNegative31 may return: once `params` is open, a
  // bad field inside it is counted under one reason.
  if (!boots) return Dropped(Drop::kBadSecurityParameters);
  m.usm.boots = *boots;
  const auto time = NonNegative31(usm, Drop::kBadSecurityParameters);
  if (!time) return Dropped(Drop::kBadSecurityParameters);
  m.usm.time = *time;
  const auto user = usm.Expect(kTagOctetString);
  if (!user || user->size() > kMaxUserNameSize) return Dropped(Drop::kBadSecurityParameters);
  m.usm.user_name = *user;
  const auto auth = usm.Expect(kTagOctetString);
  if (!auth) return Dropped(Drop::kBadSecurityParameters);
  m.usm.auth_params = *auth;
  // The readers hand out views into the datagram, so the pointer difference is the digest field's
  // offset from its start, in the same form the encoders return.
  m.auth.offset = static_cast<size_t>(auth->data() - datagram.data());
  m.auth.size = auth->size();
  const auto priv = usm.Expect(kTagOctetString);
  if (!priv) return Dropped(Drop::kBadSecurityParameters);
  m.usm.priv_params = *priv;

  if ((m.header.flags & kFlagPriv) != 0) {
    const auto encrypted = fields->Expect(kTagOctetString);
    if (!encrypted) return Dropped(encrypted.error());
    m.encrypted = *encrypted;
  } else {
    // Taken before Expect moves past it, because DecodeScopedPdu needs the SEQUENCE with its tag
    // and length. The Expect here confirms that a whole SEQUENCE is there.
    const std::span<const uint8_t> rest = fields->rest();
    const auto scoped = fields->Expect(kTagSequence);
    if (!scoped) return Dropped(scoped.error());
    m.scoped_pdu = rest;
  }
  return m;
}

Decoded<ScopedPdu> DecodeScopedPdu(std::span<const uint8_t> bytes) {
  Reader whole(bytes);
  // Reads just the first element, so bytes after it, such as the padding of a block cipher, are
  // ignored.
  const auto scoped = whole.Expect(kTagSequence);
  if (!scoped) return Dropped(scoped.error());
  Reader fields(*scoped);
  const auto engine_id = fields.Expect(kTagOctetString);
  if (!engine_id) return Dropped(engine_id.error());
  const auto name = fields.Expect(kTagOctetString);
  if (!name) return Dropped(name.error());
  return ScopedPdu{*engine_id, *name, fields.rest()};
}

}  // namespace varnel::snmp::ber
