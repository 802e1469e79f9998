#include "output/descriptor.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

// Free of the error model on purpose: the launcher links this file alone, without ICU.

namespace quillet {

int write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

bool colour_allowed(int fd) { return ::isatty(fd) == 1 && std::getenv("NO_COLOR") == nullptr; }

}  // namespace quillet
