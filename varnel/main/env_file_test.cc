/*
 * Checks the environment file parser on strings in memory and the loader on real files. Two tables
 * drive ParseEnvFile, one of accepted texts and one of refused texts. The last test writes files
 * to a temporary directory and lets LoadEnvFile change this process's own environment, so it first
 * sets or clears the variables it checks.
 */
#include "varnel/main/env_file.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnel {
namespace {

// One expected assignment. The line is where it starts, so a value that spans lines shifts the
// next one: B='line one, line two' begins on 2 and C is expected on 4.
struct Want {
  std::string name;
  std::string value;
  int line;
};

// A continuation drops the backslash and the newline but not the next line's leading blanks, hence
// "one  two" for B.
TEST(EnvFileTest, AcceptedSyntax) {
  const struct {
    const char* name;
    std::string text;
    std::vector<Want> want;
  } cases[] = {
      {"plain lines, comments and blank lines",
       "# the train\n; also a comment\n\n   \n  # indented comment\nQUMA_RSU_NR=4711\n"
       "PAAS_ENV=false\n",
       {{"QUMA_RSU_NR", "4711", 6}, {"PAAS_ENV", "false", 7}}},
      {"blanks around name and value dropped, inner ones kept",
       "  A =  two  words \t\nB=\n",
       {{"A", "two  words", 1}, {"B", "", 2}}},
      {"no newline at the end, CRLF lines", "A=1\r\nB=2", {{"A", "1", 1}, {"B", "2", 2}}},
      {"a # or quote inside an unquoted value is text",
       "A=x#y\nB=it's \"so\"\n",
       {{"A", "x#y", 1}, {"B", "it's \"so\"", 2}}},
      {"backslash keeps the next character, joins lines at the end",
       "A=a\\ b\\\\c\\$d\nB=one\\\n  two\nC=3\n",
       {{"A", "a b\\c$d", 1}, {"B", "one  two", 2}, {"C", "3", 4}}},
      {"single quotes: verbatim, across lines",
       "A='  $x \\n \"y\" '\nB='line one\nline two'\nC=3\n",
       {{"A", "  $x \\n \"y\" ", 1}, {"B", "line one\nline two", 2}, {"C", "3", 4}}},
      {"double quotes: the four escapes, others kept, continuation",
       "A=\"a\\\"b\\\\c\\`d\\$e\\nf\"\nB=\"x\\\ny\"\nC=\" spaced \"  \n",
       {{"A", "a\"b\\c`d$e\\nf", 1}, {"B", "xy", 2}, {"C", " spaced ", 4}}},
      {"empty quotes", "A=''\nB=\"\"\n", {{"A", "", 1}, {"B", "", 2}}},
      {"a name may repeat; both kept in order", "A=1\nA=2\n", {{"A", "1", 1}, {"A", "2", 2}}},
      {"UTF-8 values", "A=Zürich → Genève\n", {{"A", "Zürich → Genève", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseEnvFile(c.text, "f.env");
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // A wrong count ends the test here, before the loop could index past the end of the result.
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].name, c.want[i].name);
      EXPECT_EQ((*got)[i].value, c.want[i].value);
      EXPECT_EQ((*got)[i].line, c.want[i].line);
    }
  }
}

TEST(EnvFileTest, BadLinesNameFileAndLineButNoValue) {
  using namespace std::string_literals;
  // The text is a std::string so that it can hold a NUL. The s suffix on the last case keeps the
  // bytes from the NUL on, which conversion from a plain literal would cut off.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"A=1\nQUMA_RSU_NR 4711\n", "f.env:2: not a NAME=VALUE assignment (no \"=\")"},
      {"A=1\n\nexport TVAR_SNMP_AUTHPASSPHRASE=secret-1\n", "f.env:3: invalid variable name"},
      {"9LIVES=secret-1\n", "f.env:1: invalid variable name"},
      {"=secret-1\n", "f.env:1: invalid variable name"},
      {"A-B=secret-1\n", "f.env:1: invalid variable name"},
      {"A=1\nB='secret-1\nC=3\n", "f.env:2: quote not closed before the end of the file"},
      {"B=\"secret-1\\\"\n", "f.env:1: quote not closed before the end of the file"},
      {"A='x\ny' secret-1\n", "f.env:2: text after the closing quote"},
      {"A=1\nB=secret-1\xff\n", "f.env:2: NUL or invalid UTF-8"},
      {"A=1\nB=2\nC=secret-1\0x\n"s, "f.env:3: NUL or invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseEnvFile(c.text, "f.env");
    ASSERT_FALSE(got.has_value());
    // Compares only the start, because the invalid name message goes on to list the allowed
    // characters.
    EXPECT_TRUE(got.error().Text().starts_with(c.error)) << got.error().Text();
    EXPECT_EQ(got.error().Text().find("secret"), std::string::npos) << got.error().Text();
  }
}

TEST(EnvFileTest, LoadSetsWhatIsNotSetAndKeepsTheRest) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("env_file_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "varnel.env").string();
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is loaded.
  std::ofstream(path) << "ENV_FILE_TEST_NEW=from file\nENV_FILE_TEST_OLD=from file\n"
                         "ENV_FILE_TEST_EMPTY=from file\nENV_FILE_TEST_NEW=last wins\n";
  ::setenv("ENV_FILE_TEST_OLD", "from process", 1);
  ::setenv("ENV_FILE_TEST_EMPTY", "", 1);
  ::unsetenv("ENV_FILE_TEST_NEW");
  auto got = LoadEnvFile(path);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The file has four assignments but three names: repeats are merged before anything is set, so
  // NEW counts once and the other two are kept.
  EXPECT_EQ(got->set, 1);
  EXPECT_EQ(got->kept, 2);
  EXPECT_STREQ(std::getenv("ENV_FILE_TEST_NEW"), "last wins");
  EXPECT_STREQ(std::getenv("ENV_FILE_TEST_OLD"), "from process");
  // A variable that is set but empty still counts as present, since getenv returns non-null for
  // it.
  EXPECT_STREQ(std::getenv("ENV_FILE_TEST_EMPTY"), "");

  // A bad line sets nothing, not even the lines before it.
  std::ofstream(path) << "ENV_FILE_TEST_BEFORE=1\nbad line\n";
  ::unsetenv("ENV_FILE_TEST_BEFORE");
  auto bad = LoadEnvFile(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), path + ":2: not a NAME=VALUE assignment (no \"=\")");
  EXPECT_EQ(std::getenv("ENV_FILE_TEST_BEFORE"), nullptr);

  EXPECT_FALSE(LoadEnvFile((dir / "missing.env").string()).has_value());
  EXPECT_FALSE(LoadEnvFile(dir.string()).has_value());  // a directory
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnel
