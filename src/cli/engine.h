#pragma once

// A small table-driven command-line parser.
//
// No packaged C++ argument parser gives hidden command aliases, coloured generated help, a
// `help` command, `--version` on every subcommand and our exit statuses without more glue than
// the parser itself: CLI11 2.1.2 was tried, and it shows hidden aliases in help, needs its exit
// codes remapped, checks required options before reporting unknown arguments, and lets
// `--rule --dialect` take "--dialect" as the value of --rule.
//
// The grammar is data (CommandSpec); parsing yields the typed values by field name (Matches)
// or a ParseExit carrying the help, version or error text.

#include <any>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/parse.h"

namespace quillet::cli {

// Turns an argument into its typed value, or says why it cannot. An empty reason means the
// option's possible values explain the refusal by themselves.
using ValueParser = std::function<std::expected<std::any, std::string>(std::string_view)>;

struct OptionSpec {
  std::string id;          // the record field that receives the value
  std::string long_name;   // without the leading "--"
  std::string value_name;  // empty for a flag, which takes no value and yields a bool
  std::string help;
  std::vector<std::string> aliases;  // visible ones, without "--"
  std::optional<std::string> default_text;
  std::vector<std::string> possible_values;  // the ones listed in help and errors
  bool required = false;
  bool repeatable = false;
  bool raw_bytes = false;  // no UTF-8 check: the value is handed over as the OS gave it
  ValueParser parse;
};

struct PositionalSpec {
  std::string id;
  std::string value_name;
  bool required = true;
  ValueParser parse;
};

struct CommandSpec {
  std::string name;
  std::vector<std::string> hidden_aliases;
  std::string about;
  std::string version;  // set on the root; subcommands show the root's
  std::vector<OptionSpec> options;
  std::vector<PositionalSpec> positionals;
  std::vector<CommandSpec> subcommands;  // when present, one of them is required
};

struct Matches {
  std::vector<std::string> path;  // canonical command words below the root
  // Every value by field id, in command-line order; defaults and unset flags included.
  std::map<std::string, std::vector<std::any>, std::less<>> values;
};

// `args[0]` is the program path and is not used: help and usage always name the root.
std::variant<Matches, ParseExit> parse_args(const CommandSpec& root,
                                            std::span<const std::string> args,
                                            ColourChoice colour);

}  // namespace quillet::cli
