/*
 * Small helpers that word error codes and durations for the proxy's messages and pass its lines to
 * the log.
 */
#include "proxy/error_text.h"

#include <cstdio>

#include "http/log.h"

namespace quillet::server::proxy {

std::string reason(const boost::system::error_code& ec) {
  std::string text = ec.message();
  // A second capital marks an abbreviation, which keeps its case: "Connection refused" is lowered,
  // "SSL error" is not.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string seconds_text(std::chrono::seconds seconds) {
  return std::to_string(seconds.count()) + (seconds.count() == 1 ? " second" : " seconds");
}

void log_line(const std::string& line) { http::log_event(line); }

}  // namespace quillet::server::proxy
