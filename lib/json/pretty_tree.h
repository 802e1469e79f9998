#pragma once

#include <expected>
#include <string>

#include "error/error.h"
#include "json/pretty.h"

namespace quillet::json {

// Prints the document `json` (an object or an array) in the layout of print_pretty_sorted from a
// tree built by simdjson's parser, which runs the machine's fastest kernels. True once printed,
// with `json` released; false when the tree was not tried or refused the document, `json` intact
// and nothing written: the caller walks it in place, which also reports any fault. An error is
// the sink's.
std::expected<bool, Error> print_through_tree(std::string& json, const Sink& write, const PrintOptions& options);

}  // namespace quillet::json
