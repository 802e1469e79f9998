#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillet::server::http {

// A request head longer than the transport reads (--max-head-bytes), told apart from what came
// of it: 414 URI Too Long when its request line takes most of the room (did not end within it,
// or took more than half), else 431 Request Header Fields Too Large. The request line comes
// first, so its method and target (as far as they came) say whose format the answer takes.
struct HeadTooLarge {
  unsigned status = 431;
  std::string method;
  std::string target;  // cut where the limit cut it
};

// `received`: the bytes of the head read so far, at least `limit` of them.
HeadTooLarge head_too_large(std::string_view received, size_t limit);

// The text of its error: what was too long, and the limit.
std::string head_too_large_message(unsigned status, size_t limit);

}  // namespace quillet::server::http
