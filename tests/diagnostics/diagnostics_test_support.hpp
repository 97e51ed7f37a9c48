#pragma once
// Small helpers shared by the diagnostics tests: whole file reads and writes,
// and running code in a child process that may crash.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "support/scratch_dir.hpp"

namespace pmx::test {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void spit(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct ChildResult {
  pid_t pid = -1;
  int status = 0;
  std::string stderr_text;
  bool killed_by(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
};

// Runs `body` in a forked child with its standard error captured; the child
// exits with status 0 if `body` returns.
inline ChildResult run_in_child(const std::function<void()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::abort();
  ChildResult result;
  result.pid = ::fork();
  if (result.pid == 0) {
    ::close(pipe_fds[0]);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    body();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char chunk[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.stderr_text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  ::waitpid(result.pid, &result.status, 0);
  return result;
}

}  // namespace pmx::test
