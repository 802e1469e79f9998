#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillet::encoding {

// The "charset" parameter of a Content-Type header value, as a browser reads it: the value is
// used only if it holds nothing but tabs, spaces and visible ASCII and parses as a MIME type
// (type "/" subtype, then ";"-separated parameters whose values may be quoted strings). The
// first well-formed charset parameter wins. The value is returned as written, not as a label
// already resolved.
std::optional<std::string> charset_of_content_type(std::string_view content_type);

}  // namespace quillet::encoding
