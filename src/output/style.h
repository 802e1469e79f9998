#pragma once

#include <string>
#include <string_view>

namespace quillet {

// The four styles of the program's text output.
namespace style {
inline constexpr std::string_view kHeading = "1;96";  // bold bright cyan: titles of a block
inline constexpr std::string_view kLabel = "1;94";    // bold bright blue: labels, header names in hints
inline constexpr std::string_view kValue = "1;92";    // bold bright green: what the user acts on
inline constexpr std::string_view kDim = "2";         // identifiers and remarks
}  // namespace style

// `text` wrapped in the style and a full reset when standard output is a terminal and NO_COLOR
// is not set (even empty); otherwise `text` unchanged. Decided afresh at every call.
std::string styled(std::string_view text, std::string_view code);

}  // namespace quillet
