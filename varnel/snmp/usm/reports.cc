/*
 * Keeps one constant table that ties each Report kind to its counter OID and its error text, and
 * answers lookups in both directions by a linear scan of it. The two ReportKindOf overloads go
 * from an OID to a kind; the other functions go from a kind to a column of its row through
 * EntryOf. Results are views into the table.
 */
#include "varnel/snmp/usm/reports.h"

#include <algorithm>
#include <array>

namespace varnel::snmp::usm {
namespace {

constexpr std::size_t kOidLength = 11;

// The OID is held in both forms, so neither overload of ReportKindOf has to parse or format; the
// two must name the same counter.
struct Entry {
  ReportKind kind;
  std::array<uint32_t, kOidLength> oid;
  std::string_view dotted;
  std::string_view text;
};

constexpr Entry kReports[] = {
    {ReportKind::kUnsupportedSecLevel,
     {1, 3, 6, 1, 6, 3, 15, 1, 1, 1, 0},
     ".1.3.6.1.6.3.15.1.1.1.0",
     "unsupported security level"},
    {ReportKind::kNotInTimeWindow,
     {1, 3, 6, 1, 6, 3, 15, 1, 1, 2, 0},
     ".1.3.6.1.6.3.15.1.1.2.0",
     "not in time window"},
    {ReportKind::kUnknownUserName,
     {1, 3, 6, 1, 6, 3, 15, 1, 1, 3, 0},
     ".1.3.6.1.6.3.15.1.1.3.0",
     "unknown user name"},
    {ReportKind::kUnknownEngineId,
     {1, 3, 6, 1, 6, 3, 15, 1, 1, 4, 0},
     ".1.3.6.1.6.3.15.1.1.4.0",
     "unknown engine id"},
    {ReportKind::kWrongDigest,
     {1, 3, 6, 1, 6, 3, 15, 1, 1, 5, 0},
     ".1.3.6.1.6.3.15.1.1.5.0",
     "authentication failure"},
    {ReportKind::kDecryptionError,
     {1, 3, 6, 1, 6, 3, 15, 1, 1, 6, 0},
     ".1.3.6.1.6.3.15.1.1.6.0",
     "decryption error"},
};

const Entry& EntryOf(ReportKind kind) {
  for (const auto& e : kReports) {
    if (e.kind == kind) return e;
  }
  return kReports[0];  // unreachable: every kind has an entry
}

}  // namespace

std::optional<ReportKind> ReportKindOf(std::string_view oid) {
  if (!oid.starts_with('.')) {
    for (const auto& e : kReports) {
      // The table texts start with a dot, so it is cut off for the comparison instead of building
      // a new string for the input.
      if (oid == e.dotted.substr(1)) return e.kind;
    }
    return std::nullopt;
  }
  for (const auto& e : kReports) {
    if (oid == e.dotted) return e.kind;
  }
  return std::nullopt;
}

std::optional<ReportKind> ReportKindOf(std::span<const uint32_t> oid) {
  for (const auto& e : kReports) {
    // Lengths must match too: a 10-element prefix without the instance is no kind.
    if (std::ranges::equal(oid, e.oid)) return e.kind;
  }
  return std::nullopt;
}

std::span<const uint32_t> ReportOid(ReportKind kind) { return EntryOf(kind).oid; }

std::string_view ReportOidText(ReportKind kind) { return EntryOf(kind).dotted; }

std::string_view ReportText(ReportKind kind) { return EntryOf(kind).text; }

std::string_view ReportText(std::optional<ReportKind> kind) {
  return kind ? ReportText(*kind) : kOtherReportText;
}

}  // namespace varnel::snmp::usm
