#pragma once

#include "cli/engine.h"

namespace quillet::cli {

// The command tree of `quillet`: every command, option, default and help text.
const CommandSpec& quillet_grammar();

}  // namespace quillet::cli
