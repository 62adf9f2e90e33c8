// File: varnel/snmp/usm/protocols.h
//
// The authentication and privacy protocols of the user-based security model, converted from
// the credential texts, and the sizes each one implies.
//
//   Auth text  Kind     HMAC hash  Key (Ku = Kul)  MAC in the message
//   NoAuth     kNone    -          -               -
//   MD5        kMD5     MD5        16              12  (HMAC-MD5-96)
//   SHA        kSHA     SHA-1      20              12  (HMAC-SHA-96)
//   SHA224     kSHA224  SHA-224    28              16
//   SHA256     kSHA256  SHA-256    32              24
//   SHA384     kSHA384  SHA-384    48              32
//
//   Priv text  Kind      Cipher       Key  Key extension when the hash is shorter than the key
//   NoPriv     kNone     -            -    -
//   DES        kDES      DES-CBC      16   - (key = first 8 bytes, pre-IV = last 8)
//   AES        kAES      AES-128-CFB  16   -
//   AES192     kAES192   AES-192-CFB  24   Blumenthal: Kul || H(Kul) ...
//   AES256     kAES256   AES-256-CFB  32   Blumenthal
//   AES192C    kAES192C  AES-192-CFB  24   Reeder: Kul || Kul(Ku(Kul)) ...
//   AES256C    kAES256C  AES-256-CFB  32   Reeder
//
// Thread contract: constants and pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "varnel/base/error.h"

namespace varnel::snmp::usm {

inline constexpr Sentinel kErrInvalidAuthProtocol{"snmp: invalid auth protocol"};
inline constexpr Sentinel kErrInvalidPrivProtocol{"snmp: invalid priv protocol"};

enum class AuthProtocol { kNone, kMD5, kSHA, kSHA224, kSHA256, kSHA384 };
enum class PrivProtocol { kNone, kDES, kAES, kAES192, kAES256, kAES192C, kAES256C };
enum class KeyExtension { kNone, kBlumenthal, kReeder };

// The credential texts, exact and case-sensitive. Errors, as the credentials give them:
//   "snmp: invalid auth protocol: snmp authentication protocol '<text>' not supported"
//   "snmp: invalid priv protocol: snmp priv protocol '<text>' not supported"
Result<AuthProtocol> ParseAuthProtocol(std::string_view text);
Result<PrivProtocol> ParsePrivProtocol(std::string_view text);
// The credential text of each kind ("NoAuth", "SHA", "AES192C", ...).
std::string_view ToString(AuthProtocol protocol);
std::string_view ToString(PrivProtocol protocol);

// The largest key, digest or MAC any protocol here uses (SHA-384's 48, rounded up).
inline constexpr std::size_t kMaxKeyLength = 64;

// Output length of the protocol's hash, which is the length of Ku and Kul; 0 for kNone.
std::size_t DigestLength(AuthProtocol protocol);
// Length of the truncated MAC carried in msgAuthenticationParameters; 0 for kNone.
std::size_t MacLength(AuthProtocol protocol);
// Length of the localized privacy key the cipher needs (DES: 16, key and pre-IV); 0 for kNone.
std::size_t PrivKeyLength(PrivProtocol protocol);
// How a localized key shorter than PrivKeyLength is lengthened.
KeyExtension ExtensionOf(PrivProtocol protocol);

// Length of msgPrivacyParameters (the salt) for every privacy protocol here.
inline constexpr std::size_t kSaltLength = 8;

}  // namespace varnel::snmp::usm
