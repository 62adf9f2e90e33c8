/*
 * Converts credential texts to protocol values and back, and gives the sizes and key-extension
 * method each protocol implies. Both conversions search the same table, so a text that parses
 * prints back unchanged. The size functions are switches over the enums; Privacy checks key
 * lengths against PrivKeyLength, and the net-snmp wrappers take their MAC length from MacLength.
 */
#include "varnel/snmp/usm/protocols.h"

#include <utility>

namespace varnel::snmp::usm {
namespace {

// Both directions take the first match, so each name and each value must appear once. The names
// are literals, which keeps the views ToString returns valid for the whole run.
constexpr std::pair<std::string_view, AuthProtocol> kAuthNames[] = {
    {"NoAuth", AuthProtocol::kNone},   {"MD5", AuthProtocol::kMD5},
    {"SHA", AuthProtocol::kSHA},       {"SHA224", AuthProtocol::kSHA224},
    {"SHA256", AuthProtocol::kSHA256}, {"SHA384", AuthProtocol::kSHA384},
};

constexpr std::pair<std::string_view, PrivProtocol> kPrivNames[] = {
    {"NoPriv", PrivProtocol::kNone},     {"DES", PrivProtocol::kDES},
    {"AES", PrivProtocol::kAES},         {"AES192", PrivProtocol::kAES192},
    {"AES256", PrivProtocol::kAES256},   {"AES192C", PrivProtocol::kAES192C},
    {"AES256C", PrivProtocol::kAES256C},
};

}  // namespace

Result<AuthProtocol> ParseAuthProtocol(std::string_view text) {
  for (const auto& [name, value] : kAuthNames) {
    // A whole-string comparison: "sha", "SHA " and an empty text are all refused.
    if (text == name) return value;
  }
  return Fail(
      Errorf("{}: snmp authentication protocol '{}' not supported", kErrInvalidAuthProtocol, text));
}

Result<PrivProtocol> ParsePrivProtocol(std::string_view text) {
  for (const auto& [name, value] : kPrivNames) {
    if (text == name) return value;
  }
  return Fail(Errorf("{}: snmp priv protocol '{}' not supported", kErrInvalidPrivProtocol, text));
}

std::string_view ToString(AuthProtocol protocol) {
  for (const auto& [name, value] : kAuthNames) {
    if (value == protocol) return name;
  }
  // Reached for a value missing from the table. The parser refuses this text in turn, so it cannot
  // come back as a protocol.
  return "invalid";
}

std::string_view ToString(PrivProtocol protocol) {
  for (const auto& [name, value] : kPrivNames) {
    if (value == protocol) return name;
  }
  return "invalid";
}

std::size_t DigestLength(AuthProtocol protocol) {
  switch (protocol) {
    case AuthProtocol::kNone:
      return 0;
    case AuthProtocol::kMD5:
      return 16;
    case AuthProtocol::kSHA:
      return 20;
    case AuthProtocol::kSHA224:
      return 28;
    case AuthProtocol::kSHA256:
      return 32;
    case AuthProtocol::kSHA384:
      return 48;
  }
  return 0;
}

// Shorter than the digest in each case: MD5 keeps 12 of 16 bytes, SHA 12 of 20, SHA224 16 of 28,
// SHA256 24 of 32 and SHA384 32 of 48.
std::size_t MacLength(AuthProtocol protocol) {
  switch (protocol) {
    case AuthProtocol::kNone:
      return 0;
    case AuthProtocol::kMD5:
    case AuthProtocol::kSHA:
      return 12;
    case AuthProtocol::kSHA224:
      return 16;
    case AuthProtocol::kSHA256:
      return 24;
    case AuthProtocol::kSHA384:
      return 32;
  }
  return 0;
}

// Privacy demands exactly this many bytes, so a longer localized key must be cut first. DES counts
// 16 although its cipher key is 8, as the other half is the pre-IV.
std::size_t PrivKeyLength(PrivProtocol protocol) {
  switch (protocol) {
    case PrivProtocol::kNone:
      return 0;
    case PrivProtocol::kDES:
    case PrivProtocol::kAES:
      return 16;
    case PrivProtocol::kAES192:
    case PrivProtocol::kAES192C:
      return 24;
    case PrivProtocol::kAES256:
    case PrivProtocol::kAES256C:
      return 32;
  }
  return 0;
}

// DES and AES need 16 bytes, which even the shortest digest, MD5's 16, supplies. AES192 after SHA
// is 24 - 20 = 4 bytes short, and there the variant decides how the rest is made.
KeyExtension ExtensionOf(PrivProtocol protocol) {
  switch (protocol) {
    case PrivProtocol::kNone:
    case PrivProtocol::kDES:
    case PrivProtocol::kAES:
      return KeyExtension::kNone;
    case PrivProtocol::kAES192:
    case PrivProtocol::kAES256:
      return KeyExtension::kBlumenthal;
    case PrivProtocol::kAES192C:
    case PrivProtocol::kAES256C:
      return KeyExtension::kReeder;
  }
  return KeyExtension::kNone;
}

}  // namespace varnel::snmp::usm
