#include "command/allocator.hpp"

#include <malloc.h>

namespace pmx::command {

void keep_large_blocks_out_of_arenas() {
  // Fixing either threshold also stops glibc from raising both on its own.
  ::mallopt(M_MMAP_THRESHOLD, 2 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
  // Small blocks still come back fast from the per-thread cache in front.
  ::mallopt(M_MXFAST, 0);
}

void FreedMemoryReturn::after_command() {
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t next = next_.load(std::memory_order_relaxed);
  if (now < next) return;
  // One worker trims; the others go on.
  const std::int64_t then = now + std::chrono::duration_cast<std::chrono::nanoseconds>(every_).count();
  if (!next_.compare_exchange_strong(next, then, std::memory_order_relaxed)) return;
  ::malloc_trim(0);
}

}  // namespace pmx::command
