#include "json/syntax.h"

#include <simdjson.h>

#include "json/locate.h"

namespace quillet::json {

std::expected<void, ReadError> check_syntax(std::string_view json) {
  // The DOM parser runs the machine's best SIMD kernel, so well-formed documents, the usual
  // case, are cleared at full speed. It cannot say where a document went wrong, and it is
  // stricter than this reader about integers beyond 64 bits, so its refusal only sends the
  // document to the byte-by-byte look, whose verdict stands.
  simdjson::dom::parser parser;
  if (parser.allocate(json.size(), max_depth) == simdjson::SUCCESS) {
    simdjson::dom::element root;
    if (parser.parse(json.data(), json.size()).get(root) == simdjson::SUCCESS) return {};
  }
  if (auto error = locate_syntax_error(json)) return std::unexpected(std::move(*error));
  return {};
}

}  // namespace quillet::json
