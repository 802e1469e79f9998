/*
 * Declares the store copy command in three layers, so that parsing and copying can be called
 * without the process-level parts: one turns words into options, one copies between two stores
 * already open, and one joins them with the printing and the exit status.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "store/store.h"

namespace quillet::server {

// Printed as it stands for --help. The default timeout named in it has to be kept equal to the
// initializer of connect_timeout_seconds.
inline constexpr std::string_view kStoreUsage =
    "Usage: quillet-server store copy --from URL --to postgresql://...\n"
    "\n"
    "Copies every workspace, key (as its hash) and destination of one store into another, such as\n"
    "a single machine's SQLite file into the PostgreSQL store several instances share, in one\n"
    "transaction. Records already copied are left alone, so a second run changes nothing; a\n"
    "record the target holds with other contents (a workspace slug, key or destination id in use\n"
    "there) stops the copy, which then changes nothing. Prints the counts it copied.\n"
    "\n"
    "Options:\n"
    "  --from URL               the store to read: sqlite:PATH or postgresql://...\n"
    "  --to URL                 the store to write: postgresql://... (libpq's URI)\n"
    "  --store-connect-timeout SECONDS\n"
    "                           time to connect to PostgreSQL (default 5)\n"
    "  -h, --help               print this help\n";

// When `help` is set, parsing stopped early and the URLs may be empty; otherwise both are present
// and have parsed as store URLs.
struct StoreCopyOptions {
  std::string from;
  std::string to;
  uint64_t connect_timeout_seconds = 5;
  bool help = false;
};

// Reads the words after "store".
Outcome<StoreCopyOptions> parse_store_command(const std::vector<std::string>& args);

// Copies `from` into `to`: what was added.
Outcome<CopyCounts> copy_store(Store& from, Store& to);

// `quillet-server store ...` with the words after "store"; answers the exit status.
int run_store_command(const std::vector<std::string>& args);

}  // namespace quillet::server
