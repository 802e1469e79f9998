#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "main/run.h"
#include "output/stream.h"

namespace {

// The exit status of every way a run can end.
constexpr int kSuccess = 0;
constexpr int kCommandFailed = 1;
constexpr int kRuntimeFailed = 101;

int report(const quillet::RunOutcome& outcome) {
  if (const auto* exit = std::get_if<quillet::ParseExit>(&outcome)) {
    const auto written = exit->stream == quillet::ParseExit::Stream::Stdout
                             ? quillet::write_stdout(exit->text)
                             : quillet::write_stderr(exit->text);
    // Help that cannot be written has not been shown.
    if (!written && exit->status == 0) return kCommandFailed;
    return exit->status;
  }
  const auto& status = std::get<quillet::Status>(outcome);
  if (status) return kSuccess;
  (void)quillet::write_stderr("Error: " + status.error().diagnostic() + "\n");
  return kCommandFailed;
}

}  // namespace

int main(int argc, char** argv) {
  // Output to a closed pipe must surface as a write error, not end the process by a signal.
  std::signal(SIGPIPE, SIG_IGN);

  std::optional<boost::asio::io_context> io;
  try {
    io.emplace();
    // A timer brings up the I/O and timer drivers now, so a runtime that cannot start fails here,
    // before the command line is read, and not halfway through a command.
    boost::asio::steady_timer drivers(*io);
  } catch (const boost::system::system_error& e) {
    const auto cause = e.code().category() == boost::system::system_category()
                           ? quillet::Error::os(e.code().value()).diagnostic()
                           : e.what();
    (void)quillet::write_stderr("Failed building the Runtime: " + cause + "\n");
    return kRuntimeFailed;
  }

  const std::vector<std::string> args(argv, argv + argc);
  const quillet::ColourChoice colour{quillet::colour_allowed(1), quillet::colour_allowed(2)};
  return report(quillet::run(args, colour, quillet::process_environment(), *io));
}
