#pragma once

#include <span>
#include <string>
#include <variant>

#include "cli/args.h"

namespace quillet {

// How the parse ends when it does not yield a command: help, version, or an argument error.
struct ParseExit {
  enum class Stream { Stdout, Stderr };
  int status;  // 0 for help and version, 2 for errors and a missing subcommand
  Stream stream;
  std::string text;  // complete, including its final line feed
};

// Whether help and errors may carry colour on each stream (a terminal, and NO_COLOR unset).
struct ColourChoice {
  bool stdout_coloured = false;
  bool stderr_coloured = false;
};

// `args` is the process's argument list as raw bytes; args[0] names the program.
std::variant<Cli, ParseExit> parse_command_line(std::span<const std::string> args, ColourChoice colour);

}  // namespace quillet
