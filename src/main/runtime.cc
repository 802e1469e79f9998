/*
 * Starts the I/O context and turns exceptions into a RuntimeFailure, leaving `io` empty on
 * failure.
 */
#include "main/runtime.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace quillet {

std::expected<void, RuntimeFailure> start_runtime(std::optional<boost::asio::io_context>& io) {
  try {
    io.emplace();
    // Constructing a timer makes the context set up its timer service now; the timer itself is
    // never armed.
    boost::asio::steady_timer drivers(*io);
  } catch (const boost::system::system_error& e) {
    io.reset();
    if (e.code().category() == boost::system::system_category()) return std::unexpected(RuntimeFailure{e.code().value(), ""});
    return std::unexpected(RuntimeFailure{0, e.what()});
  } catch (const std::exception& e) {
    io.reset();
    return std::unexpected(RuntimeFailure{0, e.what()});
  }
  return {};
}

}  // namespace quillet
