#pragma once

#include <cstddef>

namespace quillet {

// Asks the kernel to back a large buffer with transparent huge pages. Touching fresh memory a
// page at a time is what dominates handling answers of hundreds of megabytes on virtual machines;
// 2 MiB pages cut the page faults by a factor of 512. Small buffers are left alone; failure is
// harmless (the advice is only advice).
void advise_huge_pages(void* buffer, size_t size);

}  // namespace quillet
