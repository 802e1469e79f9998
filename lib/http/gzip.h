#pragma once

#include <string>
#include <string_view>

#include "error/error.h"

namespace quillet::http {

// Inflates a gzip stream (members one after another, as RFC 1952 allows).
Outcome<std::string> gunzip(std::string_view compressed);

}  // namespace quillet::http
