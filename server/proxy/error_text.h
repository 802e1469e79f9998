#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>

namespace quillet::server::proxy {

// The text of an error in a message body: lower-case, as the rest of the line.
std::string reason(const boost::system::error_code& ec);

// "1 second", "10 seconds".
std::string seconds_text(std::chrono::seconds seconds);

// One line on standard error.
void log_line(const std::string& line);

}  // namespace quillet::server::proxy
