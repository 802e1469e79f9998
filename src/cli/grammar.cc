// The command tree of `quillet`: every command, option and help text, each option bound to the
// field of its command's record that receives it. The field's type decides how the value is
// read (and whether the option is a flag or may repeat); a shown default is the record's own.

#include <filesystem>
#include <type_traits>

#include "cli/engine.h"
#include "cli/grammar.h"
#include "cli/parse.h"
#include "cli/values.h"

namespace quillet::cli {
namespace {

// How each kind of value is read from its argument.
std::expected<std::string, std::string> read_value(std::string_view text, std::type_identity<std::string>) {
  // Accepts any text, even empty. The parser has already checked it for UTF-8, since only path
  // options skip that check.
  return std::string(text);
}
// The empty std::type_identity argument is there to select the overload, because C++ cannot choose
// by return type alone.
std::expected<std::filesystem::path, std::string> read_value(std::string_view bytes,
                                                             std::type_identity<std::filesystem::path>) {
  // The bytes go into the path unchecked, which is why value() marks path options as raw_bytes.
  return std::filesystem::path(std::string(bytes));
}
std::expected<uint64_t, std::string> read_value(std::string_view text, std::type_identity<uint64_t>) {
  // A reason returned here ends up after the colon in the parser's "invalid value" message.
  return parse_u64(text);
}
std::expected<OutputFormat, std::string> read_value(std::string_view text, std::type_identity<OutputFormat>) {
  if (auto format = parse_output_format(text)) return *format;
  return std::unexpected(std::string());  // the possible values say it all
}
std::expected<Dialect, std::string> read_value(std::string_view text, std::type_identity<Dialect>) {
  return parse_dialect(text);
}
std::expected<Rule, std::string> read_value(std::string_view text, std::type_identity<Rule>) {
  return parse_rule(text);
}

// How help shows a default.
std::string default_shown(uint64_t value) { return std::to_string(value); }
// value() tests whether an overload fits the field's type. A std::optional field fits none, so it
// has no default to show.
std::string default_shown(OutputFormat format) { return std::string(output_format_name(format)); }

std::vector<std::string> possible_values(std::type_identity<OutputFormat>) { return output_format_names(); }
// For OutputFormat the plain function above is preferred to this template; other types get an
// empty list, and errors then leave out the possible values. A new overload of this or of
// read_value() belongs above the templates that call it, or they may not find it.
template <class T>
std::vector<std::string> possible_values(std::type_identity<T>) {
  return {};
}

// What a field holds and how a value lands in it: a plain or optional field takes one value, a
// vector takes every occurrence in order.
template <class T>
struct Slot {
  using Value = T;
  static constexpr bool kRepeatable = false;
  static void put(T& field, T value) { field = std::move(value); }
};
template <class T>
struct Slot<std::optional<T>> {
  using Value = T;
  // An optional field stays empty until its option is given, so "not given" remains distinct from
  // a given empty string.
  static constexpr bool kRepeatable = false;
  static void put(std::optional<T>& field, T value) { field = std::move(value); }
};
template <class T>
struct Slot<std::vector<T>> {
  using Value = T;
  // Passed on to OptionSpec::repeatable, so the parser lets the option occur again and put()
  // appends each value. Value is the element type: a vector of Rule is read one Rule at a time.
  static constexpr bool kRepeatable = true;
  static void put(std::vector<T>& field, T value) { field.push_back(std::move(value)); }
};

// Left undefined, so using it with something other than a std::variant does not compile.
template <class T, class Variant>
struct IsAlternative;
template <class T, class... Alternatives>
struct IsAlternative<T, std::variant<Alternatives...>>
    : std::bool_constant<(std::is_same_v<T, Alternatives> || ...)> {};

// The command line as a whole, holding `Record` as its command.
template <class Record>
Cli make_cli(Record record) {
  // The record's type alone picks the branch, so a type must not belong to both the auth and the
  // clickhouse variant: the auth branch would take it.
  if constexpr (std::is_same_v<Record, RewriteCliArgs>) {
    return Cli{std::move(record)};
  } else if constexpr (IsAlternative<Record, decltype(AuthCommand::command)>::value) {
    return Cli{AuthCommand{std::move(record)}};
  } else {
    // Stops the build for a record that belongs to no branch. A new group of commands needs a
    // branch here and the same one in record_in().
    static_assert(IsAlternative<Record, decltype(ClickHouseCommand::command)>::value);
    return Cli{ClickHouseCommand{std::move(record)}};
  }
}

// The record inside a command line made by make_cli<Record>.
template <class Record>
Record& record_in(Cli& cli) {
  // std::get throws if another record is held. That does not happen in a parse, because the
  // command's own `make` builds the record before its options are assigned.
  if constexpr (std::is_same_v<Record, RewriteCliArgs>) {
    return std::get<RewriteCliArgs>(cli.command);
  } else if constexpr (IsAlternative<Record, decltype(AuthCommand::command)>::value) {
    return std::get<Record>(std::get<AuthCommand>(cli.command).command);
  } else {
    return std::get<Record>(std::get<ClickHouseCommand>(cli.command).command);
  }
}

template <class Record>
using RecordAssign = std::function<std::expected<void, std::string>(Record&, std::string_view)>;

// An option of the command whose record is `Record`.
template <class Record>
struct Option {
  // Complete except for `shape.assign`, which leaf() fills in from the typed `assign` below.
  OptionSpec shape;
  RecordAssign<Record> assign;
  std::optional<std::string> default_text;  // the record's default, for options that show it

  // The && methods work on temporaries and return by value, so calls can be chained after value()
  // without leaving a reference to a dead object. If the field has no showable default, this
  // changes nothing.
  Option shows_default() && {
    shape.default_text = default_text;
    return std::move(*this);
  }
  Option aliases(std::vector<std::string> names) && {
    shape.aliases = std::move(names);
    return std::move(*this);
  }
  Option required() && {
    shape.required = true;
    return std::move(*this);
  }
};

template <class Record>
struct Positional {
  PositionalSpec shape;
  RecordAssign<Record> assign;
};

// `field` is a pointer to a member of Record, or a function giving that member.
template <class Record, class Field>
using FieldOf = std::remove_reference_t<std::invoke_result_t<Field, Record&>>;

template <class Record, class Field>
RecordAssign<Record> assign_to(Field field) {
  using S = Slot<FieldOf<Record, Field>>;
  return [field](Record& record, std::string_view text) -> std::expected<void, std::string> {
    // The value is read before the record is touched, so a refused one leaves the field as it was.
    auto value = read_value(text, std::type_identity<typename S::Value>{});
    if (!value) return std::unexpected(std::move(value).error());
    // std::invoke accepts both a member pointer and a function that returns a reference to the
    // field.
    S::put(std::invoke(field, record), *std::move(value));
    return {};
  };
}

template <class Record, class Field>
Option<Record> value(Field field, std::string long_name, std::string value_name, std::string help = {}) {
  using S = Slot<FieldOf<Record, Field>>;
  using Value = typename S::Value;
  Option<Record> made;
  made.shape.long_name = std::move(long_name);
  made.shape.value_name = std::move(value_name);
  made.shape.help = std::move(help);
  made.shape.repeatable = S::kRepeatable;
  // Compares the value type, not the field type, so an optional path also counts as raw bytes.
  made.shape.raw_bytes = std::is_same_v<Value, std::filesystem::path>;
  made.shape.possible_values = possible_values(std::type_identity<Value>{});
  if constexpr (requires(FieldOf<Record, Field> v) { default_shown(v); }) {
    // The default is read from a fresh record, so changing the initializer in the struct changes
    // the help text with it. Record must be default-constructible.
    Record defaults;
    made.default_text = default_shown(std::invoke(field, defaults));
  }
  made.assign = assign_to<Record>(field);
  return made;
}

template <class Record, class Field>
Option<Record> flag(Field field, std::string long_name, std::string help = {}) {
  // Only a plain bool is accepted, so an absent flag leaves the record's own default.
  static_assert(std::is_same_v<FieldOf<Record, Field>, bool>);
  // `value_name` stays empty, and that is how the parser knows to refuse `--json=1` and to leave
  // the next argument alone.
  Option<Record> made;
  made.shape.long_name = std::move(long_name);
  made.shape.help = std::move(help);
  made.assign = [field](Record& record, std::string_view) -> std::expected<void, std::string> {
    // Cannot fail, so the parser can ignore the result for flags.
    std::invoke(field, record) = true;
    return {};
  };
  return made;
}

template <class Record, class Field>
Positional<Record> positional(Field field, std::string value_name) {
  // `required` keeps its default of true, so `quillet clickhouse get` without an id is reported as
  // missing it.
  Positional<Record> made;
  made.shape.value_name = std::move(value_name);
  made.assign = assign_to<Record>(field);
  return made;
}

CommandSpec command(std::string name, std::string about) {
  // `make` stays empty here. For a group such as auth the parser then goes one level down without
  // creating a record; leaf() sets it.
  CommandSpec made;
  made.name = std::move(name);
  made.about = std::move(about);
  return made;
}

// A command that takes options: every option writes into a Record, which it starts from.
template <class Record>
CommandSpec leaf(std::string name, std::string about, std::vector<Option<Record>> options,
                 std::vector<Positional<Record>> positionals = {}) {
  CommandSpec made = command(std::move(name), std::move(about));
  auto on_cli = [](RecordAssign<Record> assign) -> Assign {
    // The record is looked up at each call, because the grammar is built before any Cli exists.
    // This also hides the record type, so options of all commands fit one OptionSpec type.
    return [assign = std::move(assign)](Cli& cli, std::string_view text) { return assign(record_in<Record>(cli), text); };
  };
  for (Option<Record>& option : options) {
    // Must come before the next line, which moves the whole shape away.
    option.shape.assign = on_cli(std::move(option.assign));
    made.options.push_back(std::move(option.shape));
  }
  for (Positional<Record>& slot : positionals) {
    slot.shape.assign = on_cli(std::move(slot.assign));
    made.positionals.push_back(std::move(slot.shape));
  }
  // Each call makes a new record, so parses that share the one grammar do not share values.
  made.make = [] { return make_cli(Record{}); };
  return made;
}

CommandSpec with_hidden_alias(CommandSpec command, std::string alias) {
  command.hidden_aliases.push_back(std::move(alias));
  return command;
}

CommandSpec rewrite() {
  using R = RewriteCliArgs;
  // The three names of the insert chunk size write to one field and count as one option. Each
  // enable flag and its disable flag are separate fields, and the parser accepts both on one
  // command line.
  return leaf<R>(
      "rewrite", "Rewrite SQL through the Quillet API",
      {
          value<R>(&R::file, "file", "FILE", "Read SQL from a file instead of stdin"),
          value<R>(&R::server_url, "server-url", "SERVER_URL", "Quillet API base URL"),
          value<R>(&R::api_key, "api-key", "API_KEY", "API key to send as X-API-Key"),
          value<R>(&R::workspace, "workspace", "WORKSPACE", "Fallback workspace name for local unauthenticated servers"),
          value<R>(&R::format, "format", "FORMAT", "Output format").shows_default(),
          value<R>(&R::dialect, "dialect", "DIALECT", "Input SQL dialect"),
          value<R>(&R::min_in_list_items, "min-in-list-items", "MIN_IN_LIST_ITEMS",
                   "Rewrite threshold for literal IN lists")
              .shows_default(),
          value<R>(&R::insert_chunk_size, "insert-chunk-size", "INSERT_CHUNK_SIZE",
                   "Shared chunk size for temp-table inserts and INSERT split")
              .shows_default()
              .aliases({"temp-table-insert-chunk-size", "max-insert-rows-per-statement"}),
          value<R>(&R::max_insert_sql_bytes, "max-insert-sql-bytes", "MAX_INSERT_SQL_BYTES",
                   "Maximum bytes per rewritten INSERT statement")
              .shows_default(),
          flag<R>(&R::enable_case_rewrite, "enable-case-rewrite", "Enable CASE-to-temp-table rewrite"),
          flag<R>(&R::disable_case_rewrite, "disable-case-rewrite", "Disable CASE-to-temp-table rewrite"),
          flag<R>(&R::enable_nested_case_rewrite, "enable-nested-case-rewrite",
                  "Enable nested CASE-to-temp-table rewrite"),
          flag<R>(&R::disable_nested_case_rewrite, "disable-nested-case-rewrite",
                  "Disable nested CASE-to-temp-table rewrite"),
          flag<R>(&R::disable_in_list_rewrite, "disable-in-list-rewrite", "Disable IN-list extraction rewrite"),
          flag<R>(&R::disable_insert_split, "disable-insert-split", "Disable INSERT split rewrite"),
          value<R>(&R::rules, "rule", "RULES", "Enable one rewrite rule explicitly"),
      });
}

CommandSpec auth() {
  using Init = AuthInitCliArgs;
  using Login = AuthLoginCliArgs;
  using Logout = AuthOutputCliArgs;
  using Show = AuthShowCliArgs;
  CommandSpec auth = command("auth", "Create and inspect local CLI auth");
  // The hidden aliases work when typed, so `quillet auth bootstrap` runs as `init`, but a "similar
  // subcommand" tip offers only the main names.
  auth.subcommands = {
      with_hidden_alias(leaf<Init>("init", "Create preview auth, print the API key once, and save it locally",
                                   {value<Init>(&Init::server_url, "server-url", "SERVER_URL"),
                                    value<Init>(&Init::workspace_slug, "workspace", "WORKSPACE_SLUG")
                                        .aliases({"workspace-slug"}),
                                    value<Init>(&Init::label, "label", "LABEL"), flag<Init>(&Init::json, "json")}),
                        "bootstrap"),
      with_hidden_alias(leaf<Login>("login", "Save an existing API key in local CLI config",
                                    {value<Login>(&Login::api_key, "api-key", "API_KEY"),
                                     value<Login>(&Login::server_url, "server-url", "SERVER_URL"),
                                     flag<Login>(&Login::json, "json")}),
                        "set-api-key"),
      leaf<Logout>("logout", "Remove the saved API key from local CLI config", {flag<Logout>(&Logout::json, "json")}),
      leaf<Show>("show", "Show the current effective auth configuration",
                 {flag<Show>(&Show::reveal, "reveal"), flag<Show>(&Show::json, "json")}),
  };
  return auth;
}

// The API options every clickhouse subcommand takes, before its own.
ClickHouseApiCliArgs& api_of(ClickHouseApiCliArgs& args) { return args; }
// Used for records that hold the API options in an `api` member. The record of `list` is
// ClickHouseApiCliArgs itself, for which the plain function above is preferred.
template <class Record>
ClickHouseApiCliArgs& api_of(Record& args) {
  return args.api;
}

template <class Record>
std::vector<Option<Record>> with_api_options(std::vector<Option<Record>> own) {
  std::vector<Option<Record>> options;
  // A member pointer cannot reach into the nested `api` struct, so a lambda does. It must return
  // auto&, because put() writes through a reference to the field.
  options.push_back(value<Record>([](Record& r) -> auto& { return api_of(r).server_url; }, "server-url", "SERVER_URL"));
  options.push_back(value<Record>([](Record& r) -> auto& { return api_of(r).api_key; }, "api-key", "API_KEY"));
  options.push_back(flag<Record>([](Record& r) -> auto& { return api_of(r).json; }, "json"));
  for (Option<Record>& option : own) options.push_back(std::move(option));
  return options;
}

template <class Record>
std::vector<Positional<Record>> destination_id() {
  return {positional<Record>(&Record::destination_id, "DESTINATION_ID")};
}

CommandSpec clickhouse() {
  using Add = ClickHouseAddCliArgs;
  using List = ClickHouseApiCliArgs;
  using Get = ClickHouseGetCliArgs;
  using Update = ClickHouseUpdateCliArgs;
  using Delete = ClickHouseDeleteCliArgs;
  CommandSpec clickhouse = command("clickhouse", "Configure ClickHouse destinations for the hosted proxy");
  // `add` requires a name and an upstream, while `update` requires only the id, so `quillet
  // clickhouse update ID` parses with the other fields left at their defaults.
  clickhouse.subcommands = {
      leaf<Add>("add", "Create a ClickHouse destination",
                with_api_options<Add>({
                    value<Add>(&Add::name, "name", "NAME").required(),
                    value<Add>(&Add::upstream_base_url, "upstream", "UPSTREAM_BASE_URL")
                        .aliases({"upstream-base-url"})
                        .required(),
                    value<Add>(&Add::min_in_list_items, "min-in-list-items", "MIN_IN_LIST_ITEMS"),
                })),
      leaf<List>("list", "List ClickHouse destinations", with_api_options<List>({})),
      leaf<Get>("get", "Show one ClickHouse destination", with_api_options<Get>({}), destination_id<Get>()),
      leaf<Update>("update", "Update one ClickHouse destination",
                   with_api_options<Update>({
                       value<Update>(&Update::name, "name", "NAME"),
                       value<Update>(&Update::upstream_base_url, "upstream", "UPSTREAM_BASE_URL")
                           .aliases({"upstream-base-url"}),
                       value<Update>(&Update::min_in_list_items, "min-in-list-items", "MIN_IN_LIST_ITEMS"),
                   }),
                   destination_id<Update>()),
      leaf<Delete>("delete", "Delete one ClickHouse destination", with_api_options<Delete>({}),
                   destination_id<Delete>()),
  };
  return clickhouse;
}

}  // namespace

const CommandSpec& quillet_grammar() {
  // Built on the first call, once even if threads race, and kept until the program exits. The
  // parser's pointers into the tree rely on that.
  static const CommandSpec root = [] {
    CommandSpec made = command("quillet", "CLI for Quillet");
    // Only the root carries a version, since the parser reads it from the front of the chain.
    made.version = "0.1.0";
    made.subcommands = {rewrite(), auth(), clickhouse()};
    return made;
  }();
  return root;
}

}  // namespace quillet::cli

namespace quillet {

std::variant<Cli, ParseExit> parse_command_line(std::span<const std::string> args, ColourChoice colour) {
  // With no arguments after the program path, or an empty span, the result is the root help on
  // standard error with status 2.
  return cli::parse_args(cli::quillet_grammar(), args, colour);
}

}  // namespace quillet
