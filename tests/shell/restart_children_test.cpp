#include "shell/restart_children.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/scratch_dir.hpp"

namespace pmx::shell {
namespace {

pid_t start(const std::filesystem::path& program, const char* arg) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl(program.c_str(), program.c_str(), arg, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

bool is_child(pid_t pid) {
  const auto children = child_processes();
  return std::find(children.begin(), children.end(), pid) != children.end();
}

TEST(RestartChildren, ReapsWhatEndedKillsLingeringWebHelpersAndLeavesOtherProgramsRunning) {
  test::ScratchDir dir("restart-children");
  // A web engine helper that does not end by itself: a copy of sleep under WebKit's name.
  const auto helper = dir / "WebKitWebProcess";
  std::filesystem::copy_file("/bin/sleep", helper);
  const pid_t ended = start("/bin/true", nullptr);
  const pid_t lingering = start(helper, "600");
  const pid_t opened = start("/bin/sleep", "600");  // e.g. a program the user opened
  // The first one has ended once it is a zombie (looked at without reaping it).
  siginfo_t info{};
  for (int i = 0; i < 3000 && (waitid(P_PID, ended, &info, WEXITED | WNOHANG | WNOWAIT), info.si_pid != ended); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(info.si_pid, ended);
  // Let the helper's exec land so its name is the helper's.
  for (int i = 0; i < 3000 && !is_web_engine_helper(std::filesystem::read_symlink(
                                  "/proc/" + std::to_string(lingering) + "/exe").string()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(is_child(ended) && is_child(lingering) && is_child(opened));

  const auto reaped = reap_children_before_restart(std::chrono::milliseconds(50));
  EXPECT_EQ(reaped.reaped, 1);
  EXPECT_EQ(reaped.killed, 1);
  EXPECT_FALSE(is_child(ended));
  EXPECT_FALSE(is_child(lingering));
  EXPECT_TRUE(is_child(opened));
  kill(opened, SIGKILL);
  waitpid(opened, nullptr, 0);
}

TEST(RestartChildren, KnowsTheWebEngineHelpersByTheirProgram) {
  EXPECT_TRUE(is_web_engine_helper("/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess"));
  EXPECT_TRUE(is_web_engine_helper("/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitNetworkProcess"));
  EXPECT_FALSE(is_web_engine_helper("/usr/bin/firefox"));
  EXPECT_FALSE(is_web_engine_helper("/opt/WebKitStuff/bin/ffmpeg"));
}

}  // namespace
}  // namespace pmx::shell
