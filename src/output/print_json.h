#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "error/error.h"

namespace quillet {

struct PrintJsonOptions {
  // How a document that is not JSON is reported, given the reader's reason. Unset, it is a
  // platform error naming only the reason.
  std::function<Error(std::string_view reason)> invalid;
};

// Prints one JSON document for people (sorted keys, two-space indentation) and a line feed.
// The document is checked whole before anything is written, so an invalid one prints nothing.
Status print_json(std::string_view json, const PrintJsonOptions& options = {});

}  // namespace quillet
