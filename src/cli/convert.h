#pragma once

#include <expected>
#include <string>

#include "cli/args.h"
#include "cli/engine.h"

namespace quillet::cli {

// Builds the records from what the grammar parsed. Fails, with a sentence for the user, only
// when the grammar and the records disagree (a missing field, an unknown command word).
std::expected<Cli, std::string> to_cli(const Matches& matches);

}  // namespace quillet::cli
