#pragma once

#include "cli/parse.h"

namespace quillet {

// Writes help, a version or an argument error where it belongs; returns the exit status.
int show_parse_exit(const ParseExit& exit);

}  // namespace quillet
