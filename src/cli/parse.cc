/*
 * Parses in two steps: parse_args matches the words against the grammar, and to_cli turns the
 * matches into a typed record. Either step can end in a ParseExit.
 */
#include "cli/parse.h"

#include "cli/convert.h"
#include "cli/engine.h"
#include "cli/grammar.h"
#include "cli/help.h"

namespace quillet {

std::variant<Cli, ParseExit> parse_command_line(std::span<const std::string> args,
                                                ColourChoice colour) {
  auto parsed = cli::parse_args(cli::quillet_grammar(), args, colour);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  auto converted = cli::to_cli(std::get<cli::Matches>(parsed));
  if (converted) return *std::move(converted);
  cli::Painter paint(colour.stderr_coloured);
  // Conversion errors get no usage line and no pointer to --help.
  return ParseExit{2, ParseExit::Stream::Stderr,
                   paint(cli::Style::Error, "error:") + " " + converted.error() + "\n"};
}

}  // namespace quillet
