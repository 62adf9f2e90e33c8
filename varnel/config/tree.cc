#include "varnel/config/tree.h"

#include <optional>
#include <span>
#include <spanstream>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

namespace varnel::config {
namespace {

// The key that merges mappings into the mapping that holds it, when written plain.
constexpr std::string_view kMergeKey = "<<";
constexpr std::string_view kPlainTag = "?";

// Thrown inside the builder and caught in ParseTree; never leaves this file.
struct BuildError {
  int line;  // 0-based
  std::string message;
};

// What a node costs against the bounds.
struct Cost {
  std::size_t nodes = 0;
  std::size_t bytes = 0;
  int height = 0;  // levels of collections below and including the node
};

// Builds a Tree from the parser's events, expanding aliases and merge keys as it goes.
class Builder final : public YAML::EventHandler {
 public:
  // With `duplicates`, a key written twice is recorded there and its second value dropped.
  explicit Builder(std::vector<DuplicateKey>* duplicates) : duplicates_(duplicates) {}
  // Hands the document to `sink` piece by piece (see TreeSink) instead of building it whole.
  explicit Builder(TreeSink* sink) : duplicates_(nullptr), sink_(sink) {}
  std::optional<Tree> TakeRoot() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Charge(mark, 1, 0);
    Complete(mark, Tree{}, anchor, Cost{1, 0, 0});
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Charge(mark, 1, value.size());
    Complete(mark, Tree::Scalar(value), anchor, Cost{1, value.size(), 0}, std::nullopt,
             tag == kPlainTag);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (anchor >= anchors_.size() || !anchors_[anchor].done) {
      throw BuildError{mark.line, "an alias refers to the node that contains it"};
    }
    const Anchored& a = anchors_[anchor];
    if (static_cast<int>(stack_.size()) + a.cost.height > kMaxDepth) {
      throw BuildError{mark.line, fmt::format("nesting deeper than {} levels", kMaxDepth)};
    }
    Charge(mark, a.cost.nodes, a.cost.bytes);
    Complete(mark, a.tree, YAML::NullAnchor, a.cost);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, anchor, Tree::Kind::kSequence);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, anchor, Tree::Kind::kMap);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Frame {
    Tree tree;
    YAML::anchor_t anchor = YAML::NullAnchor;
    int line = 0;
    Cost start;  // counters when the collection opened
    int height = 1;
    // Maps: the key read and waiting for its value.
    std::optional<std::string> key;
    bool key_is_merge = false;
    int key_line = 0;
    bool has_merge = false;
    std::vector<Tree> merges;  // values of the `<<` key, resolved when the map ends
    // Handed to the sink entry by entry: its entries hold the keys only (null values).
    bool streamed = false;
  };
  struct Anchored {
    bool done = false;
    Tree tree;
    Cost cost;
  };

  void Charge(const YAML::Mark& mark, std::size_t nodes, std::size_t bytes) {
    nodes_ += nodes;
    bytes_ += bytes;
    if (nodes_ > kMaxNodes) {
      throw BuildError{mark.line, fmt::format("more than {} nodes (aliases expanded)", kMaxNodes)};
    }
    if (bytes_ > kMaxBytes) {
      throw BuildError{mark.line,
                       fmt::format("more than {} bytes of text (aliases expanded)", kMaxBytes)};
    }
  }

  void Register(YAML::anchor_t anchor) {
    if (anchor == YAML::NullAnchor) return;
    if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
    anchors_[anchor].done = false;
  }

  void Open(const YAML::Mark& mark, YAML::anchor_t anchor, Tree::Kind kind) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      throw BuildError{mark.line, fmt::format("nesting deeper than {} levels", kMaxDepth)};
    }
    Charge(mark, 1, 0);
    Register(anchor);
    Frame f;
    f.tree.kind = kind;
    f.anchor = anchor;
    f.line = mark.line;
    f.start = Cost{nodes_ - 1, bytes_, 0};
    f.streamed = sink_ != nullptr && kind == Tree::Kind::kMap && IsStreamedPlace(anchor);
    stack_.push_back(std::move(f));
  }

  // Whether a mapping opened now is handed on entry by entry: the top one, and the value of a
  // top-level key unless it carries an anchor (a later alias copies it whole) or is merged in.
  bool IsStreamedPlace(YAML::anchor_t anchor) const {
    if (stack_.empty()) return true;
    const Frame& top = stack_.front();
    return stack_.size() == 1 && top.streamed && top.key.has_value() && !top.key_is_merge &&
           anchor == YAML::NullAnchor;
  }

  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    const std::size_t written = f.tree.entries.size();
    if (f.tree.kind == Tree::Kind::kMap) ResolveMerges(f);
    const Cost cost{nodes_ - f.start.nodes, bytes_ - f.start.bytes, f.height};
    if (f.streamed) {
      // The merged entries follow the written ones, which went on as they were read.
      for (std::size_t i = written; i < f.tree.entries.size(); ++i) {
        auto& [key, value] = f.tree.entries[i];
        if (stack_.empty()) {
          sink_->OnEntry(key, std::move(value));
        } else {
          sink_->OnInnerEntry(*stack_.front().key, key, std::move(value));
        }
      }
      if (!stack_.empty()) sink_->OnInnerEnd(*stack_.front().key);
      Complete(YAML::Mark{}, Tree::Map(), f.anchor, cost, f.line, false, true);
      return;
    }
    Complete(YAML::Mark{}, std::move(f.tree), f.anchor, cost, f.line);
  }

  // Merged keys never override keys written in the map; of the merged maps, an earlier one
  // wins over a later one.
  static void ResolveMerges(Frame& f) {
    if (!f.has_merge) return;
    for (Tree& source : f.merges) {
      for (auto& [key, value] : source.entries) {
        if (f.tree.Find(key) == nullptr) f.tree.Append(key, std::move(value));
      }
    }
  }

  static std::vector<Tree> MergeSources(Tree value, int line) {
    std::vector<Tree> out;
    if (value.kind == Tree::Kind::kMap) {
      out.push_back(std::move(value));
      return out;
    }
    if (value.kind == Tree::Kind::kSequence) {
      for (Tree& item : value.items) {
        if (item.kind != Tree::Kind::kMap) break;
        out.push_back(std::move(item));
      }
      if (out.size() == value.items.size()) return out;
    }
    throw BuildError{line, "the value of a merge key << must be a mapping or a list of mappings"};
  }

  // A finished node goes to its parent (or becomes the root) and, when anchored, is kept
  // for later aliases.
  // `plain`: a scalar written without quotes or tag (only such a "<<" is a merge key).
  // `handed_on`: a streamed mapping, already given to the sink.
  void Complete(const YAML::Mark& mark, Tree tree, YAML::anchor_t anchor, Cost cost,
                std::optional<int> line = std::nullopt, bool plain = false,
                bool handed_on = false) {
    const int at = line.value_or(mark.line);
    // An alias keeps the lines of the node it copies; its place in the parent is set below.
    tree.line = at + 1;
    if (anchor != YAML::NullAnchor) {
      Register(anchor);
      // The kept copy costs as much as the node itself: without this, nested anchors would
      // each keep a copy of one large subtree within the bounds.
      Charge(mark, cost.nodes, cost.bytes);
      anchors_[anchor] = Anchored{true, tree, cost};
    }
    if (stack_.empty()) {
      root_ = std::move(tree);
      return;
    }
    Frame& parent = stack_.back();
    parent.height = std::max(parent.height, cost.height + 1);
    if (parent.tree.kind == Tree::Kind::kSequence) {
      parent.tree.items.push_back(std::move(tree));
      return;
    }
    if (!parent.key) {
      // A key.
      if (tree.kind == Tree::Kind::kScalar) {
        parent.key_is_merge = plain && tree.scalar == kMergeKey;
        parent.key = std::move(tree.scalar);
      } else if (tree.kind == Tree::Kind::kNull) {
        parent.key_is_merge = false;
        parent.key = std::string();
      } else {
        throw BuildError{at, "a mapping key must be a single value, not a collection"};
      }
      parent.key_line = at;
      return;
    }
    std::string key = std::move(*parent.key);
    parent.key.reset();
    tree.line = parent.key_line + 1;
    if (parent.key_is_merge) {
      if (parent.has_merge) {
        throw BuildError{parent.key_line, "mapping key \"<<\" already defined"};
      }
      parent.has_merge = true;
      parent.merges = MergeSources(std::move(tree), parent.key_line);
      return;
    }
    if (parent.tree.Find(key) != nullptr) {
      if (duplicates_ != nullptr) {
        duplicates_->push_back({PathTo(stack_.size() - 1), std::move(key), parent.key_line + 1});
        return;
      }
      throw BuildError{parent.key_line, fmt::format("mapping key \"{}\" already defined", key)};
    }
    if (parent.streamed) {
      // The key stays, to find duplicates and to let merged entries give way to it.
      if (!handed_on) {
        if (stack_.size() == 1) {
          sink_->OnEntry(key, std::move(tree));
        } else {
          sink_->OnInnerEntry(*stack_.front().key, key, std::move(tree));
        }
      }
      parent.tree.Append(std::move(key), Tree{});
      return;
    }
    parent.tree.Append(std::move(key), std::move(tree));
  }

  // The keys leading to the collection stack_[depth].
  std::vector<std::string> PathTo(std::size_t depth) const {
    std::vector<std::string> path;
    for (std::size_t i = 0; i < depth; ++i) {
      const Frame& f = stack_[i];
      if (f.tree.kind == Tree::Kind::kSequence) {
        path.push_back(fmt::format("[{}]", f.tree.items.size()));
      } else {
        path.push_back(f.key.value_or(std::string()));
      }
    }
    return path;
  }

  std::vector<DuplicateKey>* duplicates_;
  TreeSink* sink_ = nullptr;
  std::vector<Frame> stack_;
  std::vector<Anchored> anchors_;
  std::optional<Tree> root_;
  std::size_t nodes_ = 0;
  std::size_t bytes_ = 0;
};

Error LineError(std::string_view name, int line, std::string_view message) {
  return Errorf("{}: yaml: line {}: {}", name, line + 1, message);
}

// Reads the first document of `in` into `builder`; the errors name `name` and the line.
Result<> Build(std::istream& in, std::string_view name, Builder& builder) {
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(builder);
  } catch (const BuildError& e) {
    return Fail(LineError(name, e.line, e.message));
  } catch (const YAML::DeepRecursion& e) {
    return Fail(
        LineError(name, e.mark.line, fmt::format("nesting too deep ({} levels)", e.depth())));
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("{}: {}", name, e.what()));
  }
  return {};
}

}  // namespace

Tree Tree::Scalar(std::string text) {
  Tree t;
  t.kind = Kind::kScalar;
  t.scalar = std::move(text);
  return t;
}

Tree Tree::Map() {
  Tree t;
  t.kind = Kind::kMap;
  return t;
}

Tree::Tree(const Tree& other)
    : kind(other.kind),
      line(other.line),
      scalar(other.scalar),
      items(other.items),
      entries(other.entries),
      index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr) {}

Tree& Tree::operator=(const Tree& other) {
  if (this != &other) *this = Tree(other);
  return *this;
}

const Tree* Tree::Find(const std::string& key) const {
  if (!index_) {
    for (const auto& [k, v] : entries) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  const auto it = index_->find(key);
  return it == index_->end() ? nullptr : &entries[it->second].second;
}

Tree* Tree::Find(const std::string& key) {
  return const_cast<Tree*>(static_cast<const Tree*>(this)->Find(key));
}

Tree& Tree::Append(std::string key, Tree value) {
  entries.emplace_back(std::move(key), std::move(value));
  if (index_) {
    index_->emplace(entries.back().first, entries.size() - 1);
  } else if (entries.size() >= kIndexFrom) {
    index_ = std::make_unique<Index>();
    for (std::size_t i = 0; i < entries.size(); ++i) index_->emplace(entries[i].first, i);
  }
  return entries.back().second;
}

Result<Tree> ParseTree(std::string_view text, std::string_view name) {
  return ParseTree(text, name, nullptr);
}

Result<Tree> ParseTree(std::string_view text, std::string_view name,
                       std::vector<DuplicateKey>* duplicates) {
  if (auto r = CheckYamlText(text, name); !r) return Fail(std::move(r.error()));
  std::ispanstream in{std::span<const char>(text.data(), text.size())};
  Builder builder(duplicates);
  if (auto r = Build(in, name, builder); !r) return Fail(std::move(r.error()));
  return builder.TakeRoot().value_or(Tree{});
}

Result<> StreamTree(std::istream& in, std::string_view name, TreeSink& sink) {
  Builder builder(&sink);
  if (auto r = Build(in, name, builder); !r) return r;
  std::optional<Tree> top = builder.TakeRoot();
  if (!top) {
    sink.OnTop(Tree{});
  } else if (!top->IsMap()) {
    sink.OnTop(std::move(*top));
  }
  return {};
}

void MergeInto(Tree& base, Tree over, TreeStats* stats) {
  if (stats != nullptr) ++stats->steps;
  if (!base.IsMap() || !over.IsMap()) {
    base = std::move(over);
    return;
  }
  for (auto& [key, value] : over.entries) {
    if (Tree* existing = base.Find(key)) {
      MergeInto(*existing, std::move(value), stats);
    } else {
      if (stats != nullptr) ++stats->steps;
      base.Append(key, std::move(value));
    }
  }
}

void SetPath(Tree& root, const std::vector<std::string>& path, std::string value,
             TreeStats* stats) {
  Tree* at = &root;
  for (const std::string& part : path) {
    if (stats != nullptr) ++stats->steps;
    if (!at->IsMap()) *at = Tree::Map();
    Tree* child = at->Find(part);
    at = child != nullptr ? child : &at->Append(part, Tree{});
  }
  *at = Tree::Scalar(std::move(value));
}

Result<> CheckYamlText(std::string_view text, std::string_view name) {
  YamlTextCheck check(name);
  if (auto r = check.Feed(text); !r) return r;
  return check.End();
}

Result<> YamlTextCheck::Feed(std::string_view piece) {
  while (!piece.empty()) {
    if (pending_.empty()) {
      auto used = Scan(piece, false);
      if (!used) return Fail(std::move(used.error()));
      pending_.assign(piece.substr(*used));
      return {};
    }
    // A sequence cut by the last piece's end: completed one byte at a time.
    pending_.push_back(piece.front());
    piece.remove_prefix(1);
    auto used = Scan(pending_, false);
    if (!used) return Fail(std::move(used.error()));
    pending_.erase(0, *used);
  }
  return {};
}

Result<> YamlTextCheck::End() {
  auto used = Scan(pending_, true);
  if (!used) return Fail(std::move(used.error()));
  pending_.clear();
  return {};
}

Result<std::size_t> YamlTextCheck::Scan(std::string_view text, bool last) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  std::size_t i = 0;
  if (!started_) {
    // A byte order mark is allowed at the very beginning only.
    if (!last && text.size() < kBom.size() && kBom.starts_with(text)) return std::size_t{0};
    started_ = true;
    if (text.starts_with(kBom)) i = kBom.size();
  }
  auto fail = [&](std::string_view what) -> Result<std::size_t> {
    return Fail(Errorf("{}: yaml: line {}, column {}: {}", name_, line_,
                       offset_ + i - line_start_ + 1, what));
  };
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      if (b0 == '\n') {
        ++line_;
        line_start_ = offset_ + i + 1;
      } else if (b0 < 0x20 ? (b0 != '\t' && b0 != '\r') : b0 == 0x7F) {
        return fail(fmt::format("control character 0x{:02X} is not allowed", b0));
      }
      ++i;
      continue;
    }
    // Multi-byte sequence: length, lowest allowed code point, then continuation bytes.
    std::size_t len = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07;
    } else {
      return fail("invalid UTF-8");
    }
    if (i + len > text.size()) {
      if (!last) break;  // the rest comes with the next piece
      return fail("invalid UTF-8");
    }
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return fail("invalid UTF-8");
      cp = (cp << 6) | (b & 0x3F);
    }
    constexpr char32_t kMinOf[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinOf[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return fail("invalid UTF-8");
    }
    // C1 controls other than NEL, and the non-characters U+FFFE and U+FFFF.
    if ((cp >= 0x80 && cp <= 0x9F && cp != 0x85) || cp == 0xFFFE || cp == 0xFFFF) {
      return fail(fmt::format("character U+{:04X} is not allowed", static_cast<std::uint32_t>(cp)));
    }
    i += len;
  }
  offset_ += i;
  return i;
}

}  // namespace varnel::config
