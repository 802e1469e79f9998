#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "json/arrival.h"
#include "json/pretty.h"
#include "system/huge_pages.h"

namespace quillet::json {

// Prints the document `json` in the layout of print_pretty_sorted straight from its text, without
// an index or a tree: one pass checks it, a second prints it. It takes an object or an array in
// valid UTF-8 whose keys have no escapes, nested no deeper than the reader admits, with numbers
// inside the range of a double: what answers are made of. True once printed, with `json`
// released; false when it stepped aside, nothing written: a fault, or a rarity the other ways
// handle. An error is the sink's. A text checked ahead (options.checked) is not checked again.
// What checking a text leaves for printing it: the objects whose keys are out of order (or
// repeat), by where they open, and where the keys of each start. The printer prints their members
// from the text in order of their keys, so no printed text waits to be reordered.
struct TextPlan {
  struct Object {
    size_t open;       // offset of "{"
    size_t end;        // offset just after "}"
    size_t first_key;  // index of its first key in `keys`
    size_t keys;
  };
  // Huge pages: an answer of small objects out of order has millions of them, and faulting in
  // fresh memory 4 KiB at a time took longer than reading the answer.
  std::vector<Object, HugePageAllocator<Object>> objects;  // ascending by `open`
  std::vector<size_t, HugePageAllocator<size_t>> keys;     // offsets of the keys' opening quotation marks
};

// A text checked ahead of printing, with its plan. The printer takes it for the text at the same
// address and of the same size, which must not have changed since.
struct CheckedText {
  const char* data = nullptr;
  size_t size = 0;
  TextPlan plan;
};

// The check print_from_text makes before it prints. With `arrival`, the text is read as it
// arrives (waiting for bytes that have not), up to `text.size()` bytes. Nothing when the printer
// would step aside.
std::optional<TextPlan> check_text(std::string_view text, Arrival* arrival = nullptr);

std::expected<bool, Error> print_from_text(std::string& json, const Sink& write, const PrintOptions& options);

}  // namespace quillet::json
