/*
 * Implements the command that copies one store into another, from command line words to exit
 * status. The words are first turned into a StoreCopyOptions, then both stores are opened, and the
 * source's contents are read as one value and handed to the target's import. Every step reports
 * trouble as an Error that travels up to run_store_command, which alone prints it to standard
 * error and answers 1. Success prints the counts on standard output and answers 0.
 */
#include "store/copy_command.h"

#include <charconv>
#include <cstdio>
#include <filesystem>

#include "options.h"
#include "store/open_store.h"

namespace quillet::server {
namespace {

// For mistakes in the words themselves, which the help text can clear up; errors from parsing a
// store URL are passed on without this hint.
Error usage_error(std::string message) {
  message += "; see quillet-server store --help";
  return Error::message(std::move(message));
}

int report_failure(const Error& error) {
  std::string line = "quillet-server: ";
  line += error.text();
  line += '\n';
  std::fputs(line.c_str(), stderr);
  return 1;
}

// One connection is enough, since the copy makes its store calls one after another.
Outcome<std::unique_ptr<Store>> open_url(const std::string& url, const StoreCopyOptions& options) {
  return open_store(url, "", {.pool_size = 1, .connect_timeout = std::chrono::seconds(options.connect_timeout_seconds)});
}

}  // namespace

Outcome<StoreCopyOptions> parse_store_command(const std::vector<std::string>& args) {
  StoreCopyOptions options;
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    options.help = true;
    return options;
  }
  if (args.empty()) return std::unexpected(usage_error("missing subcommand: expected copy"));
  if (args[0] != "copy") return std::unexpected(usage_error("unknown subcommand '" + args[0] + "'"));
  for (size_t i = 1; i < args.size(); ++i) {
    const OptionWord word = split_option(args[i]);
    const std::string& name = word.name;
    // Help wins over whatever came before it, so the options returned here may lack a URL and
    // callers must look at `help` first.
    if (name == "-h" || name == "--help") {
      options.help = true;
      return options;
    }
    if (name != "--from" && name != "--to" && name != "--store-connect-timeout") {
      return std::unexpected(usage_error("unknown option '" + args[i] + "'"));
    }
    auto given = option_value(word, args, i);
    if (!given) return std::unexpected(usage_error("missing value for " + name));
    if (name == "--store-connect-timeout") {
      uint64_t seconds = 0;
      const auto* end = given->data() + given->size();
      auto [ptr, ec] = std::from_chars(given->data(), end, seconds);
      // from_chars stops at the first character that is no digit, so "5s" leaves ptr short of the
      // end and is refused, as are "-1", "0" and a number too large for 64 bits.
      if (given->empty() || ec != std::errc() || ptr != end || seconds == 0) {
        return std::unexpected(usage_error("invalid value '" + *given + "' for " + name +
                                           ": expected a positive number of seconds"));
      }
      options.connect_timeout_seconds = seconds;
      continue;
    }
    // Checked here so that a bad URL fails before either store is opened. An option given twice
    // keeps its last value.
    auto url = parse_store_url(*given);
    if (!url) return std::unexpected(url.error());
    if (name == "--to" && url->kind != StoreUrl::Kind::kPostgres) {
      return fail("--to must be a postgresql:// URL: copying into SQLite is not supported");
    }
    (name == "--from" ? options.from : options.to) = std::move(*given);
  }
  if (options.from.empty()) return std::unexpected(usage_error("missing --from URL"));
  if (options.to.empty()) return std::unexpected(usage_error("missing --to URL"));
  return options;
}

// The source is read completely before the target is touched, so a failed read leaves the target
// as it was; the contents are held in memory meanwhile.
Outcome<CopyCounts> copy_store(Store& from, Store& to) {
  auto contents = from.contents();
  if (!contents) return std::unexpected(contents.error());
  return to.import(*contents);
}

int run_store_command(const std::vector<std::string>& args) {
  auto options = parse_store_command(args);
  if (!options) return report_failure(options.error());
  if (options->help) {
    std::fputs(std::string(kStoreUsage).c_str(), stdout);
    return 0;
  }
  // Opening a SQLite file creates it: a mistyped source would copy nothing, and say so as success.
  if (auto source = parse_store_url(options->from); source && source->kind == StoreUrl::Kind::kSqlite) {
    std::error_code ignored;
    // With an error code, exists answers false when the check itself fails, so a path that cannot
    // be examined is also reported as missing.
    if (!std::filesystem::exists(source->target, ignored)) {
      return report_failure(Error::message("no store at " + options->from + ": the file does not exist"));
    }
  }
  // The source is opened first: if that fails, the target is never contacted.
  auto from = open_url(options->from, *options);
  if (!from) return report_failure(from.error());
  auto to = open_url(options->to, *options);
  if (!to) return report_failure(to.error());
  auto counts = copy_store(**from, **to);
  if (!counts) return report_failure(counts.error());
  std::string line = "copied ";
  line += std::to_string(counts->workspaces) + " workspaces, ";
  line += std::to_string(counts->keys) + " keys, ";
  line += std::to_string(counts->destinations) + " destinations from ";
  line += redacted_store_url(options->from) + " to " + redacted_store_url(options->to) + '\n';
  std::fputs(line.c_str(), stdout);
  return 0;
}

}  // namespace quillet::server
