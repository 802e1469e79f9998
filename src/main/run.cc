/*
 * Takes a run from its arguments to one command handler, with each stage handing its result to the
 * next and the first failure ending the run. A ParseExit returns before the environment or the
 * configuration file is looked at.
 */
#include "main/run.h"

#include "commands/prepare.h"
#include "config/config_path.h"
#include "config/stored_config.h"

namespace quillet {
namespace {

// The order matters: it decides which error a user sees when several things are wrong.
Status run_command(const Cli& cli, const Environment& env, boost::asio::io_context& io) {
  // With both a bad argument and a malformed configuration file, the user sees the error about the
  // argument.
  auto prepared = prepare_command(cli);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  auto config_path = resolve_config_path(env);
  if (!config_path) return std::unexpected(std::move(config_path).error());
  auto config = load_stored_config(*config_path);
  if (!config) return std::unexpected(std::move(config).error());

  return run_prepared(*prepared, {io, env, *config_path, *config});
}

}  // namespace

RunOutcome run(std::span<const std::string> args, ColourChoice colour, const Environment& env,
               boost::asio::io_context& io) {
  auto parsed = parse_command_line(args, colour);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  return run_command(std::get<Cli>(parsed), env, io);
}

}  // namespace quillet
