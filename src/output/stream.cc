#include "output/stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quillet {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::os(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

bool colour_allowed(int fd) { return ::isatty(fd) == 1 && std::getenv("NO_COLOR") == nullptr; }

}  // namespace quillet
