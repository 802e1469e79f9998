#pragma once

// The reference page and the shell completions of `quillet`, made at build time from the command
// tree that the parser reads and help prints, so that none of them can fall behind the others.

#include <string>

#include "cli/engine.h"

namespace quillet::cli {

std::string man_page(const CommandSpec& root);          // roff, for man(1)
std::string bash_completion(const CommandSpec& root);   // defines and registers _<root>
std::string zsh_completion(const CommandSpec& root);    // a #compdef file for $fpath
std::string fish_completion(const CommandSpec& root);   // `complete` lines

}  // namespace quillet::cli
