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

}  // namespace pmx::command
