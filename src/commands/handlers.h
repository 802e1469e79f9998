/*
 * Declares the handler of each command family and the context passed to them.
 */
#pragma once

#include <filesystem>

#include "cli/args.h"
#include "commands/rewrite_settings.h"
#include "config/stored_config.h"
#include "error/error.h"
#include "system/environment.h"

namespace boost::asio {
// A forward declaration is enough, because the context holds only a reference.
class io_context;
}

namespace quillet {

// Everything a command handler may need besides its own arguments.
struct CommandContext {
  // All four members are references: the context owns nothing, and what they refer to must outlive
  // it.
  boost::asio::io_context& io;
  const Environment& env;
  const std::filesystem::path& config_path;
  const StoredConfig& config;
};

Status run_rewrite(const RewriteSettings& settings, const CommandContext& context);
Status run_auth(const AuthCommand& command, const CommandContext& context);
Status run_clickhouse(const ClickHouseCommand& command, const CommandContext& context);

}  // namespace quillet
