#pragma once

#include <string>
#include <string_view>

namespace quillet {

// `text` safe on a roff text line of a manual page: backslashes as \e, hyphens as \- (so that
// option names stay minus signs that can be copied and searched for), and a line that would start
// with a request character guarded by \&.
std::string roff_text(std::string_view text);

}  // namespace quillet
