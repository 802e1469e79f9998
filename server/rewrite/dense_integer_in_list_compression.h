#pragma once

#include "rewrite/list_form.h"

namespace quillet::rewrite {

// dense_integer_in_list_compression: runs of consecutive integers as ranges, each with its
// engine's guard (Profile::range_test), and what no range takes in one IN list; or why not.
std::expected<std::string, std::string> compress_list(const ListFormInput& in);

}  // namespace quillet::rewrite
