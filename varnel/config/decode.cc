/*
 * Converts the text scalars of a configuration tree into typed values and provides the key lookup
 * and error texts that the templates in decode.h rely on. DecodeNode picks a DecodeScalar overload
 * by field type; for a record, FieldDecoder finds each field's node through Lookup and decodes it,
 * and Finish closes the walk after VisitFields. The scalar decoders write their output only on
 * success, so a plain scalar field keeps its earlier value after a parse error. Locate walks such
 * trees by a textual key path.
 */
#include "varnel/config/decode.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "varnel/base/strings.h"
#include "varnel/config/tree.h"

namespace varnel::config {
namespace internal {
namespace {

// Go's strconv.ParseInt/ParseUint with base 0: optional sign, 0x/0o/0b/0 prefixes,
// underscores between digits.
template <typename T>
bool ParseInteger(std::string_view s, T& out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if constexpr (std::is_unsigned_v<T>) {
    if (negative) return false;
  }
  int base = 10;
  // The size check keeps a lone "0" decimal. A longer text with a leading zero and no prefix
  // letter is octal, so "010" gives 8 and "09" fails.
  if (s.size() > 1 && s[0] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') {
      base = 16, s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (base == 10 || i == 0 || i + 1 == s.size()) return false;
      continue;
    }
    digits.push_back(s[i]);
  }
  if (digits.empty()) return false;
  // An unsigned from_chars accepts no sign, so a second one, as in "--5", fails here. Comparing
  // ptr with the end rejects trailing text: "12ab" would otherwise pass as 12.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
  if constexpr (std::is_unsigned_v<T>) {
    out = magnitude;
    return true;
  } else {
    constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // The negative range reaches one further than the positive one. Magnitude 9223372036854775808
    // is accepted after a minus sign and mapped to the minimum directly, because negating it as an
    // int64_t would overflow.
    if (negative) {
      if (magnitude > kMaxPos + 1) return false;
      out = magnitude == kMaxPos + 1 ? std::numeric_limits<int64_t>::min()
                                     : -static_cast<int64_t>(magnitude);
    } else {
      if (magnitude > kMaxPos) return false;
      out = static_cast<int64_t>(magnitude);
    }
    return true;
  }
}

Error ParseError(const std::string& path, const Tree& node, std::string_view what) {
  return Errorf("{}: cannot parse \"{}\" as {}", path, node.scalar, what);
}

// An integer scalar; in loose mode an empty text is zero.
template <typename T>
Result<> DecodeInteger(const Tree& node, const std::string& path, T& out, Mode mode,
                       std::string_view what) {
  const std::string& s = node.scalar;
  if (mode == Mode::kLoose && s.empty()) {
    out = 0;
    return {};
  }
  if (!ParseInteger(s, out)) return Fail(ParseError(path, node, what));
  return {};
}

}  // namespace

const Tree* Lookup(const Tree& map, std::string_view key, Mode mode) {
  if (!map.IsMap()) return nullptr;
  // With both "Port" and "port" in the map, each key finds its own entry here; the case-blind scan
  // below settles for the first fit in iteration order.
  if (const Tree* exact = map.Find(std::string(key))) return exact;
  if (mode == Mode::kLoose) {
    const std::string lower = AsciiLower(key);
    for (const auto& [k, v] : map.entries) {
      if (AsciiLower(k) == lower) return &v;
    }
  }
  return nullptr;
}

std::string NodeText(const Tree& node) {
  switch (node.kind) {
    case Tree::Kind::kScalar:
      return "\"" + node.scalar + "\"";
    case Tree::Kind::kSequence:
      return "a list";
    case Tree::Kind::kMap:
      return "a mapping";
    case Tree::Kind::kNull:
      break;
  }
  return "nothing";
}

Error TypeError(const std::string& path, const Tree& node, std::string_view want) {
  return Errorf("{}: expected {}, got {}", path, want, NodeText(node));
}

Result<> DecodeScalar(const Tree& node, const std::string&, std::string& out, Mode) {
  out = node.scalar;
  return {};
}

Result<> DecodeScalar(const Tree& node, const std::string& path, bool& out, Mode mode) {
  const std::string& s = node.scalar;
  // Neither mode's spellings contain the other's: "1" and "t" work only in loose mode, "yes" and
  // "on" only in strict mode. Mixed case such as "tRUE" fails in both.
  if (mode == Mode::kLoose) {
    if (s.empty()) {
      out = false;
      return {};
    }
    static const std::set<std::string> kTrue{"1", "t", "T", "TRUE", "true", "True"};
    static const std::set<std::string> kFalse{"0", "f", "F", "FALSE", "false", "False"};
    if (kTrue.contains(s)) {
      out = true;
      return {};
    }
    if (kFalse.contains(s)) {
      out = false;
      return {};
    }
  } else {
    static const std::set<std::string> kTrue{"true", "True", "TRUE", "yes", "Yes", "YES",
                                             "on",   "On",   "ON",   "y",   "Y"};
    static const std::set<std::string> kFalse{"false", "False", "FALSE", "no", "No", "NO",
                                              "off",   "Off",   "OFF",   "n",  "N"};
    if (kTrue.contains(s)) {
      out = true;
      return {};
    }
    if (kFalse.contains(s)) {
      out = false;
      return {};
    }
  }
  return Fail(ParseError(path, node, "a boolean"));
}

Result<> DecodeScalar(const Tree& node, const std::string& path, int64_t& out, Mode mode) {
  return DecodeInteger(node, path, out, mode, "an integer");
}

Result<> DecodeScalar(const Tree& node, const std::string& path, uint64_t& out, Mode mode) {
  return DecodeInteger(node, path, out, mode, "an unsigned integer");
}

Result<> DecodeScalar(const Tree& node, const std::string& path, double& out, Mode mode) {
  const std::string& s = node.scalar;
  if (mode == Mode::kLoose && s.empty()) {
    out = 0;
    return {};
  }
  // strtod skips leading white space, and for an empty text it leaves `end` at the start, which
  // the end check below would take for a complete 0. Both are refused beforehand.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) {
    return Fail(ParseError(path, node, "a number"));
  }
  char* end = nullptr;
  // strtod does not reset errno, so a stale ERANGE has to be cleared. The checks after the call
  // reject trailing text ("1.5x"), overflow ("1e999"), and "inf" and "nan", which strtod itself
  // accepts.
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v)) {
    return Fail(ParseError(path, node, "a number"));
  }
  out = v;
  return {};
}

Result<> DecodeScalar(const Tree& node, const std::string& path, Duration& out, Mode mode) {
  const std::string& s = node.scalar;
  if (mode == Mode::kLoose && s.empty()) {
    out = Duration{0};
    return {};
  }
  auto parsed = mode == Mode::kLoose ? ParseDurationOrNanos(s) : ParseDuration(s);
  if (!parsed) return Fail(Errorf("{}: {}", path, parsed.error()));
  out = *parsed;
  return {};
}

}  // namespace internal

// Call it once, after VisitFields: it needs the complete known_ list and moves the error out.
// operator() records a key even when it skips the field after an error, so skipped fields are not
// reported as unknown.
Result<> FieldDecoder::Finish() && {
  if (unknown_ != nullptr && map_.IsMap()) {
    for (const auto& [key, value] : map_.entries) {
      const bool known = std::any_of(known_.begin(), known_.end(), [&](const std::string& k) {
        return k == key || (mode_ == Mode::kLoose && AsciiLower(k) == AsciiLower(key));
      });
      if (!known) unknown_->push_back({path_, key, value.line, known_});
    }
  }
  if (error_) return Fail(std::move(*error_));
  return {};
}

// `at` holds the last part that resolved; it is replaced only when a key and its indexes all
// resolve, or when an index misses. For "params.files[5]" with two items, nearest becomes
// "params.files" with that list's line.
Location Locate(const Tree& root, std::string_view path) {
  Location at{false, "", root.line};
  const Tree* node = &root;
  std::size_t start = 0;
  // `<=` makes a trailing dot count as a last, empty key. Without one, start ends at path.size() +
  // 1 and stops the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('.', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    const std::string_view key = part.substr(0, part.find('['));
    const Tree* next = internal::Lookup(*node, key, Mode::kLoose);
    if (next == nullptr) return at;
    std::string reached =
        at.nearest.empty() ? std::string(key) : at.nearest + "." + std::string(key);
    part.remove_prefix(key.size());
    // List indexes: "[1]", possibly several.
    while (!part.empty()) {
      const std::size_t close = part.find(']');
      // A malformed index such as "[x]" or "[1" returns `at` untouched, so it still names the part
      // before this key.
      if (part.front() != '[' || close == std::string_view::npos) return at;
      std::size_t index = 0;
      const std::string_view digits = part.substr(1, close - 1);
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      if (ec != std::errc() || ptr != digits.data() + digits.size()) return at;
      if (next->kind != Tree::Kind::kSequence || index >= next->items.size()) {
        at = {false, std::move(reached), next->line};
        return at;
      }
      next = &next->items[index];
      reached += std::string(part.substr(0, close + 1));
      part.remove_prefix(close + 1);
    }
    node = next;
    at = {false, std::move(reached), node->line};
    start = end + 1;
  }
  at.exists = true;
  return at;
}

Result<Tree> ParseYaml(std::string_view text, std::string_view name) {
  return ParseTree(text, name);
}

}  // namespace varnel::config
