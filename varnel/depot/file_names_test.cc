/*
 * Checks the naming rules with tables of inputs and expected results: single names, lists whose
 * safe forms clash, and credential sets. Each loop sets a SCOPED_TRACE, so a failure tells which
 * row it came from. The credential table also checks that a refused community does not leak into
 * the error text.
 */
#include "varnel/depot/file_names.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnel::depot {
namespace {

// Covers the replaced bytes, the leading dot, the empty name and the cut at 200 bytes. Only the
// first dot is changed: "../../etc/passwd" becomes "_._.._etc_passwd", where the inner dots are
// harmless once the slashes are gone.
TEST(FileNamesTest, SafeFileName) {
  using namespace std::string_literals;
  const struct {
    // A std::string rather than a C string, so that the row with the s literal keeps the bytes
    // after its embedded NUL.
    std::string name;
    std::string want;
  } cases[] = {
      {"router", "router"},
      {"passenger-display 2", "passenger-display 2"},
      {"Türsteuerung", "Türsteuerung"},
      {"a/b", "a_b"},
      {"../../etc/passwd", "_._.._etc_passwd"},
      {"/", "_"},
      {".hidden", "_hidden"},
      {"..", "_."},
      {"back\\slash", "back_slash"},
      {"tab\there", "tab_here"},
      {"nul\0byte"s, "nul_byte"},
      {"del\x7f", "del_"},
      {"", "_"},
      {std::string(250, 'x'), std::string(200, 'x')},
      // Cut at a character boundary: 199 bytes then a two-byte character.
      {std::string(199, 'x') + "üü", std::string(199, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeFileName(c.name), c.want);
  }
}

// The order of the input must not decide who keeps a name. In the suffix row "a_b" and "a_b-2" are
// claimed first, so "a/b" tries both, finds them taken and ends as "a_b-3", yet stays first in the
// result.
TEST(FileNamesTest, SafeFileNamesAreUniqueAndKeepSafeNames) {
  const struct {
    const char* what;
    std::vector<std::string> names;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing to change", {"router", "switch"}, {"router", "switch"}},
      {"a changed name meets a safe one", {"a/b", "a_b"}, {"a_b-2", "a_b"}},
      {"two changed names meet", {"a/b", "a\\b", "a\nb"}, {"a_b", "a_b-2", "a_b-3"}},
      {"a suffix meets a safe name", {"a/b", "a_b", "a_b-2"}, {"a_b-3", "a_b", "a_b-2"}},
      {"dots", {".x", "_x", "..x"}, {"_x-2", "_x", "_.x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SafeFileNames(c.names), c.want);
  }
}

// Each set below leads to a different branch: version 3, version 2 with and without a community, a
// community that is no file name, and a version that is not supported.
TEST(FileNamesTest, SnmpsimDataFileNameFollowsTheCredentialSet) {
  snmp::Config snmp;
  // Reached in two ways in the table, by its own id and by the empty id.
  snmp.credentials["default"] = {.version = "3",
                                 .user = "varnel",
                                 .security_level = "authPriv",
                                 .auth_protocol = "SHA",
                                 .auth_pass = "",
                                 .priv_protocol = "AES",
                                 .priv_pass = "",
                                 .community = ""};
  snmp.credentials["v2"] = {.version = "2",
                            .user = "",
                            .security_level = "",
                            .auth_protocol = "",
                            .auth_pass = "",
                            .priv_protocol = "",
                            .priv_pass = "",
                            .community = "public"};
  // The empty community makes the function fall back to the default one.
  snmp.credentials["v2default"] = {.version = "2",
                                   .user = "",
                                   .security_level = "",
                                   .auth_protocol = "",
                                   .auth_pass = "",
                                   .priv_protocol = "",
                                   .priv_pass = "",
                                   .community = ""};
  // SafeFileName would turn the slash into "_", so this set has to be refused.
  snmp.credentials["slash"] = {.version = "2",
                               .user = "",
                               .security_level = "",
                               .auth_protocol = "",
                               .auth_pass = "",
                               .priv_protocol = "",
                               .priv_pass = "",
                               .community = "se/cret"};
  // Its community would make a good file name, so only the version can cause the error.
  snmp.credentials["v1"] = {.version = "1",
                            .user = "",
                            .security_level = "",
                            .auth_protocol = "",
                            .auth_pass = "",
                            .priv_protocol = "",
                            .priv_pass = "",
                            .community = "public"};
  const struct {
    std::string id;
    std::string want;   // the file name, or
    std::string error;  // a part of the error
  } cases[] = {
      {"", "1.3.6.1.6.1.1.0.snmprec", ""},
      {"default", "1.3.6.1.6.1.1.0.snmprec", ""},
      {"v2", "public.snmprec", ""},
      {"v2default", "varoze.snmprec", ""},
      {"slash", "", "credentials \"slash\": the community cannot be a data file name"},
      {"v1", "", "invalid snmp version"},
      {"nobody", "", "credential not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = SnmpsimDataFileName(snmp, c.id);
    // An empty error marks a row that must succeed; the other rows leave want empty.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
      // Checked for every failing row, though only the "slash" set holds this community.
      EXPECT_EQ(got.error().Text().find("se/cret"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace varnel::depot
