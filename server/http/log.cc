/*
 * Formats log records as plain text or JSON and writes them to standard error. log_access and
 * log_event each read the shared format once per call, build the whole line in memory and pass it
 * to write_line, which adds the newline. JSON lines carry a time and a type, "access" or "event",
 * to tell them apart; text lines carry neither.
 */
#include "http/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

#include "json/object_writer.h"
#include "text/unicode.h"

namespace quillet::server::http {

namespace {

// Atomic because any thread that logs reads it.
std::atomic<LogFormat> format{LogFormat::kText};

// UTC, to the millisecond: 2026-01-31T12:00:00.123Z.
std::string now_text() {
  // Seconds and milliseconds both come from this one reading: two readings could fall on either
  // side of a second and give a time almost a second off.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  // gmtime_r fills the caller's own struct, where gmtime would share one static result between
  // threads.
  gmtime_r(&seconds, &parts);
  char text[64];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis));
  return text;
}

// One write per line, so that lines from different threads never interleave.
void write_line(std::string line) {
  // The newline joins the line before the write, since a second call for it could let another
  // thread's line in between.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void set_log_format(LogFormat chosen) { format.store(chosen); }

void log_access(const AccessRecord& record) {
  char ms[32];
  // Counted in microseconds and then divided, so that the fraction survives: 12340 microseconds
  // become "12.3".
  std::snprintf(ms, sizeof ms, "%.1f",
                static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(record.elapsed).count()) /
                    1000.0);
  if (format.load() == LogFormat::kJson) {
    json::ObjectWriter line;
    line.string("time", now_text()).string("type", "access").string("remote", record.remote);
    // A target may hold any byte above ASCII; a JSON line holds UTF-8 only.
    if (record.method.empty()) line.null("method");
    else line.string("method", to_utf8_lossy(record.method));
    if (record.path.empty()) line.null("path");
    else line.string("path", to_utf8_lossy(record.path));
    write_line(line.number("status", record.status).number("bytes", record.bytes).raw("ms", ms).finish());
    return;
  }
  std::string line(record.remote);
  line += ' ';
  line += record.method.empty() ? "-" : record.method;
  line += ' ';
  line += record.path.empty() ? "-" : record.path;
  line += ' ';
  line += std::to_string(record.status);
  line += ' ';
  line += std::to_string(record.bytes);
  line += ' ';
  line += ms;
  line += "ms";
  write_line(std::move(line));
}

void log_event(std::string_view message) {
  if (format.load() == LogFormat::kJson) {
    write_line(json::ObjectWriter()
                   .string("time", now_text())
                   .string("type", "event")
                   .string("message", to_utf8_lossy(message))
                   .finish());
    return;
  }
  write_line(std::string(message));
}

}  // namespace quillet::server::http
