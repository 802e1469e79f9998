#pragma once

#include <span>
#include <string>
#include <variant>

#include "cli/parse.h"
#include "error/error.h"
#include "system/environment.h"

namespace boost::asio {
class io_context;
}

namespace quillet {

// How a run ended: the parser stopped it (help, version, argument error), or a command ran.
using RunOutcome = std::variant<ParseExit, Status>;

// Parse, prepare, load the configuration, then run exactly one command handler.
RunOutcome run(std::span<const std::string> args, ColourChoice colour, const Environment& env,
               boost::asio::io_context& io);

}  // namespace quillet
