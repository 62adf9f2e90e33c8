// File: varnel/config/suggest.h
//
// Suggestions for misspelt configuration keys: the edit distance between two keys and the
// known key a misspelling most likely meant.
//
//   EditDistance("prot", "port") == 1            // one transposition
//   Suggest("defaultValu", {"oid", "defaultValue"}) == "defaultValue"
//   Suggest("colour", {"oid", "ping"}) == std::nullopt
//   Resemble("auth_passphrase", {"auth_pass", "user"}) == "auth_pass"   // too far to Suggest
//
// Thread contract: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::config {

// The farthest a known key may lie from a misspelling to be suggested for it.
inline constexpr std::size_t kMaxSuggestionDistance = 2;

// The least number of single-character insertions, deletions, substitutions and swaps of two
// neighbouring characters that turns `a` into `b` (bytes, case-sensitive).
std::size_t EditDistance(std::string_view a, std::string_view b);

// The known key nearest to `key` when it lies within kMaxSuggestionDistance and shares at
// least one character position with it; of equally near ones, the first in `known`. None when
// `key` is itself known.
std::optional<std::string> Suggest(std::string_view key, const std::vector<std::string>& known);

// The shortest known key a misspelling may share a beginning with to resemble it.
inline constexpr std::size_t kMinSharedPrefix = 4;

// What `key` probably meant, less strictly than Suggest: Suggest's answer, else the first known
// key of at least kMinSharedPrefix characters that `key` begins with or that begins with `key`
// ("auth_passphrase" for "auth_pass", "snmp_time" for "snmp_timeout").
std::optional<std::string> Resemble(std::string_view key, const std::vector<std::string>& known);

}  // namespace varnel::config
