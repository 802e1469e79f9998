#pragma once

// From the parsed command line to a command ready to run, and running it.

#include <variant>

#include "cli/args.h"
#include "commands/auth.h"
#include "commands/clickhouse.h"
#include "commands/context.h"
#include "commands/rewrite.h"
#include "error/error.h"

namespace quillet {

using PreparedCommand = std::variant<RewriteSettings, AuthCommand, ClickHouseCommand>;

// Reads nothing but the parsed command line, so its errors come before any file is touched:
// the rewrite's rule switches are settled and a clickhouse update must change something.
Outcome<PreparedCommand> prepare_command(const Cli& cli);

// The disable flags of the case rewrites change nothing: those rewrites are off unless enabled.
RewriteSettings prepare_rewrite(const RewriteCliArgs& args);

// An update must change something; checked before the configuration is even located.
Status check_clickhouse_update(const ClickHouseUpdateCliArgs& args);

// Runs the one command handler of its family.
Status run_prepared(const PreparedCommand& command, const CommandContext& context);

}  // namespace quillet
