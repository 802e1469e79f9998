/*
 * Models a finished parse as variants inside variants: a Cli holds the rewrite record or one of
 * two command groups, and a group holds the record of the one subcommand that was chosen. Optional
 * fields stay empty when their option was not given, while plain fields hold a default or wait for
 * the conversion to fill them. The records only carry values and check nothing, and they compare
 * member by member, so two whole parses can be compared with ==.
 */
#pragma once

// The records a parsed command line becomes: one per command, each field bound to its option in
// cli/grammar.cc, whose defaults are the ones written here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rewrite_rules/rules.h"

namespace quillet {

enum class OutputFormat { Json, SqlScript };
enum class Dialect { Sqlite, Postgres, ClickHouse };

struct RewriteCliArgs {
  std::optional<std::filesystem::path> file;
  std::optional<std::string> server_url;
  std::optional<std::string> api_key;
  std::optional<std::string> workspace;
  OutputFormat format = OutputFormat::Json;
  std::optional<Dialect> dialect;
  uint64_t min_in_list_items = rewrite_defaults::kMinInListItems;
  uint64_t insert_chunk_size = rewrite_defaults::kInsertChunkSize;
  uint64_t max_insert_sql_bytes = rewrite_defaults::kMaxInsertSqlBytes;
  // The enable and disable switches are separate flags, so a record can hold both as true; whoever
  // reads it decides which one wins.
  bool enable_case_rewrite = false;
  bool disable_case_rewrite = false;
  bool enable_nested_case_rewrite = false;
  bool disable_nested_case_rewrite = false;
  bool disable_in_list_rewrite = false;
  bool disable_insert_split = false;
  std::vector<Rule> rules;

  bool operator==(const RewriteCliArgs&) const = default;
};

struct AuthInitCliArgs {
  std::optional<std::string> server_url;
  std::optional<std::string> workspace_slug;
  std::optional<std::string> label;
  bool json = false;
  bool operator==(const AuthInitCliArgs&) const = default;
};

struct AuthLoginCliArgs {
  std::optional<std::string> api_key;
  std::optional<std::string> server_url;
  bool json = false;
  bool operator==(const AuthLoginCliArgs&) const = default;
};

struct AuthOutputCliArgs {
  bool json = false;
  bool operator==(const AuthOutputCliArgs&) const = default;
};

struct AuthShowCliArgs {
  bool reveal = false;
  bool json = false;
  bool operator==(const AuthShowCliArgs&) const = default;
};

// Doubles as the complete record of the list subcommand and as the shared part that the other
// ClickHouse records hold in their api field.
struct ClickHouseApiCliArgs {
  std::optional<std::string> server_url;
  std::optional<std::string> api_key;
  bool json = false;
  bool operator==(const ClickHouseApiCliArgs&) const = default;
};

struct ClickHouseAddCliArgs {
  ClickHouseApiCliArgs api;
  std::string name;
  std::string upstream_base_url;
  // Optional here, unlike in RewriteCliArgs, so "not given" stays distinct from any number.
  std::optional<uint64_t> min_in_list_items;
  bool operator==(const ClickHouseAddCliArgs&) const = default;
};

struct ClickHouseGetCliArgs {
  ClickHouseApiCliArgs api;
  std::string destination_id;
  bool operator==(const ClickHouseGetCliArgs&) const = default;
};

// An empty optional means that its option was not given; all three may be empty at once.
struct ClickHouseUpdateCliArgs {
  ClickHouseApiCliArgs api;
  std::string destination_id;
  std::optional<std::string> name;
  std::optional<std::string> upstream_base_url;
  std::optional<uint64_t> min_in_list_items;
  bool operator==(const ClickHouseUpdateCliArgs&) const = default;
};

struct ClickHouseDeleteCliArgs {
  ClickHouseApiCliArgs api;
  std::string destination_id;
  bool operator==(const ClickHouseDeleteCliArgs&) const = default;
};

// The alternatives of each variant are in the order of the command tree.
struct AuthCommand {
  // The alternatives must stay distinct types, because the conversion picks one by the type of the
  // record it passes in.
  std::variant<AuthInitCliArgs, AuthLoginCliArgs, AuthOutputCliArgs, AuthShowCliArgs> command;
  bool operator==(const AuthCommand&) const = default;
};

struct ClickHouseCommand {
  std::variant<ClickHouseAddCliArgs, ClickHouseApiCliArgs, ClickHouseGetCliArgs,
               ClickHouseUpdateCliArgs, ClickHouseDeleteCliArgs>
      command;
  bool operator==(const ClickHouseCommand&) const = default;
};

using CliCommand = std::variant<RewriteCliArgs, AuthCommand, ClickHouseCommand>;

struct Cli {
  CliCommand command;
  bool operator==(const Cli&) const = default;
};

}  // namespace quillet
