/*
 * Finds the pattern for a path by cutting both at "/" and comparing them segment by segment,
 * newest pattern first.
 */
#include "varnel/chainmonitoring/http/path_pattern_matcher.h"

#include <ranges>

#include <fmt/format.h>

namespace varnel::chainmonitoring::http {
namespace {

// Gives at least one segment, even for empty text, so back() in Matches is valid; the views point
// into the caller's text.
std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

bool Matches(std::string_view pattern, std::string_view path) {
  std::vector<std::string_view> want = Split(pattern);
  const std::vector<std::string_view> have = Split(path);
  const bool open_ended = want.back() == "*";
  if (open_ended) want.pop_back();
  if (open_ended ? have.size() <= want.size() : have.size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].starts_with(':')) continue;
    if (want[i] != have[i]) return false;
  }
  return true;
}

}  // namespace

Result<> PathPatternMatcher::AddPattern(std::string pattern) {
  patterns_.push_back(std::move(pattern));
  return {};
}

Result<std::string> PathPatternMatcher::GetMatch(std::string_view path) const {
  // Added later means tried earlier, so a specific pattern must be added after the general one it
  // overlaps.
  for (const std::string& pattern : std::views::reverse(patterns_)) {
    if (Matches(pattern, path)) return pattern;
  }
  Error err(fmt::format("path \"{}\" {}", path, kErrNoPatternMatch.text));
  err.AddKind(&kErrNoPatternMatch);
  return Fail(std::move(err));
}

}  // namespace varnel::chainmonitoring::http
