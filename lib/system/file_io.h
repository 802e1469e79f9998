#pragma once

// Whole reads and full writes: the one place the program moves all of a file or stream through a
// descriptor. Short and interrupted calls are retried; a failure is the errno of the call that
// failed, for the caller to report in its own terms.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillet {

// Everything up to the end of the stream, kept byte for byte.
std::expected<std::string, int> read_fd(int fd);

// The whole file at `path`.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

// Writes all of `bytes`. Returns 0, or the errno of the write that failed. A closed pipe is
// EPIPE, never a signal: the entry points ignore SIGPIPE.
int write_fd(int fd, std::string_view bytes);

}  // namespace quillet
