/*
 * Maps SNMPv3 protocol choices to net-snmp's object identifiers and security levels, and turns
 * pass phrases into user keys. GenerateKeys asks the Needs functions which keys the version, flags
 * and protocols call for, then has generate_Ku hash each pass phrase and stores the result in the
 * session parameters. A mutex shared between calls lets one generation run at a time.
 */
#include <mutex>
#include <span>
#include <string>

#include "varnel/snmp/netsnmp.h"

namespace varnel::snmp {
namespace internal {

// The span borrows net-snmp's global array and owns nothing. A value outside the enum gives an
// empty span.
std::span<const oid> AuthOid(AuthProtocol p) {
  switch (p) {
    case AuthProtocol::kNoAuth:
      return {usmNoAuthProtocol, USM_AUTH_PROTO_NOAUTH_LEN};
    case AuthProtocol::kMD5:
      return {usmHMACMD5AuthProtocol, USM_AUTH_PROTO_MD5_LEN};
    case AuthProtocol::kSHA:
      return {usmHMACSHA1AuthProtocol, USM_AUTH_PROTO_SHA_LEN};
    case AuthProtocol::kSHA224:
      return {usmHMAC128SHA224AuthProtocol, OID_LENGTH(usmHMAC128SHA224AuthProtocol)};
    case AuthProtocol::kSHA256:
      return {usmHMAC192SHA256AuthProtocol, OID_LENGTH(usmHMAC192SHA256AuthProtocol)};
    case AuthProtocol::kSHA384:
      return {usmHMAC256SHA384AuthProtocol, OID_LENGTH(usmHMAC256SHA384AuthProtocol)};
  }
  return {};
}

std::span<const oid> PrivOid(PrivProtocol p) {
  switch (p) {
    case PrivProtocol::kNoPriv:
      return {usmNoPrivProtocol, OID_LENGTH(usmNoPrivProtocol)};
    case PrivProtocol::kDES:
      return {usmDESPrivProtocol, OID_LENGTH(usmDESPrivProtocol)};
    case PrivProtocol::kAES:
      return {usmAESPrivProtocol, OID_LENGTH(usmAESPrivProtocol)};
    case PrivProtocol::kAES192:
      return {usmAES192PrivProtocol, OID_LENGTH(usmAES192PrivProtocol)};
    case PrivProtocol::kAES256:
      return {usmAES256PrivProtocol, OID_LENGTH(usmAES256PrivProtocol)};
    case PrivProtocol::kAES192C:
      return {usmAES192CiscoPrivProtocol, OID_LENGTH(usmAES192CiscoPrivProtocol)};
    case PrivProtocol::kAES256C:
      return {usmAES256CiscoPrivProtocol, OID_LENGTH(usmAES256CiscoPrivProtocol)};
  }
  return {};
}

// Takes both the flag and a real protocol: flags that ask for authentication together with kNoAuth
// give false.
bool UsesAuth(const SessionParams& p) {
  return (p.flags & kAuthNoPriv) != 0 && p.auth != AuthProtocol::kNoAuth;
}
bool UsesPriv(const SessionParams& p) {
  // The whole kAuthPriv mask must be set, not just one of its bits. UsesAuth comes first because
  // SNMPv3 has no privacy without authentication.
  return UsesAuth(p) && (p.flags & kAuthPriv) == kAuthPriv && p.priv != PrivProtocol::kNoPriv;
}

int SecLevel(MsgFlags flags) {
  // Tested first, because flags that hold the whole kAuthPriv mask may also pass the weaker test
  // below.
  if ((flags & kAuthPriv) == kAuthPriv) return SNMP_SEC_LEVEL_AUTHPRIV;
  if (flags & kAuthNoPriv) return SNMP_SEC_LEVEL_AUTHNOPRIV;
  return SNMP_SEC_LEVEL_NOAUTH;  // also "reportable": the library sets that flag itself
}

}  // namespace internal

using internal::AuthOid;
using internal::InitLibrary;
using internal::UsesAuth;
using internal::UsesPriv;

bool NeedsAuthPassPhrase(const SessionParams& params) {
  return params.version == SnmpVersion::kV3 && UsesAuth(params);
}

bool NeedsPrivPassPhrase(const SessionParams& params) {
  return NeedsAuthPassPhrase(params) && UsesPriv(params);
}

Result<> GenerateKeys(SessionParams& params, const std::string& auth_pass,
                      const std::string& priv_pass) {
  InitLibrary();
  // Cleared before any return, so a session lowered to no authentication does not keep stale keys.
  params.auth_ku.clear();
  params.priv_ku.clear();
  // Keys only for what the level uses: a level without authentication needs no pass phrase,
  // whatever protocols the credential names.
  if (!NeedsAuthPassPhrase(params)) return {};
  // The library writes its global error detail on failure; one key generation at a time.
  static std::mutex mu;
  std::lock_guard lock(mu);
  // Serves both keys: USM hashes the privacy pass phrase with the authentication protocol, not
  // with the cipher.
  auto hash = AuthOid(params.auth);
  auto make = [&](const std::string& pass, Bytes& out) -> Result<> {
    if (pass.size() < kMinPassPhraseLength) {
      return Fail(Errorf("{}: pass phrase shorter than {} characters", kErrKeyGeneration,
                         kMinPassPhraseLength));
    }
    u_char buf[USM_AUTH_KU_LEN];
    // Goes in as the buffer's capacity and comes back as the key's length, for example 16 for MD5
    // or 20 for SHA-1.
    size_t len = sizeof buf;
    if (generate_Ku(hash.data(), static_cast<u_int>(hash.size()),
                    reinterpret_cast<const u_char*>(pass.data()), pass.size(), buf,
                    &len) != SNMPERR_SUCCESS) {
      return Fail(kErrKeyGeneration);
    }
    out.assign(buf, buf + len);
    ::explicit_bzero(buf, sizeof buf);
    return {};
  };
  if (auto r = make(auth_pass, params.auth_ku); !r) return r;
  if (NeedsPrivPassPhrase(params)) {
    if (auto r = make(priv_pass, params.priv_ku); !r) return r;
  }
  return {};
}

}  // namespace varnel::snmp
