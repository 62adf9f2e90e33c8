#include "varnel/config/tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "varnel/config/decode.h"
#include "varnel/config/loader.h"

namespace varnel::config {
namespace {

// How Dump renders a map: keys sorted, so that trees compare as values; or entries in the
// order held with their lines, so that order and lines compare too.
enum class MapForm { kSorted, kOrderedWithLines };

// A compact rendering of `t`.
std::string Dump(const Tree& t, MapForm form = MapForm::kSorted) {
  switch (t.kind) {
    case Tree::Kind::kNull:
      return "~";
    case Tree::Kind::kScalar:
      return t.scalar;
    case Tree::Kind::kSequence: {
      std::string out = "[";
      for (size_t i = 0; i < t.items.size(); ++i) out += (i ? ", " : "") + Dump(t.items[i], form);
      return out + "]";
    }
    case Tree::Kind::kMap: {
      std::vector<std::string> parts;
      for (const auto& [k, v] : t.entries) {
        parts.push_back(form == MapForm::kSorted
                            ? k + ": " + Dump(v, form)
                            : k + "@" + std::to_string(v.line) + ": " + Dump(v, form));
      }
      if (form == MapForm::kSorted) std::sort(parts.begin(), parts.end());
      std::string out = "{";
      for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
      return out + "}";
    }
  }
  return "?";
}

// Entries in the order held and with their lines.
std::string OrderedDump(const Tree& t) { return Dump(t, MapForm::kOrderedWithLines); }

std::string ParseOrError(const std::string& text) {
  auto r = ParseTree(text, "f.yml");
  return r ? Dump(*r) : "error: " + r.error().Text();
}

TEST(TreeTest, MergeKeys) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* want;
  } cases[] = {
      {"one alias", "base: &b {x: 1, y: 2}\nm: {<<: *b, z: 3}",
       "{base: {x: 1, y: 2}, m: {x: 1, y: 2, z: 3}}"},
      {"written key wins, before or after <<",
       "b: &b {x: 1, y: 2}\nm1: {x: 9, <<: *b}\nm2: {<<: *b, x: 9}",
       "{b: {x: 1, y: 2}, m1: {x: 9, y: 2}, m2: {x: 9, y: 2}}"},
      {"a list merges in order, the earlier winning",
       "a: &a {k: a, p: 1}\nb: &b {k: b, q: 2}\nm: {<<: [*a, *b]}",
       "{a: {k: a, p: 1}, b: {k: b, q: 2}, m: {k: a, p: 1, q: 2}}"},
      {"an inline mapping", "m: {<<: {x: 1}, y: 2}", "{m: {x: 1, y: 2}}"},
      {"merges are shallow", "a: &a {o: {x: 1}}\nm: {<<: *a, o: {y: 2}}",
       "{a: {o: {x: 1}}, m: {o: {y: 2}}}"},
      {"a merged map with its own merge", "a: &a {x: 1}\nb: &b {<<: *a, y: 2}\nm: {<<: *b, z: 3}",
       "{a: {x: 1}, b: {x: 1, y: 2}, m: {x: 1, y: 2, z: 3}}"},
      {"block style, as in a device file",
       "defaults: &d\n  oid: 1.3.6\n  ping: true\n"
       "tvar:\n  r:\n    properties:\n      p:\n        <<: *d\n        oid: 1.3.6.1\n",
       "{defaults: {oid: 1.3.6, ping: true}, tvar: {r: {properties: {p: {oid: 1.3.6.1, ping: "
       "true}}}}}"},
      {"a quoted << is an ordinary key", "m: {\"<<\": {x: 1}}", "{m: {<<: {x: 1}}}"},
      {"a merged key is no duplicate of a written one", "a: &a {x: 1}\nm: {x: 2, <<: *a}",
       "{a: {x: 1}, m: {x: 2}}"},
      {"merge value a scalar", "m: {<<: 1}",
       "error: f.yml: yaml: line 1: the value of a merge key << must be a mapping or a list of "
       "mappings"},
      {"merge list with a scalar", "a: &a {x: 1}\nm: {<<: [*a, 2]}",
       "error: f.yml: yaml: line 2: the value of a merge key << must be a mapping or a list of "
       "mappings"},
      {"two merge keys", "a: &a {x: 1}\nm:\n  <<: *a\n  <<: *a\n",
       "error: f.yml: yaml: line 4: mapping key \"<<\" already defined"},
      {"written duplicates stay errors", "m:\n  x: 1\n  x: 2\n",
       "error: f.yml: yaml: line 3: mapping key \"x\" already defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseOrError(c.yaml), c.want);
  }
}

TEST(TreeTest, AliasesAreCopiesAndSharingIsGone) {
  auto r = ParseTree("a: &a {x: 1}\nb: *a\n", "f.yml");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  r->Find("b")->Find("x")->scalar = "2";
  EXPECT_EQ(Dump(*r), "{a: {x: 1}, b: {x: 2}}");
}

// Puts the pieces StreamTree hands on back together, and notes each piece as it comes.
class Reassembly final : public TreeSink {
 public:
  void OnEntry(const std::string& key, Tree value) override {
    events.push_back("entry " + key);
    top.kind = Tree::Kind::kMap;
    top.Append(key, std::move(value));
  }
  void OnInnerEntry(const std::string& outer, const std::string& key, Tree value) override {
    events.push_back("inner " + outer + "/" + key);
    Outer(outer).Append(key, std::move(value));
  }
  void OnInnerEnd(const std::string& outer) override {
    events.push_back("end " + outer);
    (void)Outer(outer);
  }
  void OnTop(Tree t) override {
    events.push_back("top");
    top = std::move(t);
  }

  Tree top = Tree::Map();
  std::vector<std::string> events;

 private:
  // The line of a streamed mapping is not handed on; the test compares it as 0.
  Tree& Outer(const std::string& key) {
    if (Tree* t = top.Find(key)) return *t;
    return top.Append(key, Tree::Map());
  }
};

// Clears the lines of the values of top-level keys whose mappings were streamed.
void ForgetStreamedLines(Tree& t, const std::vector<std::string>& events) {
  for (auto& [key, value] : t.entries) {
    if (std::find(events.begin(), events.end(), "end " + key) != events.end()) value.line = 0;
  }
}

std::string StreamOrError(const std::string& text, std::vector<std::string>* events = nullptr) {
  std::istringstream in(text);
  Reassembly sink;
  auto r = StreamTree(in, "f.yml", sink);
  if (events != nullptr) *events = sink.events;
  if (!r) return "error: " + r.error().Text();
  return OrderedDump(sink.top);
}

std::string ParseOrderedOrError(const std::string& text, const std::vector<std::string>& events) {
  auto r = ParseTree(text, "f.yml");
  if (!r) return "error: " + r.error().Text();
  if (r->IsMap()) ForgetStreamedLines(*r, events);
  return OrderedDump(*r);
}

// Read piece by piece, a document comes out as the whole tree has it: the same entries in
// the same order with the same lines, and the same errors.
TEST(StreamTreeTest, PiecesMakeTheWholeTree) {
  std::string laughs = "tvar:\n  a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    laughs += "  a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) laughs += (k ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  const std::string cases[] = {
      "",
      "5\n",
      "- a\n- b\n",
      "~\n",
      "tvar:\n  r1: {address: a}\n  r2:\n    address: b\n    properties: {p: {oid: 1.3}}\n"
      "pld:\n  d: {address: c}\n",
      "tvar: {}\npld: ~\nx: 1\ny: [1, 2]\n",
      // Merges into a device set, into the top, and of a device into another.
      "base: &b {r1: {address: a}, r2: {address: b}}\ntvar:\n  r2: {address: x}\n  <<: *b\n"
      "  r3: {address: c}\n",
      "<<: {pld: {d: {address: m}}, tvar: {gone: {}}}\ntvar:\n  r: {address: a}\n",
      "tvar:\n  r1: &r {address: a, properties: {p: {oid: 1}}}\n  r2: {<<: *r, address: b}\n"
      "pld: {d: *r}\n",
      // A set with an anchor is read whole: a later alias copies it.
      "tvar: &t\n  r1: {address: a}\ncopy: *t\n",
      "\"quoted\": {\"d 1\": {address: a}}\n~: {d: {}}\n",
      // Errors: where the whole tree stops, the pieces stop with the same text.
      "tvar:\n  r1: {address: a}\n  r2: {address: b}\n  r1: {address: c}\n",
      "tvar:\n  r1: {address: a}\npld: {}\ntvar: {}\n",
      "tvar:\n  r1: {address: a}\n  r2: {address: [\n",
      "tvar:\n  r1: *nope\n",
      "tvar: &t {r: *t}\n",
      "a: &a {x: 1}\ntvar:\n  <<: *a\n  <<: *a\n",
      "tvar:\n  ? [a, b]\n  : 1\n",
      "? [a, b]\n: 1\n",
      laughs,
      "tvar:\n  r: " + std::string(200, '[') + std::string(200, ']') + "\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 120));
    std::vector<std::string> events;
    const std::string streamed = StreamOrError(text, &events);
    EXPECT_EQ(streamed, ParseOrderedOrError(text, events));
  }
}

// A device set goes on device by device while the file is read: the devices before a
// broken line have been handed on when the error comes, and a set's end follows its devices.
TEST(StreamTreeTest, DevicesGoOnAsTheyAreRead) {
  std::vector<std::string> events;
  const std::string text =
      "tvar:\n  r1: {address: a}\n  r2: {address: b}\npld:\n  d: {address: c}\n"
      "late: [\n";
  EXPECT_EQ(StreamOrError(text, &events).rfind("error: f.yml: yaml-cpp: error at line", 0), 0u);
  EXPECT_EQ(events, (std::vector<std::string>{"inner tvar/r1", "inner tvar/r2", "end tvar",
                                              "inner pld/d", "end pld"}));
}

// Fed in pieces of any size, the check gives the whole text's result.
TEST(YamlTextCheckTest, AnySplitGivesTheWholeTextsResult) {
  const std::string texts[] = {
      "a: 1\r\nb:\t2\n",
      "\xEF\xBB\xBF"
      "a: 1\n",
      "\xEF\xBB",
      "a: \xEF\xBB\xBF\n",
      "a: \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x9A\x86 \xC2\x85\n",
      std::string("a: 1\nb: x\0y\n", 12),
      "a: 1\nbc: caf\xE9\n",
      "x\ny\na: \xE2\x82",
      "a: \xF0\x9F\x9A",
      "\n\n\xC2\x9B",
      "a: \xEF\xBF\xBF\n",
      "a: \xED\xA0\x80\n",
      "\xF4\x90\x80\x80",
      "\xEF\xBB\xBF\xEF\xBB\xBF",
  };
  for (const std::string& text : texts) {
    auto whole = CheckYamlText(text, "f.yml");
    const std::string want = whole ? "ok" : whole.error().Text();
    for (size_t size = 1; size <= text.size(); ++size) {
      SCOPED_TRACE(testing::Message()
                   << "text " << OrderedDump(Tree::Scalar(text)) << ", pieces of " << size);
      YamlTextCheck check("f.yml");
      Result<> r;
      for (size_t at = 0; at < text.size() && r; at += size) {
        r = check.Feed(std::string_view(text).substr(at, size));
      }
      if (r) r = check.End();
      EXPECT_EQ(r ? "ok" : r.error().Text(), want);
    }
  }
}

// Inputs that crashed the loader (unbounded recursion) or kept it busy for minutes
// (exponential alias expansion) now fail with an error naming the file and line.
TEST(TreeTest, HostileInputsFailInBoundedWork) {
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) laughs += (k ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  std::string string_laughs = "s: &s " + std::string(10000, 'x') + "\nl: [";
  for (int k = 0; k < 8000; ++k) string_laughs += (k ? ", *s" : "*s");
  string_laughs += "]\n";
  std::string map_laughs = "m0: &m0 {a: 1, b: 2, c: 3, d: 4}\n";
  for (int i = 1; i < 30; ++i) {
    map_laughs += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {x: *m" +
                  std::to_string(i - 1) + ", y: *m" + std::to_string(i - 1) + "}\n";
  }
  std::string deep_alias = "d0: &d0 [1]\n";
  for (int i = 1; i < 150; ++i) {
    deep_alias += "d" + std::to_string(i) + ": &d" + std::to_string(i) + " [*d" +
                  std::to_string(i - 1) + "]\n";
  }
  struct Case {
    const char* name;
    std::string yaml;
    const char* want;
  } cases[] = {
      {"billion laughs", laughs, "f.yml: yaml: line 7: more than 4000000 nodes"},
      {"long text repeated", string_laughs, "more than 67108864 bytes of text"},
      {"doubling maps", map_laughs, "more than 4000000 nodes"},
      {"deep through aliases", deep_alias, "nesting deeper than 100 levels"},
      {"deep flow nesting", std::string(100000, '['), "f.yml: yaml: line 1: nesting"},
      {"deep block nesting",
       [] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += std::string(static_cast<size_t>(i), ' ') + "k:\n";
         return s;
       }(),
       "nesting"},
      {"nested anchors around one large list",
       [] {
         std::string s;
         for (int i = 0; i < 95; ++i) s += "&g" + std::to_string(i) + " [";
         for (int i = 0; i < 50000; ++i) s += "1, ";
         return s + "1" + std::string(95, ']') + "\n";
       }(),
       "more than 4000000 nodes"},
      {"alias inside its own anchor", "&a [*a]", "an alias refers to the node that contains it"},
      {"alias inside its own map", "&m {k: *m}", "an alias refers to the node that contains it"},
      {"merge of the map itself", "&m {<<: *m}", "an alias refers to the node that contains it"},
      {"undefined alias", "a: *nope", "f.yml: yaml-cpp: error at line 1"},
      {"collection as key", "? [a, b]\n: 1\n", "a mapping key must be a single value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseTree(c.yaml, "f.yml");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
  }
  // Right at the depth bound still loads.
  EXPECT_TRUE(
      ParseTree(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'), "f").has_value());
}

TEST(TreeTest, TextMustBePrintableUtf8) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"ascii, tab, CR LF", "a: 1\r\nb:\t2\n", nullptr},
      {"leading BOM",
       "\xEF\xBB\xBF"
       "a: 1\n",
       nullptr},
      {"multi-byte text and NEL", "a: \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x9A\x86 \xC2\x85\n",
       nullptr},
      {"NUL", std::string("a: 1\nb: x\0y\n", 12),
       "f.yml: yaml: line 2, column 5: control character 0x00"},
      {"escape", "a: \x1B[0m\n", "line 1, column 4: control character 0x1B"},
      {"DEL", "a: \x7F\n", "control character 0x7F"},
      {"C1 control", "a: \xC2\x9B\n", "character U+009B is not allowed"},
      {"non-character", "a: \xEF\xBF\xBF\n", "character U+FFFF is not allowed"},
      {"latin-1 byte", "a: caf\xE9\n", "line 1, column 7: invalid UTF-8"},
      {"truncated sequence", "a: \xE2\x82", "invalid UTF-8"},
      {"overlong slash", "a: \xC0\xAF\n", "invalid UTF-8"},
      {"surrogate", "a: \xED\xA0\x80\n", "invalid UTF-8"},
      {"beyond U+10FFFF", "a: \xF4\x90\x80\x80\n", "invalid UTF-8"},
      {"UTF-16 with BOM",
       std::string("\xFF\xFE"
                   "a\0:\0 \0"
                   "1\0",
                   10),
       "invalid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseTree(c.text, "f.yml");
    if (c.want == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    }
  }
}

TEST(ReadWholeFileTest, OnlyRegularFiles) {
  char dir_template[] = "/tmp/varnel-read-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string file = dir + "/f.yml";
  if (std::FILE* f = std::fopen(file.c_str(), "w")) {
    std::fputs("a: 1\n", f);
    std::fclose(f);
  }
  struct Case {
    std::string path;
    const char* want;  // nullptr: read
  } cases[] = {
      {file, nullptr},
      {dir, "read /tmp/varnel-read-"},
      {fifo, "/fifo: not a regular file"},
      {"/dev/null", "read /dev/null: not a regular file"},
      {dir + "/absent.yml", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ReadWholeFile(c.path);
    if (c.want == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, "a: 1\n");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    }
  }
  auto d = ReadWholeFile(dir);
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().Text().find(": is a directory"), std::string::npos) << d.error().Text();
  unlink(fifo.c_str());
  unlink(file.c_str());
  rmdir(dir.c_str());
}

// The environment layer costs work in proportion to the variables: doubling them at most
// doubles the work (it grew with their square and more before).
TEST(LayersTest, EnvironmentWorkIsLinear) {
  auto work = [](int n) {
    std::vector<std::string> storage;
    for (int i = 0; i < n; ++i) {
      storage.push_back("VARNEL__UNKNOWN_" + std::to_string(i) + "__KEY=v");
      storage.push_back("VARNEL__PARAMS__EXTRA_" + std::to_string(i) + "=v");
    }
    Environment env(storage.begin(), storage.end());
    const ReadFileFn fs = [](const std::string&) -> Result<std::string> {
      return std::string("params: {module: m}\n");
    };
    TreeStats stats;
    auto r = BuildLayers("varnel", &fs, {"s.yml"}, nullptr, env, &stats);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(r->Find("params")->entries.size(), static_cast<size_t>(n) + 1);
    return stats.steps;
  };
  const size_t small = work(1000);
  {
    // A variable nested deeper than any file may be is ignored, not built.
    std::string deep = "VARNEL";
    for (int i = 0; i < 60000; ++i) deep += "__A";
    deep += "=v";
    const ReadFileFn fs = [](const std::string&) -> Result<std::string> { return std::string(); };
    auto r = BuildLayers("varnel", &fs, {"s.yml"}, nullptr, Environment{deep});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->entries.empty());
  }
  const size_t large = work(4000);
  EXPECT_LE(large, 4 * small + 100) << small << " " << large;
}

TEST(TreeTest, DuplicateKeysRecordedWhenAsked) {
  const char* yaml =
      "tvar:\n"
      "  r1: {address: a}\n"
      "  r2: {address: b}\n"
      "  r1: {address: c}\n"
      "pld:\n"
      "  list:\n"
      "    - {x: 1, x: 2}\n"
      "  r1: {address: d}\n";
  std::vector<DuplicateKey> dups;
  auto r = ParseTree(yaml, "f.yml", &dups);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The first one written is kept.
  EXPECT_EQ(
      Dump(*r),
      "{pld: {list: [{x: 1}], r1: {address: d}}, tvar: {r1: {address: a}, r2: {address: b}}}");
  ASSERT_EQ(dups.size(), 2u);
  EXPECT_EQ(dups[0].path, (std::vector<std::string>{"tvar"}));
  EXPECT_EQ(dups[0].key, "r1");
  EXPECT_EQ(dups[0].line, 4);
  EXPECT_EQ(dups[1].path, (std::vector<std::string>{"pld", "list", "[0]"}));
  EXPECT_EQ(dups[1].key, "x");
  EXPECT_EQ(dups[1].line, 7);
  // Without the list they stay errors, and other errors stay errors with it.
  EXPECT_FALSE(ParseTree(yaml, "f.yml").has_value());
  EXPECT_FALSE(ParseTree("a: [1,\n", "f.yml", &dups).has_value());
}

}  // namespace
}  // namespace varnel::config
