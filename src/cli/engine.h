#pragma once

// A small table-driven command-line parser.
//
// No packaged C++ argument parser gives hidden command aliases, coloured generated help, a
// `help` command, `--version` on every subcommand and our exit statuses without more glue than
// the parser itself: CLI11 2.1.2 was tried, and it shows hidden aliases in help, needs its exit
// codes remapped, checks required options before reporting unknown arguments, and lets
// `--rule --dialect` take "--dialect" as the value of --rule.
//
// The grammar is data (CommandSpec) whose options each write straight into a field of the
// command's record (cli/args.h); parsing yields that record, or a ParseExit carrying the help,
// version or error text.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/args.h"
#include "cli/parse.h"

namespace quillet::cli {

// Stores one argument into its field of the record, or says why the value is refused. An empty
// reason means the option's possible values explain the refusal by themselves. A flag is handed
// an empty value and sets its field.
using Assign = std::function<std::expected<void, std::string>(Cli&, std::string_view)>;

struct OptionSpec {
  std::string long_name;   // without the leading "--"; names the option in this command
  std::string value_name;  // empty for a flag, which takes no value
  std::string help;
  std::vector<std::string> aliases;  // visible ones, without "--"
  std::optional<std::string> default_text;
  std::vector<std::string> possible_values;  // the ones listed in help and errors
  bool required = false;
  bool repeatable = false;
  bool raw_bytes = false;  // no UTF-8 check: the value is handed over as the OS gave it
  Assign assign;
};

struct PositionalSpec {
  std::string value_name;
  bool required = true;
  Assign assign;
};

struct CommandSpec {
  std::string name;
  std::vector<std::string> hidden_aliases;
  std::string about;
  std::string version;  // set on the root; subcommands show the root's
  std::vector<OptionSpec> options;
  std::vector<PositionalSpec> positionals;
  std::vector<CommandSpec> subcommands;  // when present, one of them is required
  std::function<Cli()> make;             // a command without subcommands: its record, all defaults
};

// `args[0]` is the program path and is not used: help and usage always name the root.
std::variant<Cli, ParseExit> parse_args(const CommandSpec& root, std::span<const std::string> args,
                                        ColourChoice colour);

}  // namespace quillet::cli
