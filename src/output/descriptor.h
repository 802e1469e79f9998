#pragma once

#include <string_view>

namespace quillet {

// Writes all of `bytes` to a file descriptor, retrying short and interrupted writes. Returns 0,
// or the errno of the write that failed. A closed pipe is EPIPE, never a signal: the entry
// points ignore SIGPIPE.
int write_fd(int fd, std::string_view bytes);

// Colour may be used on a stream when it is a terminal and NO_COLOR is not set at all.
bool colour_allowed(int fd);

}  // namespace quillet
