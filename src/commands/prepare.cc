/*
 * Turns the parsed command line into a prepared command and later hands that to its handler.
 * Preparation settles the rewrite switches and rejects an empty ClickHouse update, so running only
 * has to pick the handler by the type held in the variant.
 */
#include "commands/prepare.h"

namespace quillet {

RewriteSettings prepare_rewrite(const RewriteCliArgs& args) {
  RewriteSettings settings;
  settings.given = args;
  // These two rewrites are on by default, so the disable flag is negated; the two case rewrites
  // below follow their enable flags directly.
  settings.enable_in_list_to_temp_table = !args.disable_in_list_rewrite;
  settings.enable_insert_values_split = !args.disable_insert_split;
  settings.enable_case_to_temp_table = args.enable_case_rewrite;
  settings.enable_nested_case_to_temp_table = args.enable_nested_case_rewrite;
  // Left unset when no rule was named, so "none named" stays distinct from an empty list.
  if (!args.rules.empty()) settings.rules = args.rules;
  return settings;
}

Status check_clickhouse_update(const ClickHouseUpdateCliArgs& args) {
  if (!args.name && !args.upstream_base_url && !args.min_in_list_items) {
    return fail("clickhouse update requires at least one of --name, --upstream, or --min-in-list-items");
  }
  return {};
}

Outcome<PreparedCommand> prepare_command(const Cli& cli) {
  if (const auto* rewrite = std::get_if<RewriteCliArgs>(&cli.command)) return prepare_rewrite(*rewrite);
  if (const auto* auth = std::get_if<AuthCommand>(&cli.command)) return *auth;
  // Needs the command to be the one remaining kind; std::get throws if the variant holds anything
  // else.
  const auto& clickhouse = std::get<ClickHouseCommand>(cli.command);
  if (const auto* update = std::get_if<ClickHouseUpdateCliArgs>(&clickhouse.command)) {
    if (auto checked = check_clickhouse_update(*update); !checked) return std::unexpected(std::move(checked).error());
  }
  return clickhouse;
}

Status run_prepared(const PreparedCommand& command, const CommandContext& context) {
  return std::visit(
      [&](const auto& prepared) -> Status {
        using Command = std::decay_t<decltype(prepared)>;
        // The choice is made at compile time for each alternative. The last branch takes whatever
        // is left, so a new alternative needs its own branch before it.
        if constexpr (std::is_same_v<Command, RewriteSettings>) {
          return run_rewrite(prepared, context);
        } else if constexpr (std::is_same_v<Command, AuthCommand>) {
          return run_auth(prepared, context);
        } else {
          return run_clickhouse(prepared, context);
        }
      },
      command);
}

}  // namespace quillet
