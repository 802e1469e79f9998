#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "error/error.h"
#include "json/read_error.h"

namespace quillet::json {

// The layout: two spaces of indentation, one member or element a line, "{}" and "[]" for empty
// containers, members of every object in ascending byte order of their keys (a key given twice
// keeps its last value), strings escaped as append_json_string does, integers as integers, an
// integer too large for 64 bits as a double, other numbers in the shortest form that reads back
// to the same double. No line feed at the end.

// Takes the next piece of the output; an error stops the printing and is handed back unchanged.
using Sink = std::function<Status(std::string_view)>;

// Why printing stopped: the text is not one JSON document, or the sink failed.
using PrintError = std::variant<ReadError, Error>;

// How a document is printed. Callers keep the defaults; tests move the limit to force one way.
struct PrintOptions {
  // Pieces handed to the sink are about this large.
  size_t chunk_size = size_t{1} << 20;
  // An object or array of the common shapes is printed straight from its text, read twice: once
  // to check it, once to print. A document that printer leaves (a fault, an escaped key, a number
  // beyond the range of a double...) is parsed into a tree when input, index and tree are
  // estimated to take no more than this many times the input; otherwise it is walked twice in
  // place, which needs little beyond the input but runs several times slower.
  double memory_limit = 2.8;
  // Tests turn this off to reach the other ways.
  bool from_text = true;
  // The text checked already, as it arrived (see check_ahead.h).
  const struct CheckedText* checked = nullptr;
};

// Prints `json` in the layout above, handing the output to `write` in pieces. The whole document
// is checked before the first piece goes out, so an invalid one writes nothing. The output is
// never held whole, except that an object walked in place whose keys come out of order is held
// back until it closes.
//
// `json` is taken by value so that a caller can hand over a large answer without a copy; spare
// capacity behind its bytes (64 bytes) spares the parser another one.
std::expected<void, PrintError> print_pretty_sorted(std::string json, const Sink& write,
                                                    const PrintOptions& options = {});

// The same layout as one string.
std::expected<std::string, ReadError> pretty_sorted(std::string json);

}  // namespace quillet::json
