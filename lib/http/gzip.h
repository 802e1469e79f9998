#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "error/error.h"

namespace quillet::http {

// The content codings a body may arrive in: gzip (RFC 1952, members one after another) and
// deflate (RFC 9110's: a zlib stream, RFC 1950).
enum class Coding { Gzip, Deflate };

struct InflateFailure {
  bool too_large = false;  // the data is sound so far, but inflates past the limit
  std::string message;     // zlib's reason, or the limit passed
};

// Inflates `compressed` to at most `max_output` bytes, reading no further once past it: a small
// body that inflates enormously costs no more than the limit.
std::expected<std::string, InflateFailure> inflate_body(std::string_view compressed, Coding coding,
                                                        size_t max_output);

// Inflates a gzip stream whole.
Outcome<std::string> gunzip(std::string_view compressed);

}  // namespace quillet::http
