/*
 * Finds the known key a misspelling resembles, first by counting edits and then by a shared
 * beginning. Resemble asks Suggest, which ranks the candidates by EditDistance; no state is kept
 * between calls.
 */
#include "varnel/config/suggest.h"

#include <algorithm>

namespace varnel::config {

std::size_t EditDistance(std::string_view a, std::string_view b) {
  // Three rows of the optimal-string-alignment table: two back (for swaps), one back, current.
  std::vector<std::size_t> before(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cur[j] = std::min(cur[j], before[j - 2] + 1);
      }
    }
    // Rotates the rows in this order: prev becomes before, cur becomes prev, and the oldest row is
    // left in cur to be overwritten.
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  // The rotation left the last row in prev; for an empty `a` it is still the first row, giving
  // b.size().
  return prev[b.size()];
}

std::optional<std::string> Suggest(std::string_view key, const std::vector<std::string>& known) {
  std::optional<std::string> best;
  // One past the limit, so the strict comparison below admits distances up to the limit and keeps
  // the first of equals.
  std::size_t best_distance = kMaxSuggestionDistance + 1;
  for (const std::string& k : known) {
    const std::size_t d = EditDistance(key, k);
    if (d == 0) return std::nullopt;
    // Replacing every character of a short key is no resemblance.
    if (d < best_distance && d < k.size()) {
      best_distance = d;
      best = k;
    }
  }
  return best;
}

std::optional<std::string> Resemble(std::string_view key, const std::vector<std::string>& known) {
  if (auto near = Suggest(key, known)) return near;
  // Suggest gives none both for a known key and for a distant one; only the distant one may go on
  // to the prefix search.
  for (const std::string& k : known) {
    if (k == key) return std::nullopt;
  }
  for (const std::string& k : known) {
    const std::string_view shorter = k.size() < key.size() ? std::string_view(k) : key;
    const std::string_view longer = k.size() < key.size() ? key : std::string_view(k);
    if (shorter.size() >= kMinSharedPrefix && longer.starts_with(shorter)) return k;
  }
  return std::nullopt;
}

}  // namespace varnel::config
