/*
 * Translates the protocol enums into the OIDs and type codes by which net-snmp picks an algorithm,
 * then calls its routines on the caller's bytes. The key functions form a chain: a passphrase goes
 * through OracleKu, its result and an engine ID through OracleKul, and that result through
 * OracleExtend to reach the length a cipher needs. OracleMac and OracleCheckMac work on a whole
 * message, OracleEncrypt and OracleDecrypt on data with a finished IV. Results are copied or
 * shrunk to the length net-snmp reports, so a returned vector owns its bytes.
 */
#include "varnel/snmp/usm/oracle_testing.h"

#include <array>
#include <cctype>

// net-snmp's headers must come in this order.
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/keytools.h>
#include <net-snmp/library/scapi.h>
#include <net-snmp/library/snmpusm.h>
#include <net-snmp/library/transform_oids.h>
// clang-format on

namespace varnel::snmp::usm::testing {
namespace {

// The span views net-snmp's own global array and owns nothing. OID_LENGTH counts OID elements, not
// bytes, which is the unit the library expects beside the pointer.
std::span<oid> AuthOid(AuthProtocol p) {
  switch (p) {
    case AuthProtocol::kNone:
      return {usmNoAuthProtocol, OID_LENGTH(usmNoAuthProtocol)};
    case AuthProtocol::kMD5:
      return {usmHMACMD5AuthProtocol, OID_LENGTH(usmHMACMD5AuthProtocol)};
    case AuthProtocol::kSHA:
      return {usmHMACSHA1AuthProtocol, OID_LENGTH(usmHMACSHA1AuthProtocol)};
    case AuthProtocol::kSHA224:
      return {usmHMAC128SHA224AuthProtocol, OID_LENGTH(usmHMAC128SHA224AuthProtocol)};
    case AuthProtocol::kSHA256:
      return {usmHMAC192SHA256AuthProtocol, OID_LENGTH(usmHMAC192SHA256AuthProtocol)};
    case AuthProtocol::kSHA384:
      return {usmHMAC256SHA384AuthProtocol, OID_LENGTH(usmHMAC256SHA384AuthProtocol)};
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // checks enum switches can point out a protocol added later without a case.
  return {};
}

// sc_encrypt chooses the cipher by the OID; the key-extension variant does not matter there.
std::span<oid> PrivOid(PrivProtocol p) {
  // AES192 and AES192C share an OID here because they differ in how the key was lengthened, and by
  // the time data is encrypted the key is already complete.
  switch (p) {
    case PrivProtocol::kNone:
      return {usmNoPrivProtocol, OID_LENGTH(usmNoPrivProtocol)};
    case PrivProtocol::kDES:
      return {usmDESPrivProtocol, OID_LENGTH(usmDESPrivProtocol)};
    case PrivProtocol::kAES:
      return {usmAESPrivProtocol, OID_LENGTH(usmAESPrivProtocol)};
    case PrivProtocol::kAES192:
    case PrivProtocol::kAES192C:
      return {usmAES192PrivProtocol, OID_LENGTH(usmAES192PrivProtocol)};
    case PrivProtocol::kAES256:
    case PrivProtocol::kAES256C:
      return {usmAES256PrivProtocol, OID_LENGTH(usmAES256PrivProtocol)};
  }
  return {};
}

// Keeps apart what PrivOid merges: the Cisco variants have their own codes, since
// netsnmp_extend_kul chooses the extension method by this value.
int PrivType(PrivProtocol p) {
  switch (p) {
    case PrivProtocol::kNone:
      return USM_CREATE_USER_PRIV_NONE;
    case PrivProtocol::kDES:
      return USM_CREATE_USER_PRIV_DES;
    case PrivProtocol::kAES:
      return USM_CREATE_USER_PRIV_AES;
    case PrivProtocol::kAES192:
      return USM_CREATE_USER_PRIV_AES192;
    case PrivProtocol::kAES256:
      return USM_CREATE_USER_PRIV_AES256;
    case PrivProtocol::kAES192C:
      return USM_CREATE_USER_PRIV_AES192_CISCO;
    case PrivProtocol::kAES256C:
      return USM_CREATE_USER_PRIV_AES256_CISCO;
  }
  return 0;
}

// Some net-snmp parameters are non-const pointers although they are inputs. The cast is valid only
// for arguments the routine reads, so output buffers must not go through here.
u_char* Mutable(std::span<const uint8_t> s) { return const_cast<u_char*>(s.data()); }

}  // namespace

// Pairs up hex digits and skips every other character, not just spaces. For "9faf" the 9 waits in
// high, then f completes 9 * 16 + 15 = 159, or 0x9f. An unpaired last digit is dropped, and a "0x"
// prefix shifts the pairing because its zero counts as a digit: "0x80" gives the single byte 0x08.
Bytes Hex(std::string_view hex) {
  Bytes out;
  // -1 means no digit is waiting; 0 could not serve, being a valid high digit.
  int high = -1;
  for (char c : hex) {
    // The cast matters because the cctype functions are undefined for negative values other than
    // EOF, which a signed char can hold.
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) != 0
                      ? c - '0'
                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

Bytes OracleKu(AuthProtocol hash, std::string_view pass) {
  auto o = AuthOid(hash);
  std::array<u_char, USM_AUTH_KU_LEN> buf{};
  // Goes in as the room in buf and comes back as the digest length, for example 20 for SHA, so the
  // return below copies only the bytes written.
  size_t len = buf.size();
  if (generate_Ku(o.data(), static_cast<u_int>(o.size()),
                  reinterpret_cast<const u_char*>(pass.data()), pass.size(), buf.data(),
                  &len) != SNMPERR_SUCCESS) {
    return {};
  }
  return {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len)};
}

// Binds ku to one engine: the same ku with another engine_id gives another key. The ku passed in
// should come from the same hash, since its length follows from that hash.
Bytes OracleKul(AuthProtocol hash, std::span<const uint8_t> engine_id,
                std::span<const uint8_t> ku) {
  auto o = AuthOid(hash);
  std::array<u_char, USM_AUTH_KU_LEN> buf{};
  size_t len = buf.size();
  if (generate_kul(o.data(), static_cast<u_int>(o.size()), engine_id.data(), engine_id.size(),
                   ku.data(), ku.size(), buf.data(), &len) != SNMPERR_SUCCESS) {
    return {};
  }
  return {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len)};
}

Bytes OracleExtend(AuthProtocol hash, PrivProtocol priv, std::span<const uint8_t> engine_id,
                   std::span<const uint8_t> kul) {
  auto o = AuthOid(hash);
  // Extension happens in place behind the copied key, so the storage must hold kul plus whatever
  // the library appends.
  std::array<u_char, 2 * USM_AUTH_KU_LEN> storage{};
  std::copy(kul.begin(), kul.end(), storage.begin());
  u_char* buf = storage.data();
  // Unlike the other wrappers, len starts as the bytes already present, not the capacity; the
  // capacity is the separate last argument.
  size_t len = kul.size();
  const auto need = static_cast<u_int>(PrivKeyLength(priv));
  // The buffer is passed by address, so the library could point it elsewhere. A changed pointer
  // would mean the result is not in storage, and it is reported as a failure.
  if (netsnmp_extend_kul(need, o.data(), static_cast<u_int>(o.size()), PrivType(priv),
                         Mutable(engine_id), static_cast<u_int>(engine_id.size()), &buf, &len,
                         static_cast<u_int>(storage.size())) != SNMPERR_SUCCESS ||
      buf != storage.data()) {
    return {};
  }
  // A key that is long enough, or extended by whole digests, can exceed the need. SHA256 gives 32
  // bytes and AES needs 16, so the first 16 are kept.
  if (len > need) len = need;
  return {storage.begin(), storage.begin() + static_cast<std::ptrdiff_t>(len)};
}

Bytes OracleMac(AuthProtocol hash, std::span<const uint8_t> key, std::span<const uint8_t> message) {
  auto o = AuthOid(hash);
  std::array<u_char, USM_MAX_AUTHSIZE> mac{};
  // The requested length does the truncation: for SHA net-snmp is asked for 12 bytes of the
  // 20-byte digest.
  size_t len = MacLength(hash);
  if (sc_generate_keyed_hash(o.data(), o.size(), key.data(), static_cast<u_int>(key.size()),
                             message.data(), static_cast<u_int>(message.size()), mac.data(),
                             &len) != SNMPERR_SUCCESS) {
    return {};
  }
  return {mac.begin(), mac.begin() + static_cast<std::ptrdiff_t>(len)};
}

bool OracleCheckMac(AuthProtocol hash, std::span<const uint8_t> key,
                    std::span<const uint8_t> message, std::span<const uint8_t> mac) {
  auto o = AuthOid(hash);
  // A mismatch and a library failure both come back as false, so a false result alone does not
  // tell which it was.
  return sc_check_keyed_hash(o.data(), o.size(), key.data(), static_cast<u_int>(key.size()),
                             message.data(), static_cast<u_int>(message.size()), mac.data(),
                             static_cast<u_int>(mac.size())) == SNMPERR_SUCCESS;
}

Bytes OracleEncrypt(PrivProtocol priv, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                    std::span<const uint8_t> plaintext) {
  auto o = PrivOid(priv);
  // The 16 spare bytes leave room for block padding: 9 bytes under DES become 16, written into a
  // buffer of 25. The resize after the call then cuts the vector to the reported length.
  Bytes out(plaintext.size() + 16);
  size_t len = out.size();
  if (sc_encrypt(o.data(), o.size(), Mutable(key), static_cast<u_int>(key.size()), Mutable(iv),
                 static_cast<u_int>(iv.size()), plaintext.data(),
                 static_cast<u_int>(plaintext.size()), out.data(), &len) != SNMPERR_SUCCESS) {
    return {};
  }
  out.resize(len);
  return out;
}

Bytes OracleDecrypt(PrivProtocol priv, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                    std::span<const uint8_t> ciphertext) {
  // The iv must be the finished one, as nothing here derives it from boots, time or salt. Any DES
  // padding is left in the result for the caller to trim.
  auto o = PrivOid(priv);
  Bytes out(ciphertext.size() + 16);
  size_t len = out.size();
  if (sc_decrypt(o.data(), o.size(), Mutable(key), static_cast<u_int>(key.size()), Mutable(iv),
                 static_cast<u_int>(iv.size()), Mutable(ciphertext),
                 static_cast<u_int>(ciphertext.size()), out.data(), &len) != SNMPERR_SUCCESS) {
    return {};
  }
  out.resize(len);
  return out;
}

}  // namespace varnel::snmp::usm::testing
