/*
 * Even an empty NO_COLOR turns colour off, because getenv then returns non-null.
 */
#include "output/descriptor.h"

#include <unistd.h>

#include <cstdlib>

namespace quillet {

bool colour_allowed(int fd) { return ::isatty(fd) == 1 && std::getenv("NO_COLOR") == nullptr; }

}  // namespace quillet
