#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>
#include <variant>

#include "error/error.h"
#include "json/read_error.h"

namespace quillet::json {

// The layout: two spaces of indentation, one member or element a line, "{}" and "[]" for empty
// containers, members of every object in ascending byte order of their keys once their escapes are
// resolved (a key given twice keeps its last value), strings escaped as append_json_string does,
// integers as integers, an integer too large for 64 bits as a double, other numbers in the
// shortest form that reads back to the same double. No line feed at the end.

// Takes the next piece of the output; an error stops the printing and is handed back unchanged.
using Sink = std::function<Status(std::string_view)>;

// Why printing stopped: the text is not one JSON document, or the sink failed.
using PrintError = std::variant<ReadError, Error>;

struct PrintOptions {
  // Pieces handed to the sink are about this large.
  size_t chunk_size = size_t{1} << 20;
};

// Prints `json` in the layout above, handing the output to `write` in pieces. The text is read
// twice: once to check the whole document, so that an invalid one writes nothing and is reported
// with the place of its fault, and once to print it. Besides the text, printing needs one piece of
// output and the offsets of the keys of the objects whose keys are out of order.
std::expected<void, PrintError> print_pretty_sorted(std::string_view json, const Sink& write,
                                                    const PrintOptions& options = {});

}  // namespace quillet::json
