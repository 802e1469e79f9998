#include "output/print_json.h"

#include "error/quote.h"
#include "json/pretty.h"
#include "output/stream.h"

namespace quillet {

Status print_json(const std::string& json) {
  auto pretty = json::pretty_sorted(json);
  if (!pretty) return std::unexpected(Error::platform("Json { message: " + quote_literal(pretty.error().text()) + " }"));
  pretty->push_back('\n');
  return write_stdout(*pretty);
}

}  // namespace quillet
