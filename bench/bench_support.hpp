#pragma once
// The test script runs every benchmark once as a smoke test with
// PMX_BENCH_SMOKE=1; long fixed-size cases shrink then so CI stays quick.
#include <cstdlib>

namespace pmx::bench {

inline bool smoke_run() {
  const char* flag = std::getenv("PMX_BENCH_SMOKE");
  return flag != nullptr && *flag != '\0' && *flag != '0';
}

// `full` for a real measurement, `smoke` for the smoke run.
inline long scaled(long full, long smoke) { return smoke_run() ? smoke : full; }

}  // namespace pmx::bench
