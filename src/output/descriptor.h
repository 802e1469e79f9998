#pragma once

#include "system/file_io.h"

namespace quillet {

// Colour may be used on a stream when it is a terminal and NO_COLOR is not set at all.
bool colour_allowed(int fd);

}  // namespace quillet
