#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace quillet::server::http {

// The service's log on standard error: one line per request answered (the access log) and one
// per event (started, stopping, an upstream's failure, a reload). As text, the lines as they
// always were; as JSON, one object per line, with its time, for log collectors. Neither form
// ever holds a header or a query string: callers pass paths, not targets.
enum class LogFormat { kText, kJson };

// Set once, before anything is served.
void set_log_format(LogFormat format);

struct AccessRecord {
  std::string_view remote;
  std::string_view method;  // empty: the head could not be read
  std::string_view path;    // without its query string
  unsigned status = 0;
  uint64_t bytes = 0;       // answer body bytes
  std::chrono::steady_clock::duration elapsed{};
};
void log_access(const AccessRecord& record);

// One line of text, without its newline.
void log_event(std::string_view message);

}  // namespace quillet::server::http
