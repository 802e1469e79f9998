#pragma once

#include <string>
#include <string_view>

namespace quillet {

bool is_valid_utf8(std::string_view bytes);

// Empty, or nothing but White_Space characters.
bool is_blank(std::string_view utf8);

// `utf8` without White_Space at either end.
std::string_view trim_white_space(std::string_view utf8);

// Bytes that are not valid UTF-8 become U+FFFD, one per maximal invalid subsequence.
std::string to_utf8_lossy(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 text.
size_t count_code_points(std::string_view utf8);

}  // namespace quillet
