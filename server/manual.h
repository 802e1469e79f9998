#pragma once

#include <string>
#include <string_view>

namespace quillet::server {

// quillet-server(1) in roff, from the options table that --help prints.
std::string manual_page(std::string_view version);

}  // namespace quillet::server
