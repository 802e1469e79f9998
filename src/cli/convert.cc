/*
 * Turns the type-erased values of a parse into typed records. to_cli picks a builder from the
 * words of the command path; the builder reads values through Fields and assigns them through a
 * Filler, which remembers the first failure. Its done call then returns either the record or that
 * failure, and wrap lifts the result into a Cli. Fields and Filler keep references to what they
 * read from, so they must not outlive the Matches behind them.
 */
#include "cli/convert.h"

#include <filesystem>

namespace quillet::cli {
namespace {

class Fields {
 public:
  explicit Fields(const Matches& matches) : matches_(matches) {}

  // Reads only the first value stored under the id. The pointer form of any_cast gives null on a
  // type mismatch instead of throwing, so a missing id, an empty list and a value of another type
  // all come back as nullopt. The match is exact: a stored uint64_t is not found when a
  // std::string is asked for.
  template <class T>
  std::optional<T> optional(std::string_view id) const {
    auto found = matches_.values.find(id);
    if (found == matches_.values.end() || found->second.empty()) return std::nullopt;
    const T* value = std::any_cast<T>(&found->second.front());
    if (!value) return std::nullopt;
    return *value;
  }

  // Presence is what counts, even for a bool: a flag that was not given must be stored as false,
  // since a missing one is an error here.
  template <class T>
  std::expected<T, std::string> required(std::string_view id) const {
    if (auto value = optional<T>(id)) return *std::move(value);
    return std::unexpected("The following required argument was not provided: " + std::string(id));
  }

  // Keeps the stored order and leaves out values of another type; an unknown id gives an empty
  // vector, not a failure.
  template <class T>
  std::vector<T> all(std::string_view id) const {
    std::vector<T> values;
    auto found = matches_.values.find(id);
    if (found == matches_.values.end()) return values;
    for (const std::any& any : found->second) {
      if (const T* value = std::any_cast<T>(&any)) values.push_back(*value);
    }
    return values;
  }

 private:
  const Matches& matches_;
};

// Assigns a required field, or records the first failure; keeps the builders below flat.
class Filler {
 public:
  explicit Filler(const Fields& fields) : fields_(fields) {}

  // Does nothing once a failure is recorded, so the order of the calls in a builder decides which
  // missing field the user reads about.
  template <class T>
  void required(T& field, std::string_view id) {
    if (failure_) return;
    auto value = fields_.required<T>(id);
    if (value) {
      field = *std::move(value);
    } else {
      failure_ = std::move(value).error();
    }
  }

  // Cannot fail: an absent value leaves the field empty, overwriting whatever it held.
  template <class T>
  void optional(std::optional<T>& field, std::string_view id) {
    field = fields_.optional<T>(id);
  }

  // Must come after the last fill call. On failure the partly filled record is dropped.
  template <class Record>
  std::expected<Record, std::string> done(Record record) {
    if (failure_) return std::unexpected(*failure_);
    return record;
  }

 private:
  const Fields& fields_;
  std::optional<std::string> failure_;
};

// The defaults written in RewriteCliArgs do not step in here: each required call needs a stored
// value, so the grammar has to supply its defaults as values. With nothing stored, the error names
// format, the first required field.
std::expected<RewriteCliArgs, std::string> rewrite(const Fields& fields) {
  RewriteCliArgs args;
  Filler fill(fields);
  fill.optional(args.file, "file");
  fill.optional(args.server_url, "server_url");
  fill.optional(args.api_key, "api_key");
  fill.optional(args.workspace, "workspace");
  fill.required(args.format, "format");
  fill.optional(args.dialect, "dialect");
  fill.required(args.min_in_list_items, "min_in_list_items");
  fill.required(args.insert_chunk_size, "insert_chunk_size");
  fill.required(args.max_insert_sql_bytes, "max_insert_sql_bytes");
  fill.required(args.enable_case_rewrite, "enable_case_rewrite");
  fill.required(args.disable_case_rewrite, "disable_case_rewrite");
  fill.required(args.enable_nested_case_rewrite, "enable_nested_case_rewrite");
  fill.required(args.disable_nested_case_rewrite, "disable_nested_case_rewrite");
  fill.required(args.disable_in_list_rewrite, "disable_in_list_rewrite");
  fill.required(args.disable_insert_split, "disable_insert_split");
  args.rules = fields.all<Rule>("rules");
  return fill.done(std::move(args));
}

std::expected<AuthCommand, std::string> auth(std::string_view name, const Fields& fields) {
  Filler fill(fields);
  if (name == "init") {
    AuthInitCliArgs args;
    fill.optional(args.server_url, "server_url");
    fill.optional(args.workspace_slug, "workspace_slug");
    fill.optional(args.label, "label");
    fill.required(args.json, "json");
    return fill.done(AuthCommand{std::move(args)});
  }
  if (name == "login") {
    AuthLoginCliArgs args;
    fill.optional(args.api_key, "api_key");
    fill.optional(args.server_url, "server_url");
    fill.required(args.json, "json");
    return fill.done(AuthCommand{std::move(args)});
  }
  if (name == "logout") {
    AuthOutputCliArgs args;
    fill.required(args.json, "json");
    return fill.done(AuthCommand{std::move(args)});
  }
  if (name == "show") {
    AuthShowCliArgs args;
    fill.required(args.reveal, "reveal");
    fill.required(args.json, "json");
    return fill.done(AuthCommand{std::move(args)});
  }
  return std::unexpected("The subcommand '" + std::string(name) + "' wasn't recognized");
}

// The connection options are read before the subcommand is looked at, so a missing json is
// reported ahead of a missing name or destination_id.
std::expected<ClickHouseCommand, std::string> clickhouse(std::string_view name,
                                                         const Fields& fields) {
  Filler fill(fields);
  ClickHouseApiCliArgs api;
  fill.optional(api.server_url, "server_url");
  fill.optional(api.api_key, "api_key");
  fill.required(api.json, "json");
  if (name == "add") {
    ClickHouseAddCliArgs args;
    args.api = api;
    fill.required(args.name, "name");
    fill.required(args.upstream_base_url, "upstream_base_url");
    fill.optional(args.min_in_list_items, "min_in_list_items");
    return fill.done(ClickHouseCommand{std::move(args)});
  }
  if (name == "list") return fill.done(ClickHouseCommand{std::move(api)});
  if (name == "get") {
    ClickHouseGetCliArgs args;
    args.api = api;
    fill.required(args.destination_id, "destination_id");
    return fill.done(ClickHouseCommand{std::move(args)});
  }
  if (name == "update") {
    ClickHouseUpdateCliArgs args;
    args.api = api;
    fill.required(args.destination_id, "destination_id");
    fill.optional(args.name, "name");
    fill.optional(args.upstream_base_url, "upstream_base_url");
    fill.optional(args.min_in_list_items, "min_in_list_items");
    return fill.done(ClickHouseCommand{std::move(args)});
  }
  if (name == "delete") {
    ClickHouseDeleteCliArgs args;
    args.api = api;
    fill.required(args.destination_id, "destination_id");
    return fill.done(ClickHouseCommand{std::move(args)});
  }
  // Returns without asking the Filler, so an unknown word is reported as such even when json is
  // missing too.
  return std::unexpected("The subcommand '" + std::string(name) + "' wasn't recognized");
}

// The type of Command selects the alternative of CliCommand, so one template serves all three
// builders.
template <class Command>
std::expected<Cli, std::string> wrap(std::expected<Command, std::string> command) {
  if (!command) return std::unexpected(std::move(command).error());
  return Cli{*std::move(command)};
}

constexpr std::string_view kNoSubcommand = "A subcommand is required but one was not provided.";

}  // namespace

std::expected<Cli, std::string> to_cli(const Matches& matches) {
  const std::vector<std::string>& path = matches.path;
  if (path.empty()) return std::unexpected(std::string(kNoSubcommand));
  Fields fields(matches);
  const std::string& top = path[0];
  if (top == "rewrite") return wrap(rewrite(fields));
  // Checked before the length of the path, so that a lone unknown word is called unrecognized
  // instead of lacking a subcommand.
  if (top != "auth" && top != "clickhouse") {
    return std::unexpected("The subcommand '" + top + "' wasn't recognized");
  }
  // Both remaining commands are groups and read path[1], which must exist from here on; words
  // after it are ignored.
  if (path.size() < 2) return std::unexpected(std::string(kNoSubcommand));
  if (top == "auth") return wrap(auth(path[1], fields));
  return wrap(clickhouse(path[1], fields));
}

}  // namespace quillet::cli
