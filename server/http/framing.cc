/*
 * Gathers the codings of all Transfer-Encoding fields into one list, in order, then judges the
 * last coding first and what stands before it afterwards.
 */
#include "http/framing.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <string_view>
#include <vector>

namespace quillet::server::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

std::optional<Response> framing_refusal(const bhttp::fields& head) {
  auto [first, last] = head.equal_range(bhttp::field::transfer_encoding);
  // Only a missing field passes here; a field that is present but names no coding goes on and gets
  // 400.
  if (first == last) return std::nullopt;
  std::vector<std::string_view> codings;
  for (auto it = first; it != last; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const size_t begin = coding.find_first_not_of(" \t");
      if (begin == std::string_view::npos) continue;  // an empty list element
      codings.push_back(coding.substr(begin, coding.find_last_not_of(" \t") - begin + 1));
    }
  }
  auto is_chunked = [](std::string_view coding) { return beast::iequals(coding, "chunked"); };
  // The empty check must come first, as back() needs an element.
  if (codings.empty() || !is_chunked(codings.back())) {
    return error_response(400, "Transfer-Encoding must end with chunked");
  }
  // With the final chunked removed, whatever is left was applied before it: "chunked, chunked"
  // leaves chunked and gets 400, "gzip, chunked" leaves gzip and gets 501.
  codings.pop_back();
  if (std::ranges::any_of(codings, is_chunked)) return error_response(400, "chunked may be applied only once");
  if (!codings.empty()) {
    return error_response(501, "no transfer coding but chunked is supported; send the body with chunked alone");
  }
  return std::nullopt;
}

}  // namespace quillet::server::http
