#include "http/head_limit.h"

namespace quillet::server::http {

HeadTooLarge head_too_large(std::string_view received, size_t limit) {
  const std::string_view within = received.substr(0, limit);
  const size_t line_end = within.find('\n');
  std::string_view line = within.substr(0, line_end);
  if (line.ends_with('\r')) line.remove_suffix(1);

  HeadTooLarge head;
  head.status = line_end == std::string_view::npos || line_end + 1 > limit / 2 ? 414 : 431;
  const size_t method_end = line.find(' ');
  head.method = line.substr(0, method_end);
  if (method_end != std::string_view::npos) {
    const std::string_view rest = line.substr(method_end + 1);
    head.target = rest.substr(0, rest.find(' '));
  }
  return head;
}

std::string head_too_large_message(unsigned status, size_t limit) {
  return std::string(status == 414 ? "request line too long" : "request header fields too large") +
         " (a request head may take " + std::to_string(limit) + " bytes)";
}

}  // namespace quillet::server::http
