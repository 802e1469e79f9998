/*
 * Turns a parsed command into the form that is run: rewrite arguments become settings, while the
 * auth and ClickHouse commands are passed on as copies.
 */
#include "main/prepare.h"

#include "commands/clickhouse_update_check.h"

namespace quillet {

Outcome<PreparedCommand> prepare_command(const Cli& cli) {
  if (const auto* rewrite = std::get_if<RewriteCliArgs>(&cli.command)) {
    return prepare_rewrite(*rewrite);
  }
  if (const auto* auth = std::get_if<AuthCommand>(&cli.command)) return *auth;
  const auto& clickhouse = std::get<ClickHouseCommand>(cli.command);
  if (const auto* update = std::get_if<ClickHouseUpdateCliArgs>(&clickhouse.command)) {
    // Only success or failure matters here; the command itself goes on unchanged.
    if (auto checked = check_clickhouse_update(*update); !checked) {
      return std::unexpected(std::move(checked).error());
    }
  }
  return clickhouse;
}

}  // namespace quillet
