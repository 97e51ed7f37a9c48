#pragma once
// Counts this process's threads by name, for tests that check a stop left
// none of them behind, and waits for such a condition.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace pmx::test {

// Threads named `name` (the kernel keeps 15 characters) that have not ended:
// a joined thread can linger a moment as a dead entry, which does not count.
inline int live_threads_named(std::string_view name) {
  const std::string wanted(name.substr(0, 15));
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream file(entry.path() / "stat");
    std::string stat;
    std::getline(file, stat);
    // "<tid> (<name>) <state> ..."; the name may itself hold parentheses.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    if (stat.substr(open + 1, close - open - 1) != wanted) continue;
    const char state = stat[close + 2];
    if (state != 'Z' && state != 'X') ++count;
  }
  return count;
}

// Polls `condition` for up to a minute: a loaded machine may be slow to get
// there, and the condition, not the time, is what a test checks.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace pmx::test
