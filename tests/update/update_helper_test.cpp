// The root helper on its own (its test build: key, package programs, work
// folder and input time limit from the environment): which versions it
// installs over which, how long it waits for its input, and that no copy of
// a package outlives it, whether it ends, is signalled or was killed outright.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "test_support.hpp"
#include "update/helper_protocol.hpp"

extern char** environ;

namespace pmx::update {
namespace {

using namespace test;
namespace h = helper;

class UpdateHelperTest : public ::testing::Test {
 protected:
  ScratchDir scratch{"update-helper-test"};
  KeyPair key = make_key(scratch.path(), "release");
  std::filesystem::path work = scratch.path() / "work";
  std::filesystem::path state = scratch.path() / "db-version";
  std::filesystem::path installed_log = scratch.path() / "installed";

  void SetUp() override {
    // dpkg -i notes the package's version as installed; dpkg-query answers it (or fails without one).
    write_file(scratch.path() / "dpkg", "#!/bin/sh\ndpkg-deb --field \"$2\" Version > '" + state.string() + "'\necho \"$2\" >> '" +
                                            installed_log.string() + "'\n",
               true);
    write_file(scratch.path() / "dpkg-query", "#!/bin/sh\n[ -f '" + state.string() + "' ] || exit 1\ncat '" + state.string() + "'\n", true);
    ::setenv("PMX_UPDATE_HELPER_PUBKEY", key.pub.c_str(), 1);
    ::setenv("PMX_UPDATE_HELPER_DPKG", (scratch.path() / "dpkg").c_str(), 1);
    ::setenv("PMX_UPDATE_HELPER_DPKG_QUERY", (scratch.path() / "dpkg-query").c_str(), 1);
    ::setenv("PMX_UPDATE_HELPER_WORK_DIR", work.c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"PMX_UPDATE_HELPER_PUBKEY", "PMX_UPDATE_HELPER_DPKG", "PMX_UPDATE_HELPER_DPKG_QUERY",
                             "PMX_UPDATE_HELPER_WORK_DIR", "PMX_UPDATE_HELPER_INPUT_SECONDS"})
      ::unsetenv(name);
  }

  // Starts the helper with `input` as its standard input; returns its pid.
  pid_t start(const std::vector<std::string>& args, int input) {
    std::vector<std::string> text{PMX_TEST_UPDATE_HELPER};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  static int wait_for(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return status;
  }
  std::vector<std::string> install_args(const std::string& version, const std::string& signature) {
    return {"install", "--version", version, "--signature", signature, "--max-bytes", "100000000"};
  }
  // The helper's exit status for `deb`, offered as `version`.
  int install(const std::filesystem::path& deb, const std::string& version) {
    const int fd = ::open(deb.c_str(), O_RDONLY | O_CLOEXEC);
    const int status = wait_for(start(install_args(version, sign(key, deb, false, "t")), fd));
    ::close(fd);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // What is left in the work folder.
  std::vector<std::string> left_over() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work, ec)) names.push_back(entry.path().string());
    return names;
  }
};

// dpkg's own ordering decides "newer" (epochs, revisions, "~"), the package
// must be exactly the offered version, and an installed version that cannot
// be read or compared refuses rather than skipping the check.
TEST_F(UpdateHelperTest, InstallsOnlyExactlyTheOfferedVersionNewerThanTheInstalledOne) {
  struct Case {
    const char* installed;  // nullptr: the package database cannot say
    const char* package;
    const char* offered;
    int exit;
  };
  const Case cases[] = {
      {"0.5.1", "0.5.2", "0.5.2", h::kInstalled},
      {"0.5.2~rc.1", "0.5.2", "0.5.2", h::kInstalled},
      {"0.5.1-3", "0.5.2", "0.5.2", h::kInstalled},
      {"0.5.2", "0.5.2", "0.5.2", h::kNotNewer},
      {"0.5.2-1", "0.5.2", "0.5.2", h::kNotNewer},
      {"1:0.1.0", "0.5.2", "0.5.2", h::kNotNewer},
      {"0.5.1", "0.5.2+evil", "0.5.2", h::kVersionMismatch},
      {"0.5.1", "0.5.2", "0.5.2+b7", h::kVersionMismatch},
      {"0.5.1", "0.5.2+b7", "0.5.2+b7", h::kInstalled},
      {"0.5.1", "1.0.0~rc.1", "1.0.0-rc.1", h::kInstalled},
      {"0.5.1", "1.0.0-rc.1", "1.0.0-rc.1", h::kVersionMismatch},
      {nullptr, "0.5.2", "0.5.2", h::kInstalledUnknown},
      {"", "0.5.2", "0.5.2", h::kInstalledUnknown},
      {"not a version!", "0.5.2", "0.5.2", h::kInstalledUnknown},
      // dpkg compares these with no more than a warning about their syntax.
      {"abc", "0.5.2", "0.5.2", h::kInstalledUnknown},
      {"0.5_1", "0.5.2", "0.5.2", h::kInstalledUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.installed ? c.installed : "(unreadable)") + " -> " + c.package + " offered as " + c.offered);
    std::filesystem::remove(state);
    std::filesystem::remove(installed_log);
    if (c.installed) write_file(state, std::string(c.installed) + "\n");
    const auto deb = make_deb(scratch.path(), {.version = c.package});
    EXPECT_EQ(install(deb, c.offered), c.exit);
    EXPECT_EQ(std::filesystem::exists(installed_log), c.exit == h::kInstalled);
    EXPECT_EQ(left_over(), std::vector<std::string>{});
  }
}

// A signed package whose Architecture runs on into a line " Version: 0.5.2"
// is, to dpkg, version 0.5.1 for no valid architecture: refused as that,
// before the installer runs.
TEST_F(UpdateHelperTest, ReadsTheControlFileAsDpkgDoes) {
  write_file(state, "0.5.0\n");
  const auto deb = make_deb(scratch.path(), {.control = "Package: pelmarotix\nVersion: 0.5.1\nArchitecture: amd64\n Version: 0.5.2\n"
                                                        "Maintainer: Test <t@example.com>\nDescription: test\n"});
  EXPECT_EQ(install(deb, "0.5.2"), h::kOtherArchitecture);
  EXPECT_FALSE(std::filesystem::exists(installed_log));
  EXPECT_EQ(left_over(), std::vector<std::string>{});
}

TEST_F(UpdateHelperTest, RefusesMalformedArguments) {
  for (const char* bytes : {"5abc", "", "-1", "99999999999999999999999"}) {
    SCOPED_TRACE(bytes);
    const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int status = wait_for(start({"install", "--version", "0.5.2", "--signature", "x", "--max-bytes", bytes}, none));
    ::close(none);
    EXPECT_EQ(WEXITSTATUS(status), h::kUsage);
  }
}

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { ::close(std::exchange(fds_[0], -1)); }

 private:
  int fds_[2] = {-1, -1};
};

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A caller that sends part of the package and then nothing, never closing
// its end: the helper gives up at its time limit and leaves nothing behind.
TEST_F(UpdateHelperTest, GivesUpOnInputThatStopsComing) {
  write_file(state, "0.5.1\n");
  ::setenv("PMX_UPDATE_HELPER_INPUT_SECONDS", "1", 1);
  const auto deb = make_deb(scratch.path());
  Pipe input;
  const pid_t pid = start(install_args("0.5.2", sign(key, deb, false, "t")), input.read_end());
  input.close_read();
  const auto bytes = read_file(deb);
  ASSERT_EQ(::write(input.write_end(), bytes.data(), bytes.size() / 2), static_cast<ssize_t>(bytes.size() / 2));
  const int status = wait_for(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), h::kInputFailed);
  EXPECT_EQ(left_over(), std::vector<std::string>{});
}

// Signalled while it copies, the helper removes its copy and its folder.
TEST_F(UpdateHelperTest, RemovesItsCopyWhenSignalled) {
  write_file(state, "0.5.1\n");
  const auto deb = make_deb(scratch.path());
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    Pipe input;
    const pid_t pid = start(install_args("0.5.2", sign(key, deb, false, "t")), input.read_end());
    input.close_read();
    ASSERT_EQ(::write(input.write_end(), "!<arch>\n", 8), 8);
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      for (const auto& name : left_over())
        if (name.ends_with("/update.deb") && std::filesystem::file_size(name, ec) == 8) return true;
      return false;
    }));
    ::kill(pid, signal);
    const int status = wait_for(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ(left_over(), std::vector<std::string>{});
  }
}

// What a run killed outright left goes at the next start, whatever that run
// then does; the folder is root's alone.
TEST_F(UpdateHelperTest, RemovesWhatAKilledRunLeftInItsRootOnlyFolder) {
  write_file(state, "0.5.1\n");
  std::filesystem::create_directories(work / "run-killed");
  ::chmod(work.c_str(), 0755);
  write_file(work / "run-killed/update.deb", std::string(1 << 20, 'x'));
  Pipe input;
  const pid_t pid = start(install_args("0.5.2", sign(key, make_deb(scratch.path()), false, "t")), input.read_end());
  input.close_read();
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(work / "run-killed"); }));
  struct stat st{};
  ASSERT_EQ(::stat(work.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(eventually([&] {
    for (const auto& name : left_over())
      if (name.ends_with("/update.deb")) return true;
    return false;
  }));
  ::kill(pid, SIGKILL);
  wait_for(pid);
  // Killed outright, it leaves its folder; the next run clears it and installs.
  EXPECT_FALSE(left_over().empty());
  EXPECT_EQ(install(make_deb(scratch.path()), "0.5.2"), h::kInstalled);
  EXPECT_EQ(left_over(), std::vector<std::string>{});
}

}  // namespace
}  // namespace pmx::update
