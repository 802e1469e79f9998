/*
 * Picks the lowest numbered name above the last one taken that is not reserved, and scans text for
 * the stem of such names.
 */
#include "rewrite/temp_names.h"

#include <cstring>

namespace quillet::rewrite {
std::string TempNames::name_of(uint64_t n) const {
  std::string name(prefix_);
  name += std::to_string(n);
  return name;
}

std::string TempNames::peek() {
  if (free_ > taken_) return name_of(free_);
  // With 1, 2 and 4 reserved, this settles on 3; after take() it resumes at 4 and settles on 5.
  for (uint64_t n = taken_ + 1;; ++n) {
    std::string name = name_of(n);
    ++probes_;
    if (!reserved_.contains(name)) {
      free_ = n;
      return name;
    }
  }
}

void TempNames::take() {
  // Without a peek() since the last take(), nothing changes.
  if (free_ > taken_) taken_ = free_;
}

bool may_hold_generated_names(std::string_view sql) {
  constexpr std::string_view kRest = "uillet_";
  for (const char first : {'q', 'Q'}) {
    const char* at = sql.data();
    const char* const end = sql.data() + sql.size();
    while (at < end) {
      at = static_cast<const char*>(std::memchr(at, first, static_cast<size_t>(end - at)));
      if (at == nullptr) break;
      // Moves one byte only, so the second q of `qquillet_` is still tried.
      ++at;
      if (static_cast<size_t>(end - at) < kRest.size()) break;
      bool same = true;
      for (size_t i = 0; i < kRest.size() && same; ++i) {
        const char c = at[i];
        same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kRest[i];
      }
      if (same) return true;
    }
  }
  return false;
}

}  // namespace quillet::rewrite
