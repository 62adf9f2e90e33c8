// File: varnel/snmp/ber/oid.h
//
// Object identifiers: the dotted text the rest of the service uses (".1.3.6.1.2.1.1.5.0") and
// the contents of their BER encoding.
//
//   Oid::Parse(text)    a name parsed once from dotted decimal (the leading "." optional):
//                       its sub-identifiers, its BER contents and its canonical text (a leading
//                       "." and no leading zeros). Fails with kErrBadOid for fewer than 2 or
//                       more than 128 sub-identifiers, a sub-identifier above 2^32-1, a first
//                       one above 2, a second one above 39 under 0 or 1, or any other text.
//   Oid::FromBer(c)     the same from BER contents; none where AppendOidText fails.
//   AppendOidText(c, out)  BER contents straight to text, written over `out` (its capacity
//                       reused): the received names' path, which builds no Oid. False, with
//                       `out` unspecified, for contents that are empty, end inside a
//                       sub-identifier, pad a sub-identifier with a leading 0x80 byte, hold a
//                       sub-identifier above 2^32-1 (the first encoded one, X*40+Y, included)
//                       or more than 128 sub-identifiers.
//
// The first encoded sub-identifier X splits as the library splits it: below 40 into 0.X,
// below 80 into 1.(X-40), else 2.(X-80).
//
// Thread contract: an Oid is an immutable value; the functions are plain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/base/error.h"

namespace varnel::snmp::ber {

// The most sub-identifiers an OID has (RFC 2578 §3.5).
inline constexpr size_t kMaxSubids = 128;

inline constexpr Sentinel kErrBadOid{"snmp: malformed OID"};

bool AppendOidText(std::span<const uint8_t> contents, std::string& out);

class Oid {
 public:
  static Result<Oid> Parse(std::string_view text);
  static std::optional<Oid> FromBer(std::span<const uint8_t> contents);

  const std::string& text() const { return text_; }
  std::span<const uint32_t> subids() const { return subids_; }
  // The contents of the BER encoding, without tag and length.
  std::span<const uint8_t> ber() const { return ber_; }

  friend bool operator==(const Oid& a, const Oid& b) { return a.subids_ == b.subids_; }

 private:
  Oid() = default;

  std::vector<uint32_t> subids_;
  std::vector<uint8_t> ber_;
  std::string text_;
};

}  // namespace varnel::snmp::ber
