#include "http/head_limit.h"

namespace quillet::server::http {
namespace {

// Up to the first byte that is a space or a control character: a head refused before it was
// parsed is checked by nobody else, and what is kept of it reaches the access log.
std::string_view visible_prefix(std::string_view text) {
  size_t end = 0;
  while (end < text.size() && static_cast<unsigned char>(text[end]) > 0x20 && text[end] != 0x7f) ++end;
  return text.substr(0, end);
}

}  // namespace

HeadTooLarge head_too_large(std::string_view received, size_t limit) {
  const std::string_view within = received.substr(0, limit);
  const size_t line_end = within.find('\n');
  std::string_view line = within.substr(0, line_end);
  if (line.ends_with('\r')) line.remove_suffix(1);

  HeadTooLarge head;
  head.status = line_end == std::string_view::npos || line_end + 1 > limit / 2 ? 414 : 431;
  const std::string_view method = visible_prefix(line);
  head.method = method;
  if (method.size() < line.size() && line[method.size()] == ' ') {
    head.target = visible_prefix(line.substr(method.size() + 1));
  }
  return head;
}

std::string head_too_large_message(unsigned status, size_t limit) {
  return std::string(status == 414 ? "request line too long" : "request header fields too large") +
         " (a request head may take " + std::to_string(limit) + " bytes)";
}

}  // namespace quillet::server::http
