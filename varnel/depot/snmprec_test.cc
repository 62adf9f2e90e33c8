/*
 * Pins the exact text made from recorded SNMP bindings and how that text reaches the disk. Tables
 * of cases check single lines and the OID order, and a further test combines both in one text. The
 * file tests share a fixture with a scratch directory per test, where they compare contents and
 * the names left behind.
 */
#include "varnel/depot/snmprec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "varnel/snmp/value.h"

namespace varnel::depot {
namespace {

namespace fs = std::filesystem;

// Does not check that `value` suits `type`, so a case can pair an integer tag with a string on
// purpose.
snmp::VarBind Bind(std::string oid, uint8_t type, snmp::Value value) {
  return snmp::VarBind{std::move(oid), type, std::move(value)};
}
// The length ends at the literal's first zero byte, so data containing 0x00 has to be spelled as
// snmp::Bytes instead.
snmp::Bytes B(std::string_view text) { return snmp::Bytes(text.begin(), text.end()); }

// One unprintable byte turns the whole text to hex: `ab ` ends in a blank and becomes 616220. A
// `|` inside a value needs no escape, since neither the OID nor the tag before it contains one.
// The float 10.0 is 41200000 as an IEEE single, after the prefix 9f7804.
TEST(Snmprec, LineOfEachType) {
  const struct {
    snmp::VarBind vb;
    // No value means the binding gets no line at all, unlike an empty string, which still gives
    // `1.3.1|4|`.
    std::optional<std::string> want;
  } cases[] = {
      {Bind(".1.3.6.1.2.1.1.5.0", snmp::kTagOctetString, B("tvar-4711-router")),
       "1.3.6.1.2.1.1.5.0|4|tvar-4711-router"},
      {Bind(".1.3.1", snmp::kTagOctetString, B("RouterOS 7.12 | ok")),
       "1.3.1|4|RouterOS 7.12 | ok"},
      {Bind(".1.3.1", snmp::kTagOctetString, B("")), "1.3.1|4|"},
      // Not plainly printable: control bytes, bytes above ASCII, a trailing blank.
      {Bind(".1.3.1", snmp::kTagOctetString, snmp::Bytes{0x00, 0x01, 0xfe, 0xff}),
       "1.3.1|4x|0001feff"},
      {Bind(".1.3.1", snmp::kTagOctetString, B("caf\xc3\xa9")), "1.3.1|4x|636166c3a9"},
      {Bind(".1.3.1", snmp::kTagOctetString, B("a\nb")), "1.3.1|4x|610a62"},
      {Bind(".1.3.1", snmp::kTagOctetString, B("ab ")), "1.3.1|4x|616220"},
      {Bind(".1.3.1", snmp::kTagInteger, int64_t{-42}), "1.3.1|2|-42"},
      {Bind(".1.3.1", snmp::kTagCounter32, uint64_t{4294967295}), "1.3.1|65|4294967295"},
      {Bind(".1.3.1", snmp::kTagGauge32, uint64_t{123456}), "1.3.1|66|123456"},
      {Bind(".1.3.1", snmp::kTagTimeTicks, uint64_t{8640000}), "1.3.1|67|8640000"},
      {Bind(".1.3.1", snmp::kTagCounter64, uint64_t{18446744073709551615U}),
       "1.3.1|70|18446744073709551615"},
      {Bind(".1.3.1", snmp::kTagIPAddress, std::string("10.1.2.3")), "1.3.1|64|10.1.2.3"},
      {Bind(".1.3.1", snmp::kTagObjectIdentifier, std::string(".1.3.6.1.4.1.99999.42")),
       "1.3.1|6|1.3.6.1.4.1.99999.42"},
      {Bind(".1.3.1", snmp::kTagNull, std::monostate()), "1.3.1|5|"},
      {Bind(".1.3.1", snmp::kTagOpaque, snmp::Bytes{0x04, 0x01, 0x41}), "1.3.1|68x|040141"},
      // Opaque floats in their Opaque encoding: 9f 78 04 <IEEE single>, 9f 79 08 <double>.
      {Bind(".1.3.1", snmp::kTagOpaqueFloat, 10.0F), "1.3.1|68x|9f780441200000"},
      {Bind(".1.3.1", snmp::kTagOpaqueDouble, 3.141592653589793),
       "1.3.1|68x|9f7908400921fb54442d18"},
      // Left out: exception values and types snmpsim does not serve.
      {Bind(".1.3.1", snmp::kTagNoSuchObject, std::monostate()), std::nullopt},
      {Bind(".1.3.1", snmp::kTagNoSuchInstance, std::monostate()), std::nullopt},
      {Bind(".1.3.1", snmp::kTagEndOfMibView, std::monostate()), std::nullopt},
      {Bind(".1.3.1", snmp::kTagBoolean, true), std::nullopt},
      {Bind(".1.3.1", snmp::kTagUinteger32, uint64_t{1}), std::nullopt},
      // A value of the wrong kind for its tag is not written as something else.
      {Bind(".1.3.1", snmp::kTagInteger, std::string("7")), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vb.name + " type " + std::to_string(c.vb.type));
    EXPECT_EQ(SnmprecLine(c.vb), c.want);
  }
}

// Compared as text, `8.10` would come before `8.2`; as numbers 10 is greater than 2, so that case
// is false. For `1.10` against `2` the first sub-identifier already decides. Equal OIDs give
// false, as a strict ordering requires.
TEST(Snmprec, OIDOrderIsNumericBySubIdentifier) {
  const struct {
    std::string a, b;
    bool less;
  } cases[] = {
      {"1.2.9", "1.2.10", true},
      {"1.2.10", "1.2.9", false},
      {"1.2", "1.2.0", true},
      {"1.2.0", "1.2", false},
      {"1.2", "1.2", false},
      {".1.3.6", "1.3.7", true},
      {"1.3.6.1.2.1.2.2.1.8.10", "1.3.6.1.2.1.2.2.1.8.2", false},
      {"1.10", "2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " < " + c.b);
    EXPECT_EQ(OIDLess(c.a, c.b), c.less);
  }
}

// Five bindings give three lines: the noSuchInstance one is dropped, and `again` loses to `r1`,
// which came first in the input. Index 9 must precede 10 although it is given later.
TEST(Snmprec, TextIsSortedWithEachOIDOnceAndExceptionsLeftOut) {
  const std::vector<snmp::VarBind> bindings = {
      Bind(".1.3.6.1.2.1.2.2.1.8.10", snmp::kTagInteger, int64_t{2}),
      Bind(".1.3.6.1.2.1.1.5.0", snmp::kTagOctetString, B("r1")),
      Bind(".1.3.6.1.2.1.2.2.1.8.9", snmp::kTagInteger, int64_t{1}),
      Bind(".1.3.6.1.2.1.1.9.0", snmp::kTagNoSuchInstance, std::monostate()),
      Bind(".1.3.6.1.2.1.1.5.0", snmp::kTagOctetString, B("again")),  // a walk repeats a GET
  };
  std::size_t written = 0;
  EXPECT_EQ(SnmprecText(bindings, &written),
            "1.3.6.1.2.1.1.5.0|4|r1\n"
            "1.3.6.1.2.1.2.2.1.8.9|2|1\n"
            "1.3.6.1.2.1.2.2.1.8.10|2|2\n");
  EXPECT_EQ(written, 3U);
  // `written` still holds 3 here, so the 0 expected next shows that it is set even without lines.
  EXPECT_EQ(SnmprecText({Bind(".1.3", snmp::kTagNoSuchObject, std::monostate())}, &written), "");
  EXPECT_EQ(written, 0U);
}

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place; dir_ is set only after
    // that.
    char tmpl[] = "/tmp/varnel-snmprec-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The names in the directory.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    // directory_iterator gives entries in an unspecified order, so they are sorted for comparison.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(AtomicWrite, CreatesAndReplacesARegularFile) {
  const fs::path out = dir_ / "router.snmprec";
  ASSERT_TRUE(WriteFileAtomically(out, "1.3|2|1\n"));
  EXPECT_EQ(Read(out), "1.3|2|1\n");
  ASSERT_TRUE(WriteFileAtomically(out, "1.3|2|2\n"));
  EXPECT_EQ(Read(out), "1.3|2|2\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"router.snmprec"});  // no temporary file left
  // A rename keeps the mode of the renamed file, so a private temporary file would leave a result
  // others cannot read.
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::others_read, fs::perms::others_read);
}

TEST_F(AtomicWrite, RefusesWhatIsNotARegularFile) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  const fs::path link = dir_ / "link.snmprec";
  // The link leads to a regular file, so a check that followed links would let it pass; the link
  // itself has to be examined.
  fs::create_symlink(victim, link);
  const fs::path sub = dir_ / "sub";
  fs::create_directory(sub);
  for (const fs::path& p : {link, sub}) {
    SCOPED_TRACE(p.string());
    const Result<> r = WriteFileAtomically(p, "1.3|2|1\n");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("not a regular file"), std::string::npos) << r.error().Text();
  }
  EXPECT_EQ(Read(victim), "keep");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Names(), (std::vector<std::string>{"link.snmprec", "sub", "victim"}));
  // A directory that does not exist: an error, nothing created.
  EXPECT_FALSE(WriteFileAtomically(dir_ / "missing" / "x.snmprec", "1.3|2|1\n"));
}

}  // namespace
}  // namespace varnel::depot
