/*
 * Checks the Report table from both sides. Each kind is looked up by dotted text, with and without
 * the leading dot, and by sub-identifiers, then turned back into its OID and text. A second test
 * feeds OIDs that nearly match and expects no kind.
 */
#include "varnel/snmp/usm/reports.h"

#include <vector>

#include <gtest/gtest.h>

namespace varnel::snmp::usm {
namespace {

TEST(ReportsTest, KindsTextsAndOids) {
  struct Case {
    const char* oid;
    ReportKind kind;
    const char* text;
  } cases[] = {
      {".1.3.6.1.6.3.15.1.1.1.0", ReportKind::kUnsupportedSecLevel, "unsupported security level"},
      {".1.3.6.1.6.3.15.1.1.2.0", ReportKind::kNotInTimeWindow, "not in time window"},
      {".1.3.6.1.6.3.15.1.1.3.0", ReportKind::kUnknownUserName, "unknown user name"},
      {".1.3.6.1.6.3.15.1.1.4.0", ReportKind::kUnknownEngineId, "unknown engine id"},
      {".1.3.6.1.6.3.15.1.1.5.0", ReportKind::kWrongDigest, "authentication failure"},
      {".1.3.6.1.6.3.15.1.1.6.0", ReportKind::kDecryptionError, "decryption error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oid);
    EXPECT_EQ(ReportKindOf(std::string_view(c.oid)), c.kind);
    // Skipping one character drops the leading dot, which exercises the other branch of the text
    // lookup.
    EXPECT_EQ(ReportKindOf(std::string_view(c.oid + 1)), c.kind);
    EXPECT_EQ(ReportKindOf(ReportOid(c.kind)), c.kind);
    EXPECT_EQ(ReportOidText(c.kind), c.oid);
    EXPECT_EQ(ReportText(c.kind), c.text);
  }
}

TEST(ReportsTest, OtherOidsAreNoKind) {
  // Near misses: instance missing or doubled, a counter past the last one, a trailing blank, a
  // doubled dot.
  for (std::string_view oid :
       {"", ".", ".1.3.6.1.6.3.15.1.1.1", ".1.3.6.1.6.3.15.1.1.7.0", ".1.3.6.1.6.3.15.1.1.1.0.0",
        ".1.3.6.1.6.3.11.2.1.1.0", "1.3.6.1.6.3.15.1.1.1.0 ", "..1.3.6.1.6.3.15.1.1.1.0"}) {
    EXPECT_EQ(ReportKindOf(oid), std::nullopt) << oid;
  }
  const std::vector<uint32_t> no_instance = {1, 3, 6, 1, 6, 3, 15, 1, 1, 5};
  // Same length as a table entry and different only in the last element, 1 instead of 0.
  const std::vector<uint32_t> snmp_stats = {1, 3, 6, 1, 6, 3, 15, 1, 1, 5, 1};
  EXPECT_EQ(ReportKindOf(no_instance), std::nullopt);
  EXPECT_EQ(ReportKindOf(snmp_stats), std::nullopt);
  EXPECT_EQ(ReportText(std::nullopt), "report from agent");
}

}  // namespace
}  // namespace varnel::snmp::usm
