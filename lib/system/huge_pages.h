#pragma once

#include <cstddef>
#include <memory>

namespace quillet {

// Asks the kernel to back a large buffer with transparent huge pages. Touching fresh memory a
// page at a time is what dominates handling answers of hundreds of megabytes on virtual machines;
// 2 MiB pages cut the page faults by a factor of 512. Small buffers are left alone; failure is
// harmless (the advice is only advice).
void advise_huge_pages(void* buffer, size_t size);

// An allocator whose large blocks get that advice before anything is written to them: for vectors
// that can grow to hundreds of megabytes.
template <class T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(size_t n) {
    T* block = std::allocator<T>().allocate(n);
    advise_huge_pages(block, n * sizeof(T));
    return block;
  }
  void deallocate(T* block, size_t n) { std::allocator<T>().deallocate(block, n); }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

}  // namespace quillet
