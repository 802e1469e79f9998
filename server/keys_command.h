/*
 * Declares the `keys` command in two steps, a parser and a runner that calls it. The parser takes
 * its environment as an argument and opens no store, so it can be tested alone.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "system/environment.h"

namespace quillet::server {

// Written by hand, apart from the parser: a changed option or default has to be changed here too.
inline constexpr std::string_view kKeysUsage =
    "Usage: quillet-server keys create --workspace SLUG [--label TEXT] [--data-dir DIR | --store URL]\n"
    "\n"
    "Mints an API key for the workspace SLUG and prints it, once, on standard output. A new slug\n"
    "creates its workspace; an existing workspace gains one more key beside those it has. The\n"
    "server may be running meanwhile.\n"
    "\n"
    "Options:\n"
    "  --workspace SLUG   1 to 63 lower-case letters, digits or hyphens\n"
    "  --label TEXT       a note stored with the key\n"
    "  --data-dir DIR     the server's data directory (default $XDG_DATA_HOME/quillet-server,\n"
    "                     else ~/.local/share/quillet-server)\n"
    "  --store URL        the server's store, sqlite:PATH or postgresql://... (default\n"
    "                     $QUILLET_SERVER_STORE, else quillet.db in the data directory)\n"
    "  -h, --help         print this help\n";

// Look at `help` first: when it is set, parsing stopped early and the other fields may be unfilled
// or unchecked.
struct KeysCreateOptions {
  std::string workspace;
  std::optional<std::string> label;
  // Left empty when a store URL is given without --data-dir.
  std::string data_dir;
  std::string store;  // empty: quillet.db under data_dir
  bool help = false;
};

// Reads the words after "keys".
Outcome<KeysCreateOptions> parse_keys_command(const std::vector<std::string>& args, const Environment& env);

// `quillet-server keys ...` with the words after "keys"; answers the exit status.
int run_keys_command(const std::vector<std::string>& args, const Environment& env);

}  // namespace quillet::server
