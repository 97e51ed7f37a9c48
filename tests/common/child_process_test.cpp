#include "common/child_process.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/process_end.hpp"

namespace pmx {
namespace {

using test::ends;

std::string read_all(UniqueFd& fd) {
  std::string bytes;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
  return bytes;
}

TEST(ChildProcess, PassesArgumentsWithoutAShellAndPipesItsOutput) {
  auto child = ChildProcess::spawn("/bin/sh", {"-c", "echo \"$0\" \"$1\"; read x; echo \"in=$x\" >&2; exit 3",
                                               "a b", "$HOME;"},
                                   ChildProcess::Output::Pipe, ChildProcess::Output::Pipe);
  ASSERT_TRUE(child);
  EXPECT_EQ(read_all(child->out()), "a b $HOME;\n");
  EXPECT_EQ(read_all(child->err()), "in=\n");  // standard input is /dev/null
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->text(), "exit status: 3");
}

TEST(ChildProcess, DroppingItKillsAndReaps) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::spawn("/bin/sleep", {"30"}, ChildProcess::Output::Null, ChildProcess::Output::Null);
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_EQ(child->try_wait().value(), std::nullopt);
  }
  EXPECT_EQ(::kill(pid, 0), -1);  // gone, not a zombie
  auto killed = ChildProcess::spawn("/bin/sleep", {"30"}, ChildProcess::Output::Null, ChildProcess::Output::Null);
  ::kill(killed->pid(), SIGKILL);
  EXPECT_EQ(killed->wait()->text(), "signal: 9 (SIGKILL)");
}

// The first line the child writes, without waiting for the end of its output.
std::string first_line(UniqueFd& fd) {
  std::string line;
  char c = 0;
  while (::read(fd.get(), &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The child leads a group of its own, and what it starts ends with it: when
// the object is dropped, and when the child has ended and is waited for.
TEST(ChildProcess, WhatTheChildStartsEndsWithIt) {
  enum class End { Dropped, Waited, Polled };
  for (const auto end : {End::Dropped, End::Waited, End::Polled}) {
    SCOPED_TRACE(static_cast<int>(end));
    // Prints the pid of a process that holds the output for 10 minutes.
    const std::string script = end == End::Dropped ? "sleep 600 & echo $!; exec sleep 600" : "sleep 600 & echo $!; exit 0";
    pid_t started = -1;
    {
      auto child = ChildProcess::spawn("/bin/sh", {"-c", script}, ChildProcess::Output::Pipe, ChildProcess::Output::Null);
      ASSERT_TRUE(child);
      started = std::stoi(first_line(child->out()));
      EXPECT_EQ(::getpgid(started), child->pid());
      if (end == End::Waited) {
        EXPECT_TRUE(child->wait()->success());
      } else if (end == End::Polled) {
        while (!child->try_wait().value()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    EXPECT_TRUE(ends(started)) << started << " still runs";
  }
}

// Libraries open descriptors without close-on-exec (sockets of the servers,
// for one): a child must not inherit them, or it keeps a port listening, a
// database open or a pipe's end alive after we closed ours.
TEST(ChildProcess, InheritsOnlyItsStandardDescriptors) {
  const int inheritable = ::socket(AF_INET, SOCK_STREAM, 0);
  const int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  ASSERT_GE(file, 0);
  auto child = ChildProcess::spawn("/bin/sh", {"-c", "ls /proc/$$/fd | sort -n | tr '\\n' ' '"},
                                   ChildProcess::Output::Pipe, ChildProcess::Output::Null);
  ASSERT_TRUE(child);
  const auto listed = read_all(child->out());
  EXPECT_TRUE(child->wait()->success());
  ::close(inheritable);
  ::close(file);
  EXPECT_EQ(listed, "0 1 2 ");
}

// The child starts from the defaults, whatever the starting thread blocks
// or ignores, and asks to be killed when its parent goes: a tool that keeps
// a blocked SIGTERM, or outlives a killed program, would hang on for ever.
TEST(ChildProcess, StartsWithDefaultSignalsAndEndsWithItsParent) {
  sigset_t blocked, saved;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &saved);
  const auto previous = ::signal(SIGUSR2, SIG_IGN);
  // The mask and ignored set as the kernel reports them, and the parent-death signal.
  auto child = ChildProcess::spawn("/usr/bin/python3",
                                   {"-c", "import ctypes,signal\n"
                                          "s=dict(l.split(':', 1) for l in open('/proc/self/status'))\n"
                                          "v=ctypes.c_int()\n"
                                          "ctypes.CDLL(None).prctl(2, ctypes.byref(v))\n"  // PR_GET_PDEATHSIG
                                          "print(s['SigBlk'].strip(), s['SigIgn'].strip(), v.value)"},
                                   ChildProcess::Output::Pipe, ChildProcess::Output::Null);
  ::signal(SIGUSR2, previous);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_TRUE(child);
  const auto listed = read_all(child->out());
  EXPECT_TRUE(child->wait()->success());
  // Nothing blocked; ignored only what Python itself ignores (SIGPIPE, SIGXFSZ), not SIGUSR2.
  EXPECT_EQ(listed, "0000000000000000 0000000001001000 9\n");
}

TEST(ChildProcess, AMissingProgramIsAnError) {
  const auto child = ChildProcess::spawn("/nonexistent/tool", {}, ChildProcess::Output::Null,
                                         ChildProcess::Output::Null);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace pmx
