/*
 * Turns the words after "keys" into checked options, then mints an API key, stores it and prints
 * it. Arguments and environment are settled before the store is opened, so a mistyped command
 * touches no data. Each later step runs only if the one before succeeded, and a failure ends the
 * command with status 1. The key is printed last, once the store has accepted it.
 */
#include "keys_command.h"

#include <cstdio>

#include "api/keys.h"
#include "options.h"
#include "store/open_store.h"

namespace quillet::server {
namespace {

Error usage_error(std::string message) {
  message += "; see quillet-server keys --help";
  return Error::message(std::move(message));
}

int report_failure(const Error& error) {
  std::string line = "quillet-server: ";
  line += error.text();
  line += '\n';
  std::fputs(line.c_str(), stderr);
  return 1;
}

}  // namespace

Outcome<KeysCreateOptions> parse_keys_command(const std::vector<std::string>& args, const Environment& env) {
  KeysCreateOptions options;
  // Help wins over the checks that follow it: "create -h" succeeds without a workspace. Words are
  // read in order, though, so an unknown option before -h is still an error.
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    options.help = true;
    return options;
  }
  if (args.empty()) return std::unexpected(usage_error("missing subcommand: expected create"));
  if (args[0] != "create") return std::unexpected(usage_error("unknown subcommand '" + args[0] + "'"));

  // Optional, to tell an option left out from one given as empty: no --data-dir means the default,
  // an empty one is refused.
  std::optional<std::string> workspace;
  std::optional<std::string> data_dir;
  for (size_t i = 1; i < args.size(); ++i) {
    const OptionWord word = split_option(args[i]);
    const std::string& name = word.name;
    if (name == "-h" || name == "--help") {
      options.help = true;
      return options;
    }
    // Checked before the value is fetched, so that a mistyped option at the end is reported as
    // unknown, not as missing its value.
    if (name != "--workspace" && name != "--label" && name != "--data-dir" && name != "--store") {
      return std::unexpected(usage_error("unknown option '" + args[i] + "'"));
    }
    auto given = option_value(word, args, i);
    if (!given) return std::unexpected(usage_error("missing value for " + name));
    std::string value = std::move(*given);
    // A repeated option overwrites the earlier value. The final branch takes whatever is left of
    // the names accepted above, so a new option needs its own branch here.
    if (name == "--workspace") workspace = std::move(value);
    else if (name == "--label") options.label = std::move(value);
    else if (name == "--store") options.store = std::move(value);
    else data_dir = std::move(value);
  }

  if (!workspace) return std::unexpected(usage_error("missing --workspace SLUG"));
  if (!is_valid_slug(*workspace)) {
    return fail("invalid --workspace: a slug is 1 to 63 lower-case letters, digits or hyphens");
  }
  options.workspace = std::move(*workspace);
  // An empty --store counts as none given and falls through to the environment.
  if (options.store.empty()) {
    if (auto url = usable_variable(env, "QUILLET_SERVER_STORE")) options.store = std::move(*url);
  }
  if (!options.store.empty()) {
    // Only checks the form; the URL is kept as text, which is what open_store takes.
    if (auto url = parse_store_url(options.store); !url) return std::unexpected(url.error());
  }
  if (data_dir) {
    if (data_dir->empty()) return fail("--data-dir must not be empty");
    options.data_dir = std::move(*data_dir);
  } else if (options.store.empty()) {  // a store URL needs no data directory
    auto found = default_data_dir(env);
    if (!found) return std::unexpected(found.error());
    options.data_dir = std::move(*found);
  }
  return options;
}

int run_keys_command(const std::vector<std::string>& args, const Environment& env) {
  auto options = parse_keys_command(args, env);
  if (!options) return report_failure(options.error());
  if (options->help) {
    std::fputs(std::string(kKeysUsage).c_str(), stdout);
    return 0;
  }
  auto store = open_store(options->store, options->data_dir, PostgresSettings{.pool_size = 1});
  if (!store) return report_failure(store.error());
  auto key = mint_api_key();
  if (!key) return report_failure(key.error());
  auto created = (*store)->add_key(options->workspace, key->hash, key->preview, options->label);
  // Two answers in one: no value means the store failed, while a false value means the workspace
  // existed already.
  if (!created) return report_failure(created.error());

  // The key goes to standard output alone, so that it can be captured; what happened, to the
  // operator's terminal.
  std::string note = *created ? "created workspace " : "added a key to workspace ";
  note += options->workspace;
  note += ": ";
  note += key->preview;
  note += '\n';
  std::fputs(note.c_str(), stderr);
  const std::string line = key->key + '\n';
  // Output may sit in the buffer, so a full disk or closed pipe can show up only at the flush.
  if (std::fputs(line.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
    return report_failure(Error::platform("cannot write the key to standard output"));
  }
  return 0;
}

}  // namespace quillet::server
