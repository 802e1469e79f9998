#pragma once

#include "cli/engine.h"

namespace quillet::cli {

// The whole command tree of `quillet`: what the parser reads, what help prints, and what the
// reference page and the shell completions are made from.
const CommandSpec& quillet_grammar();

}  // namespace quillet::cli
