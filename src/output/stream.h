#pragma once

#include <string_view>

#include "error/error.h"

namespace quillet {

// Writes all of `bytes` to a file descriptor, retrying short and interrupted writes.
// A closed pipe is an error (EPIPE), never a signal: main ignores SIGPIPE.
Status write_all(int fd, std::string_view bytes);

inline Status write_stdout(std::string_view bytes) { return write_all(1, bytes); }
inline Status write_stderr(std::string_view bytes) { return write_all(2, bytes); }

// Colour may be used on a stream when it is a terminal and NO_COLOR is not set at all.
bool colour_allowed(int fd);

}  // namespace quillet
