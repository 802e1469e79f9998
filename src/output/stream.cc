/*
 * Turns the error number of a descriptor write, zero for success, into a Status.
 */
#include "output/stream.h"

namespace quillet {

Status write_all(int fd, std::string_view bytes) {
  if (const int error = write_fd(fd, bytes); error != 0) return std::unexpected(Error::os(error));
  return {};
}

}  // namespace quillet
