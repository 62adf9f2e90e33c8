// File: varnel/chainmonitoring/http/path_pattern_matcher.h
//
// Maps a URL path to the first of a list of patterns that matches it, trying the patterns from
// the last added to the first. Pattern and path are split at "/" (a leading "/" gives an empty
// first segment on both sides). A segment starting with ":" matches any one path segment, an
// empty one included; other segments must be equal. A final "*" segment makes the pattern
// open-ended: the path must then have more segments than the rest of the pattern.
//
//   matcher.AddPattern("/a/*"); matcher.AddPattern("/a/:id");
//   GetMatch("/a/5") == "/a/:id", GetMatch("/a/5/x") == "/a/*", GetMatch("/a") -> error
//
// Thread contract: fill it before use; GetMatch may then be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "varnel/base/error.h"

namespace varnel::chainmonitoring::http {

// Carried by the error "path \"<path>\" cannot be matched to a pattern".
inline constexpr Sentinel kErrNoPatternMatch{"cannot be matched to a pattern"};

class PathPatternMatcher {
 public:
  // Appends a pattern; every pattern is accepted.
  Result<> AddPattern(std::string pattern);
  // The matching pattern as it was added, or the error wrapping kErrNoPatternMatch.
  Result<std::string> GetMatch(std::string_view path) const;

 private:
  std::vector<std::string> patterns_;
};

}  // namespace varnel::chainmonitoring::http
