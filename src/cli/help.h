#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/engine.h"

namespace quillet::cli {

enum class Style { Heading, Error, Literal, Placeholder, Valid, Invalid };

// Wraps fragments in ANSI colour when the stream they go to takes colour.
class Painter {
 public:
  explicit Painter(bool coloured) : coloured_(coloured) {}
  std::string operator()(Style style, std::string_view text) const;

 private:
  bool coloured_;
};

// The commands from the root down to the one concerned.
using CommandChain = std::vector<const CommandSpec*>;

// "--name <VALUE>" with the name as a literal and the value name as a placeholder.
std::string option_display(const OptionSpec& option, const Painter& paint);

// "Usage: quillet clickhouse add [OPTIONS] --name <NAME> ...", without a line feed.
std::string render_usage(const CommandChain& chain, const Painter& paint);

std::string render_help(const CommandChain& chain, const Painter& paint);

// The help of the `help` subcommand of the last command of `chain`.
std::string render_help_command_help(const CommandChain& chain, const Painter& paint);
std::string render_help_command_usage(const CommandChain& chain, const Painter& paint);

// A complete argument error: "error: " and `message`, an optional tip, the usage line
// and the pointer to --help. `message` and `tip` arrive already painted.
std::string render_error(std::string_view message, std::string_view tip, std::string_view usage,
                         const Painter& paint);

}  // namespace quillet::cli
