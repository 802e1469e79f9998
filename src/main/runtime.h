#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

namespace quillet {

// Why the I/O runtime could not start: a system error number, or else a library's own text.
struct RuntimeFailure {
  int os_code = 0;
  std::string text;
};

// Creates `io` and brings up its I/O and timer drivers now, so that a runtime that cannot start
// fails here, before the command line is read, and not halfway through a command.
std::expected<void, RuntimeFailure> start_runtime(std::optional<boost::asio::io_context>& io);

}  // namespace quillet
