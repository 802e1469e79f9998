#include "huge_pages.h"

#include <unistd.h>

#include <cstdlib>

namespace quillet::server {

void restart_with_huge_page_heaps(char** argv) {
  if (std::getenv("GLIBC_TUNABLES") != nullptr) return;
  if (::setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1", 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Not restarted (no /proc, say): carry on with ordinary pages and leave no trace.
  ::unsetenv("GLIBC_TUNABLES");
}

}  // namespace quillet::server
