// File: varnel/snmp/v3/testing.h
//
// For the tests and the fuzz harness of this room: SNMPv3 answers as an agent would send them,
// built around a given PDU, signed and encrypted with given local keys.
//
//   AnswerShape shape{.flags = ber::kFlagAuth | ber::kFlagPriv, ...};
//   Bytes datagram = BuildAnswer(codec, keys, shape);
//
// Thread contract: plain functions; an AgentCrypto is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varnel/base/error.h"
#include "varnel/snmp/ber/bytes.h"
#include "varnel/snmp/ber/message.h"
#include "varnel/snmp/ber/testing.h"
#include "varnel/snmp/ber/varbind.h"
#include "varnel/snmp/usm/auth.h"
#include "varnel/snmp/usm/keys.h"
#include "varnel/snmp/usm/priv.h"
#include "varnel/snmp/usm/reports.h"

namespace varnel::snmp::v3::testing {

// The agent side's crypto contexts.
struct AgentCrypto {
  usm::Authenticator auth;
  usm::Privacy priv;
  static std::optional<AgentCrypto> Create() {
    auto auth = usm::Authenticator::Create();
    auto priv = usm::Privacy::Create();
    if (!auth || !priv) return std::nullopt;
    return AgentCrypto{.auth = std::move(*auth), .priv = std::move(*priv)};
  }
};

struct AnswerShape {
  uint8_t flags = 0;  // ber::kFlagAuth, ber::kFlagPriv
  int32_t msg_id = 1;
  Bytes engine_id;
  int32_t boots = 0;
  int32_t time = 0;
  std::string user;
  Bytes pdu;                  // a Response or Report PDU, whole
  size_t cut_ciphertext = 0;  // bytes taken off the end of the encrypted scoped PDU
  bool spoil_digest = false;  // flip a bit of the digest after signing
};

inline Bytes IntegerElement(int64_t value) {
  Bytes out;
  ber::Writer w(out);
  w.Integer(value, 0x02);
  return out;
}

inline Bytes AsBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The message of `shape`; with kFlagAuth signed with keys.auth_key, with kFlagPriv its scoped
// PDU encrypted with keys.priv_key. Empty when the crypto fails.
inline Bytes BuildAnswer(AgentCrypto& crypto, const usm::LocalKeys& keys,
                         const AnswerShape& shape) {
  using ber::testing::Cat;
  using ber::testing::Wrap;
  const Bytes scoped = Wrap(0x30, Cat({Wrap(0x04, shape.engine_id), Wrap(0x04, {}), shape.pdu}));
  const bool auth = (shape.flags & ber::kFlagAuth) != 0;
  const bool priv = (shape.flags & ber::kFlagPriv) != 0;
  Bytes msg_data = scoped;
  Bytes priv_params;
  if (priv) {
    Bytes cipher;
    usm::Salt salt{};
    if (!crypto.priv.Encrypt(keys.priv, keys.priv_key.bytes(), static_cast<uint32_t>(shape.boots),
                             static_cast<uint32_t>(shape.time), scoped, cipher, salt)) {
      return {};
    }
    cipher.resize(cipher.size() - std::min(cipher.size(), shape.cut_ciphertext));
    msg_data = Wrap(0x04, cipher);
    priv_params.assign(salt.begin(), salt.end());
  }
  const Bytes usm_params = Wrap(
      0x30,
      Cat({Wrap(0x04, shape.engine_id), IntegerElement(shape.boots), IntegerElement(shape.time),
           Wrap(0x04, AsBytes(shape.user)),
           Wrap(0x04, Bytes(auth ? usm::MacLength(keys.auth) : 0, 0)), Wrap(0x04, priv_params)}));
  const Bytes header =
      Wrap(0x30, Cat({IntegerElement(shape.msg_id), IntegerElement(ber::kMaxMessageSize),
                      Wrap(0x04, Bytes{shape.flags}), IntegerElement(ber::kUsmSecurityModel)}));
  Bytes message =
      Wrap(0x30, Cat({IntegerElement(ber::kVersion3), header, Wrap(0x04, usm_params), msg_data}));
  if (auth) {
    auto decoded = ber::DecodeV3Message(message);
    if (!decoded) return {};
    const ber::AuthField field = decoded->auth;
    if (!crypto.auth.Sign(keys.auth, keys.auth_key.bytes(), message, field.offset)) return {};
    if (shape.spoil_digest) message[field.offset] ^= 0x01;
  }
  return message;
}

// A Response PDU of request-id 7 with one binding, .1.3.6.1.2.1.1.1.0 = INTEGER 42.
inline Bytes ResponsePdu() {
  return ber::testing::ResponsePdu({ber::testing::Binding(ber::testing::kSysDescrBer, "02 01 2a")});
}

// A Report PDU naming the counter of `kind` (Counter32 1); none: an OID no kind has.
inline Bytes ReportPdu(std::optional<usm::ReportKind> kind) {
  Bytes name = ber::testing::Hex("2b 06 01 04 01 bf 7f 01 00");  // .1.3.6.1.4.1.8191.1.0
  if (kind) {
    name = ber::testing::Hex("2b 06 01 06 03 0f 01 01");  // .1.3.6.1.6.3.15.1.1
    const std::span<const uint32_t> oid = usm::ReportOid(*kind);
    name.push_back(static_cast<uint8_t>(oid[oid.size() - 2]));
    name.push_back(0);
  }
  using ber::testing::Cat;
  using ber::testing::Wrap;
  return ber::testing::ResponsePdu(
      {Wrap(0x30, Cat({Wrap(0x06, name), ber::testing::Hex("41 01 01")}))}, 0xa8);
}

}  // namespace varnel::snmp::v3::testing
