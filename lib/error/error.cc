/*
 * Builds errors and the text they are reported with. Message errors keep their plain sentence,
 * which is quoted and wrapped only when diagnostic() is called. The os and io errors are formatted
 * when created and stored through platform, so diagnostic() returns them unchanged.
 */
#include "error/error.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "error/quote.h"

namespace quillet {

Error Error::message(std::string text) { return Error(true, std::move(text)); }

// The text must already be in its final form, since nothing is quoted or added later.
Error Error::platform(std::string diagnostic) { return Error(false, std::move(diagnostic)); }

Error Error::os(int code) {
  // The strerror text is copied into the new string right away, because a later call may overwrite
  // its buffer.
  return platform("Os { code: " + std::to_string(code) + ", kind: " + std::string(os_error_kind(code)) +
                  ", message: " + quote_literal(std::strerror(code)) + " }");
}

Error Error::io(std::string_view kind, std::string_view text) {
  // `kind` is inserted as it is and only `text` is quoted, so `kind` should be a plain identifier
  // such as InvalidData.
  return platform("Error { kind: " + std::string(kind) + ", message: " + quote_literal(text) + " }");
}

std::string Error::diagnostic() const {
  // Wrapping a platform error here would put one diagnostic inside another.
  if (!is_message_) return text_;
  return "Custom { kind: Other, error: " + quote_literal(text_) + " }";
}

std::string_view os_error_kind(int code) {
  // The results are string literals, so the returned views stay valid for the whole run.
  switch (code) {
    case ENOENT: return "NotFound";
    case EPERM:
    case EACCES: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOSPC: return "StorageFull";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case EFBIG: return "FileTooLarge";
    case ELOOP: return "FilesystemLoop";
    case ENAMETOOLONG: return "InvalidFilename";
    case EXDEV: return "CrossesDevices";
    case ETXTBSY: return "ExecutableFileBusy";
    case EBUSY: return "ResourceBusy";
    case EMLINK: return "TooManyLinks";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    // On Linux EWOULDBLOCK is the same number, so this case covers it too and a separate one would
    // not compile.
    case EAGAIN: return "WouldBlock";
    case ENOMEM: return "OutOfMemory";
    case EPIPE: return "BrokenPipe";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETDOWN: return "NetworkDown";
    case ENETUNREACH: return "NetworkUnreachable";
    case EHOSTUNREACH: return "HostUnreachable";
    case ETIMEDOUT: return "TimedOut";
    case ESPIPE: return "NotSeekable";
    case ENOSYS: return "Unsupported";
    case EDEADLK: return "Deadlock";
    case ESTALE: return "StaleNetworkFileHandle";
    // Also taken for 0 and negative codes. Error::os still prints the number, so the code is not
    // lost.
    default: return "Uncategorized";
  }
}

}  // namespace quillet
