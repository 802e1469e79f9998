/*
 * Turns words into Keyword values and back, using two tables built at compile time from the one
 * macro list that also makes the enum. The first is indexed by the enum's value and gives the
 * text; the second is sorted by text, for looking up a word once its ASCII letters are in upper
 * case.
 */
#include "rewrite/keywords.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace quillet::rewrite {
namespace {

struct Entry {
  std::string_view text;
  Keyword keyword;
};

constexpr auto kByKeyword = std::to_array<Entry>({
    {"", Keyword::None},
#define QUILLET_KEYWORD_ENTRY(name, text) {text, Keyword::name},
    QUILLET_REWRITE_KEYWORDS(QUILLET_KEYWORD_ENTRY)
#undef QUILLET_KEYWORD_ENTRY
});

// Sizes the buffer in classify_keyword, so a longer keyword enlarges it by itself.
constexpr size_t kLongest = [] {
  size_t longest = 0;
  for (const auto& entry : kByKeyword) longest = std::max(longest, entry.text.size());
  return longest;
}();

// The table sorted by text, for a binary search.
constexpr auto kByText = [] {
  // One entry fewer, as None has no text to find.
  std::array<Entry, kByKeyword.size() - 1> sorted{};
  for (size_t i = 1; i < kByKeyword.size(); ++i) sorted[i - 1] = kByKeyword[i];
  std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) { return a.text < b.text; });
  return sorted;
}();

constexpr bool indexed_by_keyword() {
  for (size_t i = 0; i < kByKeyword.size(); ++i) {
    if (static_cast<size_t>(kByKeyword[i].keyword) != i) return false;
  }
  return true;
}
// keyword_text indexes without a check and depends on this order.
static_assert(indexed_by_keyword());

}  // namespace

Keyword classify_keyword(std::string_view word) {
  // The shortest keywords have two letters. The upper limit also keeps the copy below inside its
  // buffer.
  if (word.size() < 2 || word.size() > kLongest) return Keyword::None;
  char upper[kLongest];
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  const std::string_view key(upper, word.size());
  const auto found = std::lower_bound(kByText.begin(), kByText.end(), key,
                                      [](const Entry& entry, std::string_view text) { return entry.text < text; });
  return found != kByText.end() && found->text == key ? found->keyword : Keyword::None;
}

std::string_view keyword_text(Keyword keyword) { return kByKeyword[static_cast<size_t>(keyword)].text; }

}  // namespace quillet::rewrite
