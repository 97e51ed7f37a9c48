#pragma once
// The process's memory as the system sees it, for tests and benches.
#include <cstddef>
#include <fstream>
#include <optional>
#include <string>

namespace pmx::test {

// This process's anonymous memory in MiB, or nothing when the kernel does not tell.
inline std::optional<double> anonymous_mib() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  std::size_t kib = 0;
  while (in >> key) {
    if (key == "Anonymous:") {
      in >> kib;
      return static_cast<double>(kib) / 1024.0;
    }
    in.ignore(1 << 10, '\n');
  }
  return std::nullopt;
}

}  // namespace pmx::test
