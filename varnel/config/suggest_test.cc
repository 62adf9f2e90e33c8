#include "varnel/config/suggest.h"

#include <gtest/gtest.h>

namespace varnel::config {
namespace {

TEST(EditDistanceTest, CountsEditsAndSwaps) {
  const struct {
    const char* a;
    const char* b;
    std::size_t want;
  } cases[] = {
      {"", "", 0},
      {"port", "port", 0},
      {"", "port", 4},
      {"prot", "port", 1},                 // neighbours swapped
      {"defaultValu", "defaultValue", 1},  // one left out
      {"countregex", "countRegex", 1},     // case counts
      {"auth_passphrase", "auth_pass", 6},
      {"fetc", "fetch", 1},
      {"snd", "send", 1},
      {"ab", "ba", 1},
      {"abc", "ca", 3},  // not a true distance: a swapped pair is not edited again
      {"kitten", "sitting", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " -> " + c.b);
    EXPECT_EQ(EditDistance(c.a, c.b), c.want);
    EXPECT_EQ(EditDistance(c.b, c.a), c.want);
  }
}

TEST(SuggestTest, NearestKnownKeyWithinTwoEdits) {
  const std::vector<std::string> property{"oid",        "countRegex",  "transformRegex",
                                          "splitRegex", "ping",        "splitProperties",
                                          "failValues", "defaultValue"};
  const std::vector<std::string> service{"port", "status_page"};
  const struct {
    const char* key;
    const std::vector<std::string>* known;
    std::optional<std::string> want;
  } cases[] = {
      {"defaultValu", &property, "defaultValue"},
      {"countregex", &property, "countRegex"},
      {"DefaultValue", &property, "defaultValue"},
      {"pnig", &property, "ping"},
      {"prot", &service, "port"},
      {"pot", &service, "port"},
      {"auth_passphrase", &property, std::nullopt},  // too far from anything
      {"colour", &property, std::nullopt},
      {"ping", &property, std::nullopt},  // known itself
      {"splitRegx", &property, "splitRegex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Suggest(c.key, *c.known), c.want);
  }
  // Two characters are within two edits of any two-character key, but alike in nothing.
  EXPECT_EQ(Suggest("xy", {"id"}), std::nullopt);
  // Of two equally near keys, the first listed.
  EXPECT_EQ(Suggest("ab", {"abc", "abd"}), "abc");
}

TEST(ResembleTest, AlsoAKeyThatBeginsTheOther) {
  const std::vector<std::string> credential{"version",       "user",      "security_level",
                                            "auth_protocol", "auth_pass", "priv_protocol",
                                            "priv_pass",     "community"};
  EXPECT_EQ(Resemble("auth_passphrase", credential), "auth_pass");
  EXPECT_EQ(Resemble("priv_pas", credential), "priv_pass");  // Suggest's answer first
  EXPECT_EQ(Resemble("comm", credential), "community");
  EXPECT_EQ(Resemble("use", credential), "user");              // within two edits
  EXPECT_EQ(Resemble("version_text", credential), "version");  // five edits away, begun by it
  EXPECT_EQ(Resemble("colour", credential), std::nullopt);
  EXPECT_EQ(Resemble("auth", {"auth_pass"}), "auth_pass");
  EXPECT_EQ(Resemble("aut", {"authentication"}), std::nullopt);  // too short to tell
  EXPECT_EQ(Resemble("user", credential), std::nullopt);         // known itself
}

}  // namespace
}  // namespace varnel::config
