#pragma once

#include <variant>

#include "cli/args.h"
#include "commands/rewrite_settings.h"
#include "error/error.h"

namespace quillet {

using PreparedCommand = std::variant<RewriteSettings, AuthCommand, ClickHouseCommand>;

// Reads nothing but the parsed command line, so its errors come before any file is touched.
Outcome<PreparedCommand> prepare_command(const Cli& cli);

}  // namespace quillet
