/*
 * Scores how alike two byte strings are and picks the candidate closest to a mistyped word.
 * closest_match runs jaro against each candidate and keeps the top score, so the order of the list
 * matters only between ties.
 */
#include "cli/suggest.h"

#include <algorithm>

namespace quillet::cli {

double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Equal bytes count as a match only within this distance: lengths 5 and 8 give 8 / 2 - 1 = 3.
  // The zero check keeps the unsigned value from wrapping.
  size_t window = std::max(a.size(), b.size()) / 2;
  if (window > 0) --window;

  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    size_t lo = i > window ? i - window : 0;
    size_t hi = std::min(b.size(), i + window + 1);
    for (size_t j = lo; j < hi; ++j) {
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;

  size_t half_transpositions = 0;
  size_t j = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Both sides carry the same number of marks, so the unbounded search in b finds one for each
    // marked byte of a.
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++half_transpositions;
    ++j;
  }
  double m = static_cast<double>(matches);
  double t = static_cast<double>(half_transpositions / 2);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
}

std::optional<std::string> closest_match(std::string_view typed,
                                         const std::vector<std::string>& candidates) {
  // The threshold popular argument parsers use; below it suggestions are mostly noise.
  constexpr double kThreshold = 0.7;
  std::optional<std::string> best;
  double best_score = kThreshold;
  for (const std::string& candidate : candidates) {
    double score = jaro(typed, candidate);
    // Strictly greater, so a score equal to the threshold is refused and the first of equally good
    // candidates wins.
    if (score > best_score) {
      best_score = score;
      best = candidate;
    }
  }
  return best;
}

}  // namespace quillet::cli
