#pragma once

// ClickHouse names where it stopped reading a query ("failed at position 98"), counted in the text
// it was given. When the proxy rewrote that text, the position is translated back into the
// client's own text, so that the client's editor points at the right place.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quillet::server::proxy {

// One stretch of the client's text that the rewritten text holds in another form: bytes
// [original_begin, original_end) became `rewritten_size` bytes. An insertion has an empty
// stretch. Replacements come in text order and do not overlap.
struct Replacement {
  size_t original_begin = 0;
  size_t original_end = 0;
  size_t rewritten_size = 0;
};

// The offset in the client's text of byte `rewritten` of the rewritten text; a byte inside a
// replacement maps to the replaced stretch's first byte.
size_t original_offset(std::span<const Replacement> replacements, size_t rewritten);

// `error` with every "at position N" (1-based, as ClickHouse counts) translated, and a
// "(line L, col C)" that follows it recomputed in `original`. Everything else is left as it came,
// the text ClickHouse quotes after the position included.
std::string translate_error_positions(std::string_view error, std::span<const Replacement> replacements,
                                      std::string_view original);

}  // namespace quillet::server::proxy
