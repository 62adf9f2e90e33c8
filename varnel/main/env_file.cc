#include "varnel/main/env_file.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "varnel/config/loader.h"

namespace varnel {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsValidName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// The length of the well-formed UTF-8 sequence at the start of `s` (shortest form, no
// surrogates, at most U+10FFFF), or 0.
size_t Utf8SequenceLength(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return n;
}

// The first line holding a NUL or a byte that is not part of well-formed UTF-8.
std::optional<int> FirstBadByteLine(std::string_view text) {
  int line = 1;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\0') return line;
    const size_t n = Utf8SequenceLength(text.substr(i));
    if (n == 0) return line;
    if (text[i] == '\n') ++line;
    i += n;
  }
  return std::nullopt;
}

// One pass over the text, line by line; `pos` and `line` always point at the next character.
class Parser {
 public:
  Parser(std::string_view text, std::string_view file) : text_(text), file_(file) {}

  Result<std::vector<EnvAssignment>> Run() {
    std::vector<EnvAssignment> out;
    while (pos_ < text_.size()) {
      SkipBlanks();
      if (AtLineEnd()) {
        NextLine();
        continue;
      }
      if (Peek() == '#' || Peek() == ';') {
        SkipToLineEnd();
        NextLine();
        continue;
      }
      Result<EnvAssignment> one = Assignment();
      if (!one) return Fail(std::move(one.error()));
      out.push_back(std::move(*one));
    }
    return out;
  }

 private:
  [[nodiscard]] char Peek() const { return text_[pos_]; }
  [[nodiscard]] bool AtEnd() const { return pos_ >= text_.size(); }
  // A line ends at LF, at CR LF or at the end of the text.
  [[nodiscard]] bool AtLineEnd() const {
    return AtEnd() || Peek() == '\n' ||
           (Peek() == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n');
  }
  void NextLine() {
    if (AtEnd()) return;
    if (Peek() == '\r') ++pos_;
    ++pos_;
    ++line_;
  }
  void SkipBlanks() {
    while (!AtLineEnd() && IsBlank(Peek())) ++pos_;
  }
  void SkipToLineEnd() {
    while (!AtLineEnd()) ++pos_;
  }
  // After a backslash: a line end is a continuation (nothing kept).
  bool TakeContinuation() {
    if (!AtLineEnd() || AtEnd()) return false;
    NextLine();
    return true;
  }
  Error LineError(int line, std::string_view problem) const {
    return Errorf("{}:{}: {}", file_, line, problem);
  }

  Result<EnvAssignment> Assignment() {
    EnvAssignment a;
    a.line = line_;
    const size_t start = pos_;
    while (!AtLineEnd() && Peek() != '=') ++pos_;
    if (AtLineEnd()) {
      return Fail(LineError(a.line, "not a NAME=VALUE assignment (no \"=\")"));
    }
    std::string_view name = text_.substr(start, pos_ - start);
    while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
    if (!IsValidName(name)) {
      // The name is not shown: a line gone wrong may hold a value.
      return Fail(LineError(a.line,
                            "invalid variable name (letters, digits and _, not starting with "
                            "a digit)"));
    }
    a.name = std::string(name);
    ++pos_;  // "="
    SkipBlanks();
    Result<> value;
    if (!AtEnd() && Peek() == '\'') {
      value = SingleQuoted(a);
    } else if (!AtEnd() && Peek() == '"') {
      value = DoubleQuoted(a);
    } else {
      Unquoted(a);
    }
    if (!value) return Fail(std::move(value.error()));
    NextLine();
    return a;
  }

  void Unquoted(EnvAssignment& a) {
    size_t kept = 0;  // length of the value up to its last character that is not blank
    while (!AtLineEnd()) {
      const char c = Peek();
      ++pos_;
      if (c == '\\') {
        if (TakeContinuation()) continue;
        if (AtEnd()) break;
        a.value += Peek();
        ++pos_;
        kept = a.value.size();
        continue;
      }
      a.value += c;
      if (!IsBlank(c)) kept = a.value.size();
    }
    a.value.resize(kept);
  }

  Result<> SingleQuoted(EnvAssignment& a) {
    ++pos_;
    while (!AtEnd() && Peek() != '\'') {
      a.value += Peek();
      if (Peek() == '\n') ++line_;
      ++pos_;
    }
    return CloseQuote(a);
  }

  Result<> DoubleQuoted(EnvAssignment& a) {
    ++pos_;
    while (!AtEnd() && Peek() != '"') {
      const char c = Peek();
      if (c == '\\') {
        ++pos_;
        if (TakeContinuation()) continue;
        if (AtEnd()) break;
        const char next = Peek();
        if (next != '"' && next != '\\' && next != '`' && next != '$') a.value += '\\';
        a.value += next;
        if (next == '\n') ++line_;
        ++pos_;
        continue;
      }
      a.value += c;
      if (c == '\n') ++line_;
      ++pos_;
    }
    return CloseQuote(a);
  }

  // At the closing quote (or the end of the text): only blanks may follow on its line.
  Result<> CloseQuote(const EnvAssignment& a) {
    if (AtEnd()) return Fail(LineError(a.line, "quote not closed before the end of the file"));
    ++pos_;
    SkipBlanks();
    if (!AtLineEnd()) return Fail(LineError(line_, "text after the closing quote"));
    return {};
  }

  std::string_view text_;
  std::string_view file_;
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

Result<std::vector<EnvAssignment>> ParseEnvFile(std::string_view text, std::string_view file) {
  if (const std::optional<int> bad = FirstBadByteLine(text); bad) {
    return Fail(Errorf("{}:{}: NUL or invalid UTF-8", file, *bad));
  }
  return Parser(text, file).Run();
}

Result<EnvFileLoad> LoadEnvFile(const std::string& path) {
  Result<std::string> text = config::ReadWholeFile(path);
  if (!text) return Fail(std::move(text.error()));
  Result<std::vector<EnvAssignment>> parsed = ParseEnvFile(*text, path);
  if (!parsed) return Fail(std::move(parsed.error()));
  // The last assignment of a name counts, as in systemd.
  std::map<std::string, std::string> last;
  for (EnvAssignment& a : *parsed) last[a.name] = std::move(a.value);
  EnvFileLoad out;
  for (const auto& [name, value] : last) {
    if (std::getenv(name.c_str()) != nullptr) {
      ++out.kept;
      continue;
    }
    if (::setenv(name.c_str(), value.c_str(), /*overwrite=*/0) != 0) {
      return Fail(Errorf("{}: cannot set {}", path, name));
    }
    ++out.set;
  }
  return out;
}

}  // namespace varnel
