/*
 * Tables of cases hold the two directions of the OID codec against each other: dotted text is
 * parsed and its BER contents decoded back, and raw BER contents are read both straight to text
 * and into an Oid. Accepted and refused inputs sit on either side of the limits, so a bound that
 * shifts by one fails a named or traced case.
 */
#include "varnel/snmp/ber/oid.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "varnel/snmp/ber/testing.h"

namespace varnel::snmp::ber {
namespace {

using testing::Hex;

TEST(OidTest, ParsesTextOnceIntoSubidsBerAndText) {
  const struct {
    std::string text;
    // Contents only, without tag and length. The first two arcs share one sub-identifier: .2.999
    // gives 2*40+999 = 1079 = 8*128+55, hence 88 37.
    std::string ber;
    std::string canonical;
  } cases[] = {
      {".1.3.6.1.2.1.1.5.0", "2b 06 01 02 01 01 05 00", ".1.3.6.1.2.1.1.5.0"},
      {"1.3.6.1", "2b 06 01", ".1.3.6.1"},
      {".0.0", "00", ".0.0"},
      {".0.39", "27", ".0.39"},
      {".1.0", "28", ".1.0"},
      {".2.0", "50", ".2.0"},
      {".2.999.1", "88 37 01", ".2.999.1"},
      {".1.3.127.128.16383.16384", "2b 7f 81 00 ff 7f 81 80 00", ".1.3.127.128.16383.16384"},
      {".1.3.4294967295", "2b 8f ff ff ff 7f", ".1.3.4294967295"},
      {".2.4294967215", "8f ff ff ff 7f", ".2.4294967215"},
      {".1.3.06.01", "2b 06 01", ".1.3.6.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto oid = Oid::Parse(c.text);
    ASSERT_TRUE(oid.has_value()) << oid.error().Text();
    EXPECT_EQ(Bytes(oid->ber().begin(), oid->ber().end()), Hex(c.ber));
    EXPECT_EQ(oid->text(), c.canonical);
    const auto back = Oid::FromBer(oid->ber());
    ASSERT_TRUE(back.has_value());
    // Equality compares sub-identifiers alone, so the text rebuilt from BER needs its own check
    // below.
    EXPECT_EQ(*back, *oid);
    EXPECT_EQ(back->text(), c.canonical);
  }
}

TEST(OidTest, RefusesMalformedText) {
  std::string longest = ".1.3";
  // The prefix already holds two sub-identifiers, so 126 more reach the limit of 128; one further
  // ".7" in the table must fail.
  for (int i = 2; i < 128; ++i) longest += ".7";
  ASSERT_TRUE(Oid::Parse(longest).has_value());
  const std::string cases[] = {
      "",
      ".",
      ".1",
      ".1.3.",
      ".1..3",
      "..1.3",
      ".1.3.6.a",
      ".1.3.-6",
      ".1.3.+6",
      ".1.3.4294967296",
      ".1.3.99999999999999999999999",
      ".3.1",
      ".0.40",
      ".1.40",
      ".2.4294967216",
      " .1.3",
      longest + ".7",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    const auto oid = Oid::Parse(text);
    ASSERT_FALSE(oid.has_value());
    EXPECT_TRUE(oid.error().Is(kErrBadOid));
  }
}

TEST(AppendOidTextTest, ReadsBerNamesAndRefusesBrokenOnes) {
  // 2b is 43, which splits into 1 and 3, so this one byte counts as two of the 128.
  std::string longest_ber = "2b";
  for (int i = 2; i < 128; ++i) longest_ber += " 07";
  const struct {
    const char* name;
    std::string ber;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"common", "2b 06 01 02 01 01 05 00", ".1.3.6.1.2.1.1.5.0"},
      {"first below 40", "05 01", ".0.5.1"},
      {"first 79", "4f", ".1.39"},
      {"first 80 and above", "81 00", ".2.48"},
      {"largest sub-identifier", "2b 8f ff ff ff 7f", ".1.3.4294967295"},
      {"largest first sub-identifier", "8f ff ff ff 7f", ".2.4294967215"},
      {"128 sub-identifiers", longest_ber, "*"},
      {"129 sub-identifiers", longest_ber + " 07", nullptr},
      {"sub-identifier 2^32", "2b 90 80 80 80 00", nullptr},
      {"first sub-identifier 2^32", "90 80 80 80 00", nullptr},
      {"sub-identifier 2^64", "2b 82 80 80 80 80 80 80 80 80 00", nullptr},
      {"sub-identifier above 2^64, which would wrap to 5", "2b 82 80 80 80 80 80 80 80 80 05",
       nullptr},
      {"padded with 0x80", "2b 80 06", nullptr},
      {"padded first", "80 2b", nullptr},
      {"unterminated", "2b 86", nullptr},
      {"empty", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts non-empty so that an accepted name must replace the old text, not extend it. After a
    // refusal the content is unspecified and goes unchecked.
    std::string out = "left over";
    const bool ok = AppendOidText(Hex(c.ber), out);
    EXPECT_EQ(ok, c.want != nullptr);
    // "*" means accepted, with the long text not compared.
    if (c.want != nullptr && std::string(c.want) != "*") {
      EXPECT_EQ(out, c.want);
    }
    // FromBer must accept exactly what AppendOidText accepts, since it decodes again without
    // checking for errors.
    EXPECT_EQ(Oid::FromBer(Hex(c.ber)).has_value(), c.want != nullptr);
  }
}

}  // namespace
}  // namespace varnel::snmp::ber
