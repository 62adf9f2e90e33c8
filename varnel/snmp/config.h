// File: varnel/snmp/config.h
//
// The `snmp` section of the service configuration: named credential sets.
//
//   snmp:
//     credentials:
//       default: {version: "3", user: ..., security_level: authPriv, auth_protocol: SHA,
//                 auth_pass: ..., priv_protocol: AES, priv_pass: ...}
//
// Pass phrases and the community are secrets: nothing in this library logs or formats them.
// Thread contract: plain values; read-only after start-up.
#pragma once

#include <map>
#include <string>

#include "varnel/base/error.h"
#include "varnel/snmp/usm/protocols.h"

namespace varnel::snmp {

inline constexpr Sentinel kErrCredentialNotFound{"snmp: credential not found"};
inline constexpr Sentinel kErrInvalidSNMPVersion{"snmp: invalid snmp version"};
inline constexpr Sentinel kErrUnsupportedSNMPVersion{"snmp: unsupported SNMP version"};
inline constexpr Sentinel kErrInvalidSecurityLevel{"snmp: invalid security level"};
// The protocol names are the user-based security model's (varnel/snmp/usm/protocols.h).
using usm::kErrInvalidAuthProtocol;
using usm::kErrInvalidPrivProtocol;

using CredentialID = std::string;

struct Credential {
  std::string version;         // "2" (v2c) or "3"
  std::string user;            // USM user
  std::string security_level;  // noAuthNoPriv, authNoPriv, authPriv, reportable
  std::string auth_protocol;   // NoAuth, MD5, SHA, SHA224, SHA256, SHA384
  std::string auth_pass;       // secret
  std::string priv_protocol;   // NoPriv, DES, AES, AES192, AES256, AES192C, AES256C
  std::string priv_pass;       // secret
  std::string community;       // secret; v2c only, empty means the default community

  template <typename V>
  void VisitFields(V& v) {
    v("version", version);
    v("user", user);
    v("security_level", security_level);
    v("auth_protocol", auth_protocol);
    v("auth_pass", auth_pass);
    v("priv_protocol", priv_protocol);
    v("priv_pass", priv_pass);
    v("community", community);
  }
};

using CredentialsConfig = std::map<CredentialID, Credential>;

struct Config {
  CredentialsConfig credentials;

  template <typename V>
  void VisitFields(V& v) {
    v("credentials", credentials);
  }

  // Fails with "default credentials not specified" when no set is named "default".
  [[nodiscard]] Result<> Validate() const;
};

// The stored credential, or an empty one and kErrCredentialNotFound.
Result<Credential> GetCredential(const CredentialsConfig& credentials, const CredentialID& id);

}  // namespace varnel::snmp
