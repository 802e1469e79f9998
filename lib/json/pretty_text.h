#pragma once

#include <expected>
#include <string>

#include "error/error.h"
#include "json/pretty.h"

namespace quillet::json {

// Prints the document `json` in the layout of print_pretty_sorted straight from its text, without
// an index or a tree: one pass checks it, a second prints it. It takes an object or an array in
// valid UTF-8 whose keys have no escapes, nested no deeper than the reader admits, with numbers
// inside the range of a double: what answers are made of. True once printed, with `json`
// released; false when it stepped aside, nothing written: a fault, or a rarity the other ways
// handle. An error is the sink's.
std::expected<bool, Error> print_from_text(std::string& json, const Sink& write, const PrintOptions& options);

}  // namespace quillet::json
