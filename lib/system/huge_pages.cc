/*
 * Passes the kernel huge-page advice for buffers of 8 MiB or more.
 */
#include "system/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace quillet {

void advise_huge_pages(void* buffer, size_t size) {
  constexpr size_t kWorthIt = size_t{8} << 20;
  constexpr uintptr_t kPage = 4096;
  if (buffer == nullptr || size < kWorthIt) return;
  // Start rounds up and end rounds down, keeping the advice inside the buffer: 0x1010 becomes
  // 0x2000.
  const auto start = (reinterpret_cast<uintptr_t>(buffer) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<uintptr_t>(buffer) + size) & ~(kPage - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace quillet
