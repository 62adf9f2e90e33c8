// File: varnel/snmp/ber/message.h
//
// SNMPv2c (RFC 3416) and SNMPv3 (RFC 3412, with USM of RFC 3414) messages on byte spans. The
// PDU inside is pdu.h's; the security (keys, digests, ciphers) is USM's, which meets this codec
// on byte spans and offsets:
//
//   sending     EncodeV3Request writes the message with a zeroed placeholder of the digest's
//               length as msgAuthenticationParameters and returns its offset: the HMAC is
//               computed over the whole message as written, then written over the
//               placeholder. An encrypted request: EncodeScopedRequest gives the plaintext
//               scoped PDU, USM encrypts it, EncodeV3Encrypted wraps the ciphertext.
//   receiving   DecodeV3Message frames the message and gives the offset and length of the
//               digest in it (the HMAC is computed over the message with that field zeroed),
//               and msgData: the plaintext scoped PDU, or the ciphertext to decrypt.
//               DecodeScopedPdu then gives the PDU for DecodeResponsePdu; bytes after the
//               scoped PDU (the cipher's padding) are ignored.
//
// Decoders take the datagram whole. The message must start it; bytes after the message, and
// after the PDU inside it, are ignored, as the library ignores them. Every framing break drops
// the message (see Drop); the version must be the decoder's.
//
// Writers write over `out` from its start and keep its capacity: no allocation once warm.
//
// Thread contract: plain functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "varnel/snmp/ber/bytes.h"
#include "varnel/snmp/ber/oid.h"
#include "varnel/snmp/ber/pdu.h"

namespace varnel::snmp::ber {

// msgVersion values.
inline constexpr int64_t kVersion2c = 1;
inline constexpr int64_t kVersion3 = 3;
// The msgMaxSize the service announces: the largest UDP payload over IPv4.
inline constexpr int32_t kMaxMessageSize = 65507;
// The smallest msgMaxSize an SNMPv3 engine may announce (RFC 3412).
inline constexpr int64_t kMinMessageSize = 484;
inline constexpr int64_t kUsmSecurityModel = 3;
// msgFlags bits.
inline constexpr uint8_t kFlagAuth = 0x01;
inline constexpr uint8_t kFlagPriv = 0x02;
inline constexpr uint8_t kFlagReportable = 0x04;
// The longest engine ID and user name USM takes (RFC 3411, RFC 3414).
inline constexpr size_t kMaxEngineIdSize = 32;
inline constexpr size_t kMaxUserNameSize = 32;

// --- SNMPv2c ---

// A GET or GETNEXT of `names` as an SNMPv2c message.
void EncodeV2cRequest(std::vector<uint8_t>& out, std::span<const uint8_t> community, PduType type,
                      int32_t request_id, std::span<const Oid> names);

struct V2cMessage {
  std::span<const uint8_t> community;
  // The PDU and whatever follows it in the message: for DecodeResponsePdu.
  std::span<const uint8_t> pdu;
};
Decoded<V2cMessage> DecodeV2cMessage(std::span<const uint8_t> datagram);

// --- SNMPv3 ---

struct V3Header {
  int32_t msg_id = 0;
  int32_t max_size = kMaxMessageSize;
  uint8_t flags = 0;
};

// USM's msgSecurityParameters as sent: `auth_size` zero bytes stand for the digest.
struct UsmOut {
  std::span<const uint8_t> engine_id;
  int32_t boots = 0;
  int32_t time = 0;
  std::span<const uint8_t> user_name;
  size_t auth_size = 0;
  std::span<const uint8_t> priv_params;  // the salt, or empty
};

// Where the digest placeholder lies in an encoded message.
struct AuthField {
  size_t offset = 0;
  size_t size = 0;
};

// A GET or GETNEXT in a plaintext scoped PDU (noAuthNoPriv, authNoPriv).
AuthField EncodeV3Request(std::vector<uint8_t>& out, const V3Header& header, const UsmOut& usm,
                          std::span<const uint8_t> context_engine_id,
                          std::span<const uint8_t> context_name, PduType type, int32_t request_id,
                          std::span<const Oid> names);
// The scoped PDU of such a request on its own, the plaintext to encrypt.
void EncodeScopedRequest(std::vector<uint8_t>& out, std::span<const uint8_t> context_engine_id,
                         std::span<const uint8_t> context_name, PduType type, int32_t request_id,
                         std::span<const Oid> names);
// A message whose msgData is `encrypted` (authPriv).
AuthField EncodeV3Encrypted(std::vector<uint8_t>& out, const V3Header& header, const UsmOut& usm,
                            std::span<const uint8_t> encrypted);

// USM's msgSecurityParameters as received.
struct UsmIn {
  std::span<const uint8_t> engine_id;
  int32_t boots = 0;
  int32_t time = 0;
  std::span<const uint8_t> user_name;
  std::span<const uint8_t> auth_params;
  std::span<const uint8_t> priv_params;
};

struct V3Message {
  V3Header header;
  UsmIn usm;
  // The digest within the datagram: usm.auth_params's offset and size.
  AuthField auth;
  // msgData: with kFlagPriv the encrypted scoped PDU (an OCTET STRING's contents), else the
  // plaintext scoped PDU and whatever follows it in the message. The other is empty.
  std::span<const uint8_t> encrypted;
  std::span<const uint8_t> scoped_pdu;
};
// Drops, besides the framing: kWrongVersion (not 3), kMsgIdRange, kBadHeaderData,
// kSecurityModel, kBadSecurityParameters; kUnexpectedElement for msgData of the other form
// than msgFlags says.
Decoded<V3Message> DecodeV3Message(std::span<const uint8_t> datagram);

struct ScopedPdu {
  std::span<const uint8_t> context_engine_id;
  std::span<const uint8_t> context_name;
  // The PDU and whatever follows it: for DecodeResponsePdu.
  std::span<const uint8_t> pdu;
};
// `bytes` starts with a ScopedPDU; what follows it is ignored.
Decoded<ScopedPdu> DecodeScopedPdu(std::span<const uint8_t> bytes);

}  // namespace varnel::snmp::ber
