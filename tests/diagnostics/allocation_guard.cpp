// Replaces the global allocation functions of this test program so that a test
// can make any allocation after a given moment end the process with a known
// status: the way to see that a crash path allocates nothing.
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "allocation_guard.hpp"

namespace pmx::test {
std::atomic<bool> allocation_forbidden{false};
}

namespace {
void* guarded_allocate(std::size_t size) {
  if (pmx::test::allocation_forbidden.load(std::memory_order_relaxed)) {
    static const char message[] = "allocation where none is allowed\n";
    (void)!::write(STDERR_FILENO, message, sizeof message - 1);
    ::_exit(pmx::test::kAllocationForbiddenStatus);
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return guarded_allocate(size); }
void* operator new[](std::size_t size) { return guarded_allocate(size); }
// The nothrow forms too: their blocks reach the operator delete above, so
// they must come from the same allocator (temporary buffers use them).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return guarded_allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return guarded_allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
