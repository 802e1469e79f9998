#pragma once

#include <string>

#include "error/error.h"

namespace quillet {

// Prints one JSON document for people (sorted keys, two-space indentation) and a line feed.
// The document is checked whole before anything is written, so an invalid one prints nothing.
Status print_json(const std::string& json);

}  // namespace quillet
