#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::cli {

// Jaro similarity of two byte strings, from 0 (nothing alike) to 1 (equal).
double jaro(std::string_view a, std::string_view b);

// The candidate most like `typed`, if any is similar enough to be worth a "did you mean".
std::optional<std::string> closest_match(std::string_view typed,
                                         const std::vector<std::string>& candidates);

}  // namespace quillet::cli
