#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "error/error.h"

namespace quillet {

// The SQL to rewrite: the whole file when one is named (standard input untouched, an empty file
// allowed), else all of standard input, which must not be blank. Must be UTF-8; kept exactly as read.
Outcome<std::string> read_sql_input(const std::optional<std::filesystem::path>& file);

// The same for any descriptor, for tests.
Outcome<std::string> read_sql_from(int fd, bool refuse_blank);

}  // namespace quillet
