// File: varnel/snmp/usm/reports.h
//
// The USM Report kinds an agent sends (RFC 3414 §5, usmStats counters), recognised by the
// OID of the Report's binding, and the security error text the service gives for each:
//
//   OID                          Kind                   Text
//   .1.3.6.1.6.3.15.1.1.1.0      kUnsupportedSecLevel   "unsupported security level"
//   .1.3.6.1.6.3.15.1.1.2.0      kNotInTimeWindow       "not in time window"
//   .1.3.6.1.6.3.15.1.1.3.0      kUnknownUserName       "unknown user name"
//   .1.3.6.1.6.3.15.1.1.4.0      kUnknownEngineId       "unknown engine id"
//   .1.3.6.1.6.3.15.1.1.5.0      kWrongDigest           "authentication failure"
//   .1.3.6.1.6.3.15.1.1.6.0      kDecryptionError       "decryption error"
//   any other                    -                      "report from agent"
//
// The engine wraps the text as "snmp: security error: <text>".
//
// Thread contract: constants and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace varnel::snmp::usm {

enum class ReportKind {
  kUnsupportedSecLevel,
  kNotInTimeWindow,
  kUnknownUserName,
  kUnknownEngineId,
  kWrongDigest,
  kDecryptionError,
};

// The text of a Report no kind above matches.
inline constexpr std::string_view kOtherReportText = "report from agent";

// The kind whose counter is `oid`: dotted decimal with or without the leading ".", or
// sub-identifiers. Exact match, instance ".0" included; nullopt for anything else.
std::optional<ReportKind> ReportKindOf(std::string_view oid);
std::optional<ReportKind> ReportKindOf(std::span<const uint32_t> oid);

// The counter's OID of `kind`, as sub-identifiers, and as dotted text with the leading ".".
std::span<const uint32_t> ReportOid(ReportKind kind);
std::string_view ReportOidText(ReportKind kind);

std::string_view ReportText(ReportKind kind);
// ReportText of the kind of `oid`, or kOtherReportText.
std::string_view ReportText(std::optional<ReportKind> kind);

}  // namespace varnel::snmp::usm
