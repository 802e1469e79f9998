#include "rewrite/temp_names.h"

namespace quillet::rewrite {
std::string TempNames::name_of(uint64_t n) const {
  std::string name(prefix_);
  name += std::to_string(n);
  return name;
}

std::string TempNames::peek() {
  if (free_ > taken_) return name_of(free_);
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
  if (free_ > taken_) taken_ = free_;
}

}  // namespace quillet::rewrite
