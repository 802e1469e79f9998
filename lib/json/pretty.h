#pragma once

#include <expected>
#include <string>

#include "json/read_error.h"

namespace quillet::json {

// Reformats one JSON document for people: two spaces of indentation, one member or element a
// line, "{}" and "[]" for empty containers, members of every object in ascending byte order of
// their keys (a key given twice keeps its last value), strings escaped as append_json_string
// does, integers as integers, an integer too large for 64 bits as a double, other numbers in the
// shortest form that reads back to the same double. No line feed at the end.
//
// `json` is taken by value so that a caller can hand over a large answer, which is released as
// soon as it is parsed; spare capacity behind its bytes spares the parser a copy.
std::expected<std::string, ReadError> pretty_sorted(std::string json);

}  // namespace quillet::json
