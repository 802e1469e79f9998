#pragma once

#include <string_view>

#include "error/error.h"
#include "output/descriptor.h"

namespace quillet {

// Writes all of `bytes` to a file descriptor; a failed write is an OS error.
Status write_all(int fd, std::string_view bytes);

inline Status write_stdout(std::string_view bytes) { return write_all(1, bytes); }
inline Status write_stderr(std::string_view bytes) { return write_all(2, bytes); }

}  // namespace quillet
