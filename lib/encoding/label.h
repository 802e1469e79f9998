#pragma once

#include <optional>
#include <string_view>

namespace quillet::encoding {

// The encoding a label names, as a web browser resolves it: leading and trailing ASCII
// whitespace is ignored and letters match in any case. The result is the encoding's canonical
// name ("UTF-8", "windows-1252", "UTF-16LE", ...); an unknown label gives nothing.
std::optional<std::string_view> encoding_for_label(std::string_view label);

}  // namespace quillet::encoding
