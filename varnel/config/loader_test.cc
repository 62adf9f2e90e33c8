/*
 * Checks the path from YAML text and environment variables to a filled record, in loose and strict
 * mode, with the errors, unknown keys and line numbers reported on the way. The loading tests call
 * LoadIntoMultiple with an in-memory reader in place of the disk, while the decoding tests parse
 * text and call DecodeNode directly. Both fill the records declared first, whose VisitFields binds
 * key names to members. Variables are real process state here: they must be set before the load
 * and removed after it, or they leak into the next case.
 */
#include "varnel/config/loader.h"

#include <stdlib.h>

#include <map>

#include <gtest/gtest.h>

namespace varnel::config {
namespace {

using namespace std::chrono_literals;

struct Credential {
  std::string auth_pass;
  std::string user;
  template <typename V>
  void VisitFields(V& v) {
    v("auth_pass", auth_pass);
    v("user", user);
  }
};

struct FileList {
  std::string base_directory;
  std::vector<std::string> files;
  template <typename V>
  void VisitFields(V& v) {
    v("base_directory", base_directory);
    v("files", files);
  }
};

struct Record {
  int64_t port = 0;
  Duration timeout{0};
  bool enabled = false;
  double ratio = 0;
  FileList group;
  // The keys of this map are free, so any name under credentials makes an entry; only the fields
  // inside an entry can be unknown.
  std::map<std::string, Credential> credentials;
  // Neither kFile nor a variable of the layering test names this key, so finding "default" after a
  // load shows that the record's own values are the lowest layer.
  std::string untouched = "default";
  template <typename V>
  void VisitFields(V& v) {
    // The order of these calls is also the order in which UnknownKey::known lists the names; the
    // unknown-key test spells it out, so a field added or moved here changes its expected text.
    v("port", port);
    v("timeout", timeout);
    v("enabled", enabled);
    v("ratio", ratio);
    v("group", group);
    v("credentials", credentials);
    v("untouched", untouched);
  }
};

// Sets environment variables for one test and removes them afterwards.
class Env {
 public:
  // The last argument of setenv makes it replace a value already present. The destructor unsets
  // the names and does not bring earlier values back, so use names the process does not need.
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      setenv(k, v, 1);
      names_.emplace_back(k);
    }
  }
  ~Env() {
    for (const auto& n : names_) unsetenv(n.c_str());
  }

 private:
  std::vector<std::string> names_;
};

// The returned function owns the map, so it outlives the argument. Paths are compared exactly, and
// one that is not in the map gives an error, which is how the tests play a missing file.
ReadFileFn FakeFs(std::map<std::string, std::string> files) {
  return [files = std::move(files)](const std::string& path) -> Result<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return Fail(Errorf("open {}: no such file or directory", path));
    return it->second;
  };
}

const char* kFile = R"(
port: 8080
timeout: 90s
enabled: true
group:
  base_directory: /etc/devices
  files: [a.yml, b.yml]
credentials:
  default:
    auth_pass: from-file
    user: admin
)";

// Every case loads the same file with the same mapping and differs only in the variables it sets.
// The mapping names TEST_AUTHPASS even where that variable is unset, and then it must change
// nothing: "file only" still expects the file's password.
TEST(LoaderTest, Layering) {
  const EnvMapping mapping{{"TEST_AUTHPASS", "credentials.default.auth_pass"}};
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::function<void(const Record&)> check;
  } cases[] = {
      {"file only",
       {},
       [](const Record& r) {
         EXPECT_EQ(r.port, 8080);
         EXPECT_EQ(r.timeout, 90s);
         EXPECT_TRUE(r.enabled);
         EXPECT_EQ(r.group.files, (std::vector<std::string>{"a.yml", "b.yml"}));
         EXPECT_EQ(r.credentials.at("default").auth_pass, "from-file");
         EXPECT_EQ(r.untouched, "default");
       }},
      {"prefixed variable overrides one key of a group",
       {{"VARNEL__GROUP__BASE_DIRECTORY", "/from/env"}},
       [](const Record& r) {
         EXPECT_EQ(r.group.base_directory, "/from/env");
         // The list comes from the file although a variable set its sibling: an override inside a
         // group leaves the group's other keys alone.
         EXPECT_EQ(r.group.files, (std::vector<std::string>{"a.yml", "b.yml"}));
       }},
      {"mapping beats file and prefixed variable",
       {{"TEST_AUTHPASS", "from-mapping"},
        {"VARNEL__CREDENTIALS__DEFAULT__AUTH_PASS", "from-prefix"}},
       [](const Record& r) {
         // The file and both variables give this one key, so the value tells which layer was
         // applied last.
         EXPECT_EQ(r.credentials.at("default").auth_pass, "from-mapping");
         EXPECT_EQ(r.credentials.at("default").user, "admin");
       }},
      {"text converts loosely; nanoseconds accepted",
       {{"VARNEL__PORT", "0x10"},
        {"VARNEL__TIMEOUT", "1500000000"},
        {"VARNEL__ENABLED", "F"},
        {"VARNEL__RATIO", "2.5"}},
       [](const Record& r) {
         EXPECT_EQ(r.port, 16);
         // A number without a unit counts as nanoseconds in loose mode: 1500000000 ns is 1.5 s.
         // Strict mode refuses the same form.
         EXPECT_EQ(r.timeout, 1500ms);
         // The file says true, so false can only come from the variable's "F".
         EXPECT_FALSE(r.enabled);
         EXPECT_EQ(r.ratio, 2.5);
       }},
      {"bare prefix and other prefixes are skipped",
       {{"VARNEL__", "x"}, {"VARNELX__PORT", "1"}, {"varnel__port", "2"}},
       [](const Record& r) { EXPECT_EQ(r.port, 8080); }},
      {"a new map entry from a variable",
       {{"VARNEL__CREDENTIALS__TVAR_USER__USER", "tv"}},
       [](const Record& r) {
         // Only a double underscore separates keys; the single one in TVAR_USER stays, which gives
         // the path credentials.tvar_user.user.
         EXPECT_EQ(r.credentials.at("tvar_user").user, "tv");
         EXPECT_EQ(r.credentials.at("default").user, "admin");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<const char*, const char*>> env = c.env;
    for (auto [k, v] : env) setenv(k, v, 1);
    Record r;
    const ReadFileFn fs = FakeFs({{"/cfg.yml", kFile}});
    auto got = LoadIntoMultiple(r, "varnel", &fs, {"/cfg.yml"}, &mapping);
    // Unset before the assertion, since a failing ASSERT leaves the function at once and the
    // variables would stay for later tests.
    for (auto [k, v] : env) unsetenv(k);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    c.check(r);
  }
}

TEST(LoaderTest, KeysMatchExactlyThenWithoutCase) {
  Record r;
  const ReadFileFn fs = FakeFs({{"/a.yml", "PORT: 1\nport: 2\nEnabled: true\n"}});
  ASSERT_TRUE(LoadIntoMultiple(r, "varnel", &fs, {"/a.yml"}, nullptr).has_value());
  // PORT and port are two different keys to the parser, so this is no duplicate. The exact
  // spelling wins although both match without case; Enabled has no exact rival and is accepted.
  EXPECT_EQ(r.port, 2);
  EXPECT_TRUE(r.enabled);
}

TEST(LoaderTest, Files) {
  const ReadFileFn fs = FakeFs(
      {{"/a.yml", "port: 1\ntimeout: 5s\n"}, {"/b.yml", "port: 2\n"}, {"/bad.yml", "port: [1,\n"}});
  {
    Record r;  // later files override earlier ones key by key
    ASSERT_TRUE(LoadIntoMultiple(r, "varnel", &fs, {"/a.yml", "/b.yml"}, nullptr).has_value());
    EXPECT_EQ(r.port, 2);
    // Only the first file sets the timeout, so it survives the second file's override of the port.
    EXPECT_EQ(r.timeout, 5s);
  }
  {
    Record r;  // one missing, one loaded: no error
    ASSERT_TRUE(
        LoadIntoMultiple(r, "varnel", &fs, {"/missing.yml", "/b.yml"}, nullptr).has_value());
    EXPECT_EQ(r.port, 2);
  }
  {
    Record r;  // none loaded: every file's error, one per line
    auto got = LoadIntoMultiple(r, "varnel", &fs, {"/missing.yml", "/bad.yml"}, nullptr);
    ASSERT_FALSE(got.has_value());
    const std::string text = got.error().Text();
    // The reader's own message stands first, at position 0, because errors are joined in the order
    // of the paths. The parse error follows after a newline and starts with its file's name.
    EXPECT_EQ(text.find("open /missing.yml"), 0u) << text;
    EXPECT_NE(text.find("\n/bad.yml: "), std::string::npos) << text;
  }
  {
    Record r;  // no files: no error
    EXPECT_TRUE(LoadIntoMultiple(r, "varnel", &fs, {}, nullptr).has_value());
  }
}

TEST(LoaderTest, BadValuesNameTheKey) {
  struct Case {
    const char* name;
    const char* file;
    // Each case sets exactly one variable. Those that need none set UNUSED_X, which lacks the
    // VARNEL__ prefix and so has no effect on the load.
    std::pair<const char*, const char*> env;
    // Searched for as a part of the message, so a file name or line number around it may vary.
    const char* want;
  } cases[] = {
      {"non-numeric port from env",
       "port: 1\n",
       {"VARNEL__PORT", "eighty"},
       "port: cannot parse \"eighty\" as an integer"},
      {"bad duration",
       "timeout: 5 parsecs\n",
       {"UNUSED_X", ""},
       "timeout: time: unknown unit \" parsecs\""},
      {"group given a list",
       "group: [1, 2]\n",
       {"UNUSED_X", ""},
       "group: expected a mapping, got a list"},
      {"duplicate key",
       "port: 1\nport: 2\n",
       {"UNUSED_X", ""},
       "mapping key \"port\" already defined"},
      {"malformed yaml", "port: [1,\n", {"UNUSED_X", ""}, "/cfg.yml: yaml-cpp: error at line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives until the end of the loop's pass, so the variable is removed even when the ASSERT
    // below returns early.
    Env env({c.env});
    Record r;
    const ReadFileFn fs = FakeFs({{"/cfg.yml", c.file}});
    auto got = LoadIntoMultiple(r, "varnel", &fs, {"/cfg.yml"}, nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << got.error().Text();
  }
}

TEST(LoaderTest, StrictModeForDeviceFiles) {
  Record r;
  auto tree = ParseYaml("timeout: 5000\n", "device.yml");
  ASSERT_TRUE(tree.has_value());
  auto got = DecodeNode(*tree, "", r, Mode::kStrict);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Text().find("missing unit"), std::string::npos) << got.error().Text();
  tree = ParseYaml("PORT: 5\n", "device.yml");
  // A key that matches no field is not an error in strict mode either: decoding succeeds and the
  // field keeps its value.
  ASSERT_TRUE(DecodeNode(*tree, "", r, Mode::kStrict).has_value());
  EXPECT_EQ(r.port, 0);  // strict mode matches keys exactly
}

TEST(DecodeTest, CollectsEveryErrorWhenAskedAndStopsAtTheFirstOtherwise) {
  const char* yaml =
      "port: eighty\n"
      "timeout: 5 parsecs\n"
      "enabled: true\n"
      "group: {base_directory: [x], files: [a, {b: 1}, c]}\n"
      "credentials: {one: {user: u1}, two: {user: [no]}, three: {user: u3}}\n";
  auto tree = ParseYaml(yaml, "f.yml");
  ASSERT_TRUE(tree.has_value()) << tree.error().Text();

  Record first;
  auto stopped = DecodeNode(*tree, "", first, Mode::kLoose);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Text(), "port: cannot parse \"eighty\" as an integer");
  EXPECT_FALSE(first.enabled);  // nothing after the first error was decoded

  Record r;
  std::vector<Error> all;
  auto got = DecodeNode(*tree, "", r, Mode::kLoose, &all);
  ASSERT_FALSE(got.has_value());
  // Collecting does not change the result itself, which still carries the first error.
  EXPECT_EQ(got.error().Text(), stopped.error().Text());
  std::vector<std::string> texts;
  for (const Error& e : all) texts.push_back(e.Text());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "port: cannot parse \"eighty\" as an integer",
                       "timeout: time: unknown unit \" parsecs\" in duration \"5 parsecs\"",
                       "group.base_directory: expected a single value, got a list",
                       "group.files[1]: expected a single value, got a mapping",
                       "credentials.two.user: expected a single value, got a list",
                   }));
  // The fields without an error are decoded.
  EXPECT_TRUE(r.enabled);
  // The element that failed stays as an empty string, so "c" keeps its index 2.
  EXPECT_EQ(r.group.files, (std::vector<std::string>{"a", "", "c"}));
  // This entry follows the failing "two", so its value shows that decoding went on inside the map.
  EXPECT_EQ(r.credentials["three"].user, "u3");
}

// The unknown keys as "path|key|line|known keys".
std::vector<std::string> Describe(const std::vector<UnknownKey>& unknown) {
  std::vector<std::string> out;
  for (const UnknownKey& u : unknown) {
    std::string known;
    for (const std::string& k : u.known) known += (known.empty() ? "" : ",") + k;
    // The top level has an empty path, so its entries begin with the bar, as in "|prot|1|...".
    out.push_back(u.path + "|" + u.key + "|" + std::to_string(u.line) + "|" + known);
  }
  return out;
}

TEST(DecodeTest, UnknownKeysWithTheirLinesAndTheKnownKeysBeside) {
  const char* yaml =
      "prot: 1\n"  // line 1
      "PORT: 2\n"  // a spelling loose mode accepts
      "group:\n"   // line 3
      "  base_directory: /d\n"
      "  fils: [a]\n"  // line 5
      "credentials:\n"
      "  one: {user: u, auth_passphrase: x}\n"  // line 7: map keys are free, fields are not
      "  two:\n"
      "    usr:\n"  // line 9: a nested unknown map, reported once
      "      deeper: 1\n"
      "extra: &x {a: 1}\n"  // line 11
      "group2: *x\n";       // line 12
  auto tree = ParseYaml(yaml, "f.yml");
  ASSERT_TRUE(tree.has_value()) << tree.error().Text();
  // An environment variable below a known map: no line.
  SetPath(*tree, {"group", "bogus"}, "v");

  Record r;
  std::vector<UnknownKey> unknown;
  // Unknown keys are only collected and do not make decoding fail.
  ASSERT_TRUE(DecodeNode(*tree, "", r, Mode::kLoose, nullptr, &unknown).has_value());
  EXPECT_EQ(r.port, 2);
  const std::string top = "port,timeout,enabled,ratio,group,credentials,untouched";
  EXPECT_EQ(Describe(unknown), (std::vector<std::string>{
                                   "group|fils|5|base_directory,files",
                                   "group|bogus|0|base_directory,files",
                                   "credentials.one|auth_passphrase|7|auth_pass,user",
                                   "credentials.two|usr|9|auth_pass,user",
                                   "|prot|1|" + top,
                                   "|extra|11|" + top,
                                   "|group2|12|" + top,
                               }));

  // Strict mode (device files): another case is another key.
  unknown.clear();
  tree = ParseYaml("port: 1\nPort: 2\n", "device.yml");
  ASSERT_TRUE(DecodeNode(*tree, "", r, Mode::kStrict, nullptr, &unknown).has_value());
  EXPECT_EQ(Describe(unknown), (std::vector<std::string>{"|Port|2|" + top}));
}

TEST(DecodeTest, LocateFindsAPathOrTheDeepestPartOfIt) {
  const char* yaml =
      "service: {port: 1}\n"  // line 1
      "params:\n"             // line 2
      "  Files:\n"            // line 3: loose mode ignores case
      "    - name: a\n"       // line 4
      "    - name: b\n"       // line 5
      "      intervals:\n"    // line 6
      "        fetc: 5s\n";   // line 7
  auto tree = ParseYaml(yaml, "f.yml");
  ASSERT_TRUE(tree.has_value()) << tree.error().Text();
  const struct {
    const char* path;
    bool exists;
    // The longest leading part of the path that exists, in the spelling asked for: "params.files"
    // although the file writes Files. It is empty when not even the first key is found.
    const char* nearest;
    int line;
  } cases[] = {
      {"service.port", true, "service.port", 1},
      {"designation_file", false, "", 1},
      {"params.files[1].intervals.fetch", false, "params.files[1].intervals", 6},
      {"params.files[1].name", true, "params.files[1].name", 5},
      {"params.files[2].name", false, "params.files", 3},
      {"params.files[0].intervals", false, "params.files[0]", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Location at = Locate(*tree, c.path);
    EXPECT_EQ(at.exists, c.exists);
    EXPECT_EQ(at.nearest, c.nearest);
    EXPECT_EQ(at.line, c.line);
  }
}

TEST(LoaderTest, VariablesSettingAKeyOrBelowIt) {
  // PROTX must not match service.prot: a key below it has to follow a delimiter, so a longer name
  // with the same beginning does not count. OTHER has another prefix.
  const Environment env{"VARNEL__SERVICE__PROT=8080", "VARNEL__SERVIC__PORT=1",
                        "VARNEL__SERVICE__PROTX=2", "OTHER__SERVICE__PROT=3", "VARNEL__SERVICE"};
  EXPECT_EQ(VariablesSetting("varnel", env, "service.prot"),
            (std::vector<std::string>{"VARNEL__SERVICE__PROT"}));
  // Asking for a group finds the variable below it, but not those of service, which merely starts
  // with the same letters.
  EXPECT_EQ(VariablesSetting("varnel", env, "servic"),
            (std::vector<std::string>{"VARNEL__SERVIC__PORT"}));
  EXPECT_TRUE(VariablesSetting("varnel", env, "metrics").empty());
}

}  // namespace
}  // namespace varnel::config
