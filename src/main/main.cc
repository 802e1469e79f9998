// quillet starts here: the I/O runtime first (a runtime that cannot start is status 101 even for
// --help), then one parse of the command line, then at most one command.

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "main/parse_exit.h"
#include "main/run.h"
#include "main/runtime.h"
#include "output/stream.h"

namespace {

constexpr int kSuccess = 0;
constexpr int kCommandFailed = 1;
constexpr int kRuntimeFailed = 101;

int report(const quillet::RunOutcome& outcome) {
  if (const auto* exit = std::get_if<quillet::ParseExit>(&outcome)) return quillet::show_parse_exit(*exit);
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
  if (auto started = quillet::start_runtime(io); !started) {
    const auto& failure = started.error();
    const std::string cause = failure.os_code != 0 ? quillet::Error::os(failure.os_code).diagnostic() : failure.text;
    (void)quillet::write_stderr("Failed building the Runtime: " + cause + "\n");
    return kRuntimeFailed;
  }

  const std::vector<std::string> args(argv, argv + argc);
  const quillet::ColourChoice colour{quillet::colour_allowed(1), quillet::colour_allowed(2)};
  return report(quillet::run(args, colour, quillet::process_environment(), *io));
}
