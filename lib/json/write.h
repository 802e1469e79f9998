#pragma once

#include <string>
#include <string_view>

namespace quillet::json {

// Appends `utf8` as a JSON string: quotation mark and backslash escaped, \b \f \n \r \t for
// those controls, \u00xx (lower-case hex) for the other controls below 0x20, and every other
// character, the solidus and non-ASCII included, as it is.
void append_json_string(std::string& out, std::string_view utf8);

}  // namespace quillet::json
