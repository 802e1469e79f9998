#include "main/parse_exit.h"

#include "output/descriptor.h"

namespace quillet {

int show_parse_exit(const ParseExit& exit) {
  const int fd = exit.stream == ParseExit::Stream::Stdout ? 1 : 2;
  const int error = write_fd(fd, exit.text);
  // Help that cannot be written has not been shown.
  if (error != 0 && exit.status == 0) return 1;
  return exit.status;
}

}  // namespace quillet
