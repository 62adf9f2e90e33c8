/*
 * Tests the command line through its public functions. Tables of argument lists go through the
 * vector form of ParseOptions; accepted ones are compared with a whole expected Options, refused
 * ones by a piece of the error text. Further tests cover the early return for help and version,
 * the usage listing and the argc/argv form. A new option needs a row in these tables and an entry
 * in the usage list, since nothing here is derived from the parser's own table.
 */
#include "varnel/main/options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnel {
namespace {

// Builds the label that SCOPED_TRACE prints with a failure, so that the failing row of a table can
// be found. The placeholder keeps the row without arguments from showing up as a blank label.
std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out.empty() ? "(none)" : out;
}

TEST(OptionsTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    // Filled by position in the order the fields are declared: mode, config_path, device, json,
    // capture, out, capture_all, env_path. Reordering Options or inserting a field means going
    // through every row, as most fields are strings and a shifted value can still compile.
    Options want;
  };
  // Taken from the function so that the rows hold for whatever the default is;
  // UsageListsEveryOption checks the literal path.
  const std::string def = DefaultConfigPath();
  const Case cases[] = {
      {{}, {Mode::kService, def, "", false, "", "", "", ""}},
      {{"-config", "/x.yml"}, {Mode::kService, "/x.yml", "", false, "", "", "", ""}},
      {{"--config=/y.yml"}, {Mode::kService, "/y.yml", "", false, "", "", "", ""}},
      {{"--config", "/z.yml"}, {Mode::kService, "/z.yml", "", false, "", "", "", ""}},
      {{"-config=/a.yml", "-config", "/b.yml"},
       {Mode::kService, "/b.yml", "", false, "", "", "", ""}},
      // The first non-option and "--" end the options; what follows is not read.
      {{"-config=/a.yml", "rest", "-bogus"}, {Mode::kService, "/a.yml", "", false, "", "", "", ""}},
      {{"--", "-bogus"}, {Mode::kService, def, "", false, "", "", "", ""}},
      {{"-config", "c.yml", "-check"}, {Mode::kCheck, "c.yml", "", false, "", "", "", ""}},
      {{"--check", "-config=c.yml"}, {Mode::kCheck, "c.yml", "", false, "", "", "", ""}},
      {{"-check=true"}, {Mode::kCheck, def, "", false, "", "", "", ""}},
      {{"-check=false"}, {Mode::kService, def, "", false, "", "", "", ""}},
      {{"-once"}, {Mode::kOnce, def, "", false, "", "", "", ""}},
      {{"-once", "-device", "cctv-1", "-json"}, {Mode::kOnce, def, "cctv-1", true, "", "", "", ""}},
      {{"-json=1", "-device=d", "--once"}, {Mode::kOnce, def, "d", true, "", "", "", ""}},
      {{"-once", "-json=false"}, {Mode::kOnce, def, "", false, "", "", "", ""}},
      {{"-capture", "router", "-out", "r.snmprec"},
       {Mode::kCapture, def, "", false, "router", "r.snmprec", "", ""}},
      {{"-out=o", "--capture=x"}, {Mode::kCapture, def, "", false, "x", "o", "", ""}},
      // -capture directly followed by -all takes no device name.
      {{"-capture", "-all", "/d"}, {Mode::kCapture, def, "", false, "", "", "/d", ""}},
      {{"--capture", "--all=/d"}, {Mode::kCapture, def, "", false, "", "", "/d", ""}},
      {{"-capture=-all", "-out", "f"}, {Mode::kCapture, def, "", false, "-all", "f", "", ""}},
      // -env goes with every mode.
      {{"-env", "/e.env"}, {Mode::kService, def, "", false, "", "", "", "/e.env"}},
      {{"-check", "-env=/e.env"}, {Mode::kCheck, def, "", false, "", "", "", "/e.env"}},
      {{"-env", "e", "-capture", "-all", "d"}, {Mode::kCapture, def, "", false, "", "", "d", "e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    auto got = ParseOptions("varnel", c.args);
    // Must be an ASSERT: the lines below read the value, which does not exist after a parse error.
    // It ends the whole test, so the rows after a refused one do not run.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Each field has its own EXPECT, so that one run shows every field that differs.
    EXPECT_EQ(got->mode, c.want.mode);
    EXPECT_EQ(got->config_path, c.want.config_path);
    EXPECT_EQ(got->device, c.want.device);
    EXPECT_EQ(got->json, c.want.json);
    EXPECT_EQ(got->capture, c.want.capture);
    EXPECT_EQ(got->out, c.want.out);
    EXPECT_EQ(got->capture_all, c.want.capture_all);
    EXPECT_EQ(got->env_path, c.want.env_path);
  }
}

// The last row holds a pair that Combine would refuse before -version and an unknown option after
// it. Neither may cause an error, because the parser returns as soon as it reaches -version.
TEST(OptionsTest, VersionWinsOverEverythingAfterIt) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-version"}, {"--version"}, {"-check", "-once", "-version", "-bogus"}}) {
    SCOPED_TRACE(Joined(args));
    auto got = ParseOptions("varnel", args);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->mode, Mode::kPrintVersion);
  }
  const std::string text = VersionText();
  // The version, commit and build time change from build to build, so only the fixed parts around
  // them are checked.
  EXPECT_TRUE(text.starts_with("varnel ")) << text;
  EXPECT_NE(text.find(" (commit "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(")\n")) << text;
}

// The rows with help spelled out go through the alias for h. In the last row -config takes x as
// its value, so -h is still read as an option.
TEST(OptionsTest, HelpWinsOverEverythingAfterIt) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--help"}, {"-check", "-once", "-h"}, {"-config", "x", "-h"}}) {
    SCOPED_TRACE(Joined(args));
    auto got = ParseOptions("varnel", args);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->mode, Mode::kHelp);
  }
}

TEST(OptionsTest, UsageListsEveryOption) {
  const std::string usage = Usage("varnel");
  EXPECT_TRUE(usage.starts_with("Usage of varnel:\n")) << usage;
  // Names without a value end in a newline, which proves that no value name is printed after them;
  // the others include their value name.
  for (const char* name : {"-all DIR", "-capture NAME", "-check\n", "-config FILE", "-device NAME",
                           "-env FILE", "-h\n", "-json\n", "-once\n", "-out FILE", "-version\n"}) {
    // The two leading spaces tie the match to the start of an entry. Without them -all DIR would
    // also be found inside the help text of -all.
    EXPECT_NE(usage.find(std::string("  ") + name), std::string::npos) << name << "\n" << usage;
  }
  EXPECT_NE(usage.find("path to the configuration file (default \"/etc/quma/varnel.yml\")"),
            std::string::npos)
      << usage;
}

TEST(OptionsTest, BadOptionsAndCombinations) {
  struct Case {
    std::vector<std::string> args;
    // A part of the error text. The closing newline in most rows marks the end of the problem
    // line: without it, "-out needs -capture" would also match the different message that goes on
    // with NAME.
    const char* message;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus\n"},
      {{"-config"}, "flag needs an argument: -config\n"},
      {{"-once", "-device"}, "flag needs an argument: -device\n"},
      {{"---config=x"}, "bad flag syntax: ---config=x\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
      {{"-check=maybe"}, "invalid boolean value \"maybe\" for -check\n"},
      {{"-config="}, "-config needs a file name\n"},
      {{"-check", "-once"}, "-check, -once and -capture exclude each other\n"},
      {{"-check", "-capture", "d", "-out", "f"}, "exclude each other\n"},
      {{"-once", "-capture", "d", "-out", "f"}, "exclude each other\n"},
      {{"-device", "d"}, "-device needs -once\n"},
      {{"-check", "-device", "d"}, "-device needs -once\n"},
      {{"-json"}, "-json needs -once\n"},
      {{"-capture", "d", "-json"}, "-json needs -once\n"},
      {{"-capture", "d"}, "-capture needs -out FILE\n"},
      {{"-out", "f"}, "-out needs -capture\n"},
      {{"-once", "-out", "f"}, "-out needs -capture\n"},
      {{"-capture=", "-out", "f"}, "-capture needs a device name\n"},
      {{"-capture", "d", "-out="}, "-out needs a file name\n"},
      {{"-once", "-device="}, "-device needs a device name\n"},
      {{"-all", "d"}, "-all needs -capture (-capture -all DIR)\n"},
      {{"-capture", "x", "-all", "d"}, "-capture takes a device name or -all DIR, not both\n"},
      {{"-capture", "-all", "d", "-out", "f"}, "-out needs -capture NAME"},
      {{"-capture", "-all"}, "flag needs an argument: -all\n"},
      {{"-capture", "-all="}, "-all needs a directory name\n"},
      {{"-check", "-capture", "-all", "d"}, "exclude each other\n"},
      {{"-env="}, "-env needs a file name\n"},
      {{"-check", "-env"}, "flag needs an argument: -env\n"},
      // An option after the first non-option is not read, even a bad one; one before it is.
      {{"-bogus", "rest"}, "flag provided but not defined: -bogus\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    auto got = ParseOptions("varnel", c.args);
    // The error may only be read when parsing failed, so an accepted row has to stop the test
    // here.
    ASSERT_FALSE(got.has_value());
    const std::string& text = got.error().Text();
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    // The problem comes first, then the whole usage.
    EXPECT_NE(text.find("\nUsage of varnel:\n"), std::string::npos) << text;
    // Looks for an entry near the end of the list, so that a heading without its options does not
    // pass.
    EXPECT_NE(text.find("  -out FILE"), std::string::npos) << text;
  }
}

TEST(OptionsTest, FromArgv) {
  // Named strings, because ParseOptions takes char** and data() gives writable, null-terminated
  // text that must outlive the call.
  std::string a0 = "/usr/bin/varnel", a1 = "-config", a2 = "/x.yml", a3 = "-check";
  // Ends in a null pointer as the argv of main does; the count of 4 leaves it out.
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  auto got = ParseOptions(4, argv);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->mode, Mode::kCheck);
  EXPECT_EQ(got->config_path, "/x.yml");
  // Here -config comes last and has no value. The count of 3 must stop the parser from taking the
  // closing null pointer as that value.
  char* bad[] = {a0.data(), a3.data(), a1.data(), nullptr};
  auto err = ParseOptions(3, bad);
  ASSERT_FALSE(err.has_value());
  // The usage names the program by argv[0] as it was given, with its directory, and not by the
  // service name.
  EXPECT_NE(err.error().Text().find("Usage of /usr/bin/varnel:"), std::string::npos);
}

}  // namespace
}  // namespace varnel
