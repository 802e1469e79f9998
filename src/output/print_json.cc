/*
 * Streams the sorted print to standard output and tells its failures apart: a reader's complaint
 * becomes the caller's error or a platform error, and an error of the other kind passes through
 * unchanged.
 */
#include "output/print_json.h"

#include "error/quote.h"
#include "json/pretty.h"
#include "output/stream.h"

namespace quillet {

Status print_json(std::string_view json, const PrintJsonOptions& options) {
  auto printed = json::print_pretty_sorted(json, write_stdout);
  if (!printed) {
    if (auto* invalid = std::get_if<json::ReadError>(&printed.error())) {
      if (options.invalid) return std::unexpected(options.invalid(invalid->text()));
      return std::unexpected(Error::platform("Json { message: " + quote_literal(invalid->text()) + " }"));
    }
    return std::unexpected(std::get<Error>(std::move(printed).error()));
  }
  return write_stdout("\n");
}

}  // namespace quillet
