// File: varnel/config/tree.h
//
// A plain configuration tree: what YAML files are read into and what the layers (files,
// environment variables) are merged in, before decoding. Unlike a YAML node graph it shares
// nothing: every alias is expanded into a copy when the file is read, and `<<` merge keys
// are resolved there too. Map keys have an index, so merging and setting keys cost time in
// proportion to the keys touched.
//
//   auto tree = ParseTree(text, "service.yml");
//   if (!tree) return Fail(std::move(tree.error()));
//   SetPath(*tree, {"service", "port"}, "8080");
//   DecodeNode(*tree, "", record, Mode::kLoose);   // decode.h
//
// Every node read from a file knows its line, so that later checks (unknown keys, missing
// ones) can point at it.
//
// Reading is bounded: nesting deeper than kMaxDepth, or alias expansion beyond kMaxNodes
// nodes or kMaxBytes bytes of text, is an error naming the file and line, so a small file
// cannot expand into an enormous tree ("billion laughs"), and an alias inside the node it
// names is refused.
//
// Thread contract: plain values; functions are pure over their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "varnel/base/error.h"

namespace varnel::config {

// The deepest nesting of collections a configuration may have.
inline constexpr int kMaxDepth = 100;
// The most nodes (scalars, nulls and collections) one file may expand to, aliases included:
// room for a device file of 4,000 devices with 100 properties of several rules each.
inline constexpr std::size_t kMaxNodes = 4'000'000;
// The most bytes of scalar text (keys included) one file may expand to, aliases included.
inline constexpr std::size_t kMaxBytes = 64u << 20;

struct Tree {
  enum class Kind : std::uint8_t { kNull, kScalar, kSequence, kMap };
  using Entry = std::pair<std::string, Tree>;

  Kind kind = Kind::kNull;
  // Where the node was written, 1-based: for a value in a map the line of its key, else the
  // node's own line. 0: not read from a file (set from an environment variable).
  int line = 0;
  std::string scalar;          // kScalar
  std::vector<Tree> items;     // kSequence
  std::vector<Entry> entries;  // kMap, in the order written

  Tree() = default;
  Tree(const Tree& other);
  Tree& operator=(const Tree& other);
  Tree(Tree&&) noexcept = default;
  Tree& operator=(Tree&&) noexcept = default;
  ~Tree() = default;

  static Tree Scalar(std::string text);
  static Tree Map();

  bool IsMap() const { return kind == Kind::kMap; }
  // The value under `key` in a map, or nullptr.
  const Tree* Find(const std::string& key) const;
  Tree* Find(const std::string& key);
  // Appends an entry to a map; the key must not be present yet.
  Tree& Append(std::string key, Tree value);

 private:
  // Maps with fewer entries are searched in order; larger ones keep an index, made when
  // they grow to this size, so that most nodes stay small.
  static constexpr std::size_t kIndexFrom = 16;
  using Index = std::unordered_map<std::string, std::size_t>;  // key -> position in entries
  std::unique_ptr<Index> index_;
};

// Work done by the merge functions: one unit per node or key visited. Lets a test check that
// the cost grows in proportion to the input.
struct TreeStats {
  std::size_t steps = 0;
};

// Parses the first YAML document of `text`. Errors name `name` and, where known, the line:
// syntax errors, duplicate keys in one mapping, keys that are collections, bad `<<` values,
// aliases inside the node they name, and the bounds above. An empty document is a null tree.
Result<Tree> ParseTree(std::string_view text, std::string_view name);

// A key written twice in one mapping.
struct DuplicateKey {
  std::vector<std::string> path;  // the keys from the top to the mapping ("[i]" for list items)
  std::string key;
  int line = 0;  // 1-based, of the second one
};
// The same, except that a key written twice in one mapping is appended to `duplicates` and
// its second value dropped, and reading goes on. Every other error stays an error.
Result<Tree> ParseTree(std::string_view text, std::string_view name,
                       std::vector<DuplicateKey>* duplicates);

// Receives a document whose top is a mapping piece by piece (StreamTree), so that a large
// file never stands whole in memory. Each entry of a mapping that is the value of a top-level
// key (an "inner entry") is handed on as soon as it is read; every other top-level entry is
// handed on whole. Entries come in the order a Tree would hold them: as written, then those a
// `<<` merge key brings in. The sink must not throw.
class TreeSink {
 public:
  virtual ~TreeSink() = default;
  // A top-level entry read whole: its value is not a mapping, carries an anchor, or was
  // merged in with `<<`.
  virtual void OnEntry(const std::string& key, Tree value) = 0;
  // An entry of the mapping under the top-level key `outer`.
  virtual void OnInnerEntry(const std::string& outer, const std::string& key, Tree value) = 0;
  // The mapping under `outer`, handed on entry by entry, has ended (also when it had none).
  virtual void OnInnerEnd(const std::string& outer) = 0;
  // The document's top is not a mapping: the whole tree (a null one for an empty document).
  virtual void OnTop(Tree top) = 0;
};

// Parses the first YAML document of `in` as ParseTree does (same errors, lines and bounds;
// the bounds count the whole document) and hands it to `sink` piece by piece. Only the
// inner entry being read, the anchored nodes and the keys read so far are held. The text is
// not checked here: check it first (CheckYamlText, YamlTextCheck) so that its errors come
// first, as ParseTree's do. After an error the sink may have had part of the document.
Result<> StreamTree(std::istream& in, std::string_view name, TreeSink& sink);

// Merges `over` onto `base` in place: maps key by key (recursively), anything else replaces.
void MergeInto(Tree& base, Tree over, TreeStats* stats = nullptr);

// Sets the value at a key path to the text `value`, making maps on the way; a value that is
// not a map on the way is replaced by one. Same as merging a one-key tree.
void SetPath(Tree& root, const std::vector<std::string>& path, std::string value,
             TreeStats* stats = nullptr);

// Checks that `text` is YAML's printable Unicode in UTF-8: tab, LF, CR, and printable
// characters (no other C0 or C1 control, DEL, surrogate or U+FFFE/U+FFFF); a leading byte
// order mark is allowed. The error names `name`, the line and the column (in bytes).
Result<> CheckYamlText(std::string_view text, std::string_view name);

// CheckYamlText over a text read in pieces: Feed each piece in order, then End. The first
// error is the one CheckYamlText gives for the whole text; after it the check is over.
class YamlTextCheck {
 public:
  explicit YamlTextCheck(std::string_view name) : name_(name) {}
  Result<> Feed(std::string_view piece);
  Result<> End();

 private:
  // Checks `text` (the bytes from offset_ on); returns how many were checked, all but a
  // sequence cut at the end when more is to come (`last` false).
  Result<std::size_t> Scan(std::string_view text, bool last);

  std::string name_;
  std::string pending_;         // bytes not checked yet: a sequence cut by the piece's end
  std::size_t offset_ = 0;      // of pending_'s first byte in the text
  std::size_t line_ = 1;        // 1-based
  std::size_t line_start_ = 0;  // offset of the line's first byte
  bool started_ = false;        // a leading byte order mark has been looked for
};

}  // namespace varnel::config
