/*
 * Finds this process's direct children by scanning /proc and clears them ahead of an exec. One
 * pass over that snapshot reaps what has already ended and picks out the engine helpers still
 * running. A polling loop then shortens that list until the deadline, and a last pass kills the
 * rest.
 */
#include "shell/restart_children.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace pmx::shell {

std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  const pid_t self = getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can vanish between the listing and this read; it is then skipped.
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // For "42 (a) b) S 7 1" the rest is " S 7 1": state S, parent 7.
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long parent = 0;
    if (rest >> state >> parent && parent == self) children.push_back(static_cast<pid_t>(std::atol(name.c_str())));
  }
  return children;
}

bool is_web_engine_helper(std::string_view exe) {
  const auto slash = exe.rfind('/');
  const auto file = slash == std::string_view::npos ? exe : exe.substr(slash + 1);
  return file.starts_with("WebKit");
}

namespace {

// True at most once per child, because a successful waitpid consumes the zombie; WNOHANG returns 0
// at once for one still running.
bool ended(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

bool web_engine_helper(pid_t pid) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(std::filesystem::path("/proc") / std::to_string(pid) / "exe", ec);
  return !ec && is_web_engine_helper(exe.string());
}

}  // namespace

ReapedChildren reap_children_before_restart(std::chrono::milliseconds grace, const std::function<void()>& wait_step) {
  ReapedChildren result;
  std::vector<pid_t> helpers;
  for (const pid_t child : child_processes()) {
    if (ended(child)) ++result.reaped;
    else if (web_engine_helper(child)) helpers.push_back(child);
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!helpers.empty()) {
    // The incremented count is never zero, so it leaves the predicate's result unchanged.
    std::erase_if(helpers, [&](pid_t pid) { return ended(pid) && ++result.reaped; });
    // Checked after the reaping pass, so even a zero grace gets one look.
    if (helpers.empty() || std::chrono::steady_clock::now() >= deadline) break;
    if (wait_step) wait_step();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const pid_t pid : helpers) {
    if (kill(pid, SIGKILL) == 0) ++result.killed;
    // The library's own watcher may reap it first; either way it is gone.
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return result;
}

}  // namespace pmx::shell
