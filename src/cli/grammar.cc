#include "cli/grammar.h"

#include <filesystem>

#include "cli/values.h"

namespace quillet::cli {
namespace {

template <class T, class Parse>
ValueParser typed(Parse parse) {
  return [parse](std::string_view text) -> std::expected<std::any, std::string> {
    auto value = parse(text);
    if (!value) return std::unexpected(std::move(value).error());
    return std::any(T(*std::move(value)));
  };
}

std::expected<std::any, std::string> text_value(std::string_view text) {
  return std::any(std::string(text));
}

std::expected<std::any, std::string> path_value(std::string_view bytes) {
  return std::any(std::filesystem::path(std::string(bytes)));
}

std::expected<std::any, std::string> format_value(std::string_view text) {
  auto value = parse_output_format(text);
  if (!value) return std::unexpected(std::string());  // the possible values say it all
  return std::any(*value);
}

OptionSpec option(std::string id, std::string long_name, std::string value_name,
                  ValueParser parse, std::string help = {}) {
  OptionSpec made;
  made.id = std::move(id);
  made.long_name = std::move(long_name);
  made.value_name = std::move(value_name);
  made.parse = std::move(parse);
  made.help = std::move(help);
  return made;
}

OptionSpec text(std::string id, std::string long_name, std::string value_name,
                std::string help = {}) {
  return option(std::move(id), std::move(long_name), std::move(value_name), text_value,
                std::move(help));
}

OptionSpec integer(std::string id, std::string long_name, std::string value_name,
                   std::string help = {}) {
  return option(std::move(id), std::move(long_name), std::move(value_name),
                typed<uint64_t>(parse_u64), std::move(help));
}

OptionSpec flag(std::string id, std::string long_name, std::string help = {}) {
  OptionSpec option;
  option.id = std::move(id);
  option.long_name = std::move(long_name);
  option.help = std::move(help);
  return option;
}

OptionSpec with_default(OptionSpec option, std::string default_text) {
  option.default_text = std::move(default_text);
  return option;
}

OptionSpec with_aliases(OptionSpec option, std::vector<std::string> aliases) {
  option.aliases = std::move(aliases);
  return option;
}

OptionSpec required(OptionSpec option) {
  option.required = true;
  return option;
}

CommandSpec command(std::string name, std::string about, std::vector<OptionSpec> options = {}) {
  CommandSpec option;
  option.name = std::move(name);
  option.about = std::move(about);
  option.options = std::move(options);
  return option;
}

CommandSpec with_hidden_alias(CommandSpec option, std::string alias) {
  option.hidden_aliases.push_back(std::move(alias));
  return option;
}

CommandSpec rewrite() {
  OptionSpec file = option("file", "file", "FILE", path_value, "Read SQL from a file instead of stdin");
  file.raw_bytes = true;
  OptionSpec format = with_default(option("format", "format", "FORMAT", format_value, "Output format"), "json");
  format.possible_values = {"json", "sql-script"};
  OptionSpec rule = option("rules", "rule", "RULES", typed<Rule>(parse_rule),
                           "Enable one rewrite rule explicitly");
  rule.repeatable = true;
  return command(
      "rewrite", "Rewrite SQL through the Quillet API",
      {
          file,
          text("server_url", "server-url", "SERVER_URL", "Quillet API base URL"),
          text("api_key", "api-key", "API_KEY", "API key to send as X-API-Key"),
          text("workspace", "workspace", "WORKSPACE",
               "Fallback workspace name for local unauthenticated servers"),
          format,
          option("dialect", "dialect", "DIALECT", typed<Dialect>(parse_dialect), "Input SQL dialect"),
          with_default(integer("min_in_list_items", "min-in-list-items", "MIN_IN_LIST_ITEMS",
                               "Rewrite threshold for literal IN lists"),
                       "1000"),
          with_aliases(with_default(integer("insert_chunk_size", "insert-chunk-size", "INSERT_CHUNK_SIZE",
                                            "Shared chunk size for temp-table inserts and INSERT split"),
                                    "1000"),
                       {"temp-table-insert-chunk-size", "max-insert-rows-per-statement"}),
          with_default(integer("max_insert_sql_bytes", "max-insert-sql-bytes", "MAX_INSERT_SQL_BYTES",
                               "Maximum bytes per rewritten INSERT statement"),
                       "0"),
          flag("enable_case_rewrite", "enable-case-rewrite", "Enable CASE-to-temp-table rewrite"),
          flag("disable_case_rewrite", "disable-case-rewrite", "Disable CASE-to-temp-table rewrite"),
          flag("enable_nested_case_rewrite", "enable-nested-case-rewrite",
               "Enable nested CASE-to-temp-table rewrite"),
          flag("disable_nested_case_rewrite", "disable-nested-case-rewrite",
               "Disable nested CASE-to-temp-table rewrite"),
          flag("disable_in_list_rewrite", "disable-in-list-rewrite", "Disable IN-list extraction rewrite"),
          flag("disable_insert_split", "disable-insert-split", "Disable INSERT split rewrite"),
          rule,
      });
}

CommandSpec auth() {
  CommandSpec auth = command("auth", "Create and inspect local CLI auth");
  auth.subcommands = {
      with_hidden_alias(
          command("init", "Create preview auth, print the API key once, and save it locally",
                  {text("server_url", "server-url", "SERVER_URL"),
                   with_aliases(text("workspace_slug", "workspace", "WORKSPACE_SLUG"), {"workspace-slug"}),
                   text("label", "label", "LABEL"), flag("json", "json")}),
          "bootstrap"),
      with_hidden_alias(command("login", "Save an existing API key in local CLI config",
                                {text("api_key", "api-key", "API_KEY"),
                                 text("server_url", "server-url", "SERVER_URL"), flag("json", "json")}),
                        "set-api-key"),
      command("logout", "Remove the saved API key from local CLI config", {flag("json", "json")}),
      command("show", "Show the current effective auth configuration",
              {flag("reveal", "reveal"), flag("json", "json")}),
  };
  return auth;
}

// Every clickhouse subcommand takes the API options first, then its own.
CommandSpec clickhouse_command(std::string name, std::string about, std::vector<OptionSpec> own,
                               bool takes_destination_id = false) {
  std::vector<OptionSpec> options = {text("server_url", "server-url", "SERVER_URL"),
                                     text("api_key", "api-key", "API_KEY"), flag("json", "json")};
  options.insert(options.end(), own.begin(), own.end());
  CommandSpec option = command(std::move(name), std::move(about), std::move(options));
  if (takes_destination_id) {
    PositionalSpec id;
    id.id = "destination_id";
    id.value_name = "DESTINATION_ID";
    id.parse = text_value;
    option.positionals.push_back(std::move(id));
  }
  return option;
}

CommandSpec clickhouse() {
  OptionSpec upstream =
      with_aliases(text("upstream_base_url", "upstream", "UPSTREAM_BASE_URL"), {"upstream-base-url"});
  OptionSpec min_items = integer("min_in_list_items", "min-in-list-items", "MIN_IN_LIST_ITEMS");
  CommandSpec clickhouse = command("clickhouse", "Configure ClickHouse destinations for the hosted proxy");
  clickhouse.subcommands = {
      clickhouse_command("add", "Create a ClickHouse destination",
                         {required(text("name", "name", "NAME")), required(upstream), min_items}),
      clickhouse_command("list", "List ClickHouse destinations", {}),
      clickhouse_command("get", "Show one ClickHouse destination", {}, true),
      clickhouse_command("update", "Update one ClickHouse destination",
                         {text("name", "name", "NAME"), upstream, min_items}, true),
      clickhouse_command("delete", "Delete one ClickHouse destination", {}, true),
  };
  return clickhouse;
}

CommandSpec build() {
  CommandSpec root = command("quillet", "CLI for Quillet");
  root.version = "0.1.0";
  root.subcommands = {rewrite(), auth(), clickhouse()};
  return root;
}

}  // namespace

const CommandSpec& quillet_grammar() {
  static const CommandSpec root = build();
  return root;
}

}  // namespace quillet::cli
