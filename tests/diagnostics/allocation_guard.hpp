#pragma once
#include <atomic>

namespace pmx::test {
// While set, any operator new ends the process with this status.
extern std::atomic<bool> allocation_forbidden;
inline constexpr int kAllocationForbiddenStatus = 97;
}  // namespace pmx::test
