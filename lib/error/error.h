#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quillet {

// A failure, carried up the call chain as a value and reported once by the entry point.
//
// A message error is one of the program's own sentences; its diagnostic form is
// `Custom { kind: Other, error: "<quoted message>" }`. A platform error comes from a
// component the program uses (file system, HTTP client, URL parser, JSON reader) and
// already carries its own diagnostic text.
class Error {
 public:
  static Error message(std::string text);
  static Error platform(std::string diagnostic);
  // A failed system call: `Os { code: 2, kind: NotFound, message: "No such file or directory" }`.
  static Error os(int code);
  // An I/O failure that has no system error number, such as invalid UTF-8 in a file:
  // `Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }`.
  static Error io(std::string_view kind, std::string_view text);

  bool is_message() const { return is_message_; }
  // The message of a message error, or the diagnostic text of a platform error.
  const std::string& text() const { return text_; }
  // What "Error: " is followed by in the report.
  std::string diagnostic() const;

 private:
  Error(bool is_message, std::string text) : is_message_(is_message), text_(std::move(text)) {}
  bool is_message_;
  std::string text_;
};

template <class T>
using Outcome = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error::message(std::move(message)));
}

// The name a system error number is known by in reports ("NotFound", "PermissionDenied", ...).
std::string_view os_error_kind(int code);

}  // namespace quillet
